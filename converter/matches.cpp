// The comparisons behind the check of an earlier interrupted run: two files
// byte for byte, and a file against the conversion of another. The
// conversion is the fast pass over the original, its output compared with the
// file as it is produced (nothing is written), with the log muted and the
// run's counters and direction put back afterwards.
#include <algorithm>
#include <cerrno>
#include <new>

#include "converter.h"
#include "guard.h"
#include "report.h"
#include "support/micro.h"

namespace quelmix {

Match same_bytes(const platform::File& a, const platform::File& b) {
    platform::Offset la = platform::length(a), lb = platform::length(b);
    if (la < 0 || lb < 0) {
        run.note_failure(platform::last_error());
        return Match::failed;
    }
    if (la != lb) return Match::different;
    try {
        constexpr std::size_t chunk = std::size_t{1} << 20;  // well under 0.1 s of reading
        Bytes x(chunk), y(chunk);
        for (platform::Offset pos = 0; pos < la;) {
            if (!checkpoint()) {
                run.note_failure(EINTR);
                return Match::failed;
            }
            auto n = static_cast<std::size_t>(std::min<platform::Offset>(la - pos, static_cast<platform::Offset>(chunk)));
            if (platform::read_at(a, pos, {x.data(), n}) != static_cast<std::int64_t>(n) ||
                platform::read_at(b, pos, {y.data(), n}) != static_cast<std::int64_t>(n)) {
                run.note_failure(platform::last_error());
                return Match::failed;
            }
            if (!std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), y.begin())) return Match::different;
            pos += static_cast<platform::Offset>(n);
        }
    } catch (const std::bad_alloc&) {
        run.note_failure(ENOMEM);
        return Match::failed;
    }
    return Match::same;
}

namespace {

// Puts back what the trial conversion changes in the run state, however it
// ends.
class QuietTrial {
public:
    QuietTrial() : dest_code_(run.dest_code), report_(run.report) { micro::mute_log(true); }
    ~QuietTrial() {
        micro::mute_log(false);
        run.dest_code = dest_code_;
        run.report = report_;
    }
    QuietTrial(const QuietTrial&) = delete;
    QuietTrial& operator=(const QuietTrial&) = delete;

private:
    std::int32_t dest_code_;
    RunReport report_;
};

}  // namespace

Match conversion_matches(const platform::File& original, const platform::File& candidate) {
    const int io_error = run.io_error;
    run.io_error = 0;
    Match result = Match::failed;
    {
        QuietTrial guard;
        result = compare_conversion(original, candidate);
    }
    if (result == Match::failed && run.io_error == 0) run.note_failure(EINTR);
    // A failure stays recorded as the reason; otherwise the run's own stands.
    if (result != Match::failed) run.io_error = io_error;
    return result;
}

}  // namespace quelmix
