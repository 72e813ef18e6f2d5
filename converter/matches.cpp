// The comparisons behind the check of an earlier interrupted run: two files
// byte for byte, and a file against the conversion of another. The
// conversion is made for now by the fast pass over an unnamed scratch copy of
// the original, with the log muted and the run's counters, direction and
// failure put back afterwards.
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

// Puts back what the scratch conversion changes in the run state, however it
// ends. The pass reads the original through run.f1 and writes run.f2: here
// the original and the scratch copy stand in for them.
class ScratchRun {
public:
    ScratchRun(platform::File& original, platform::File& scratch)
        : original_(original), scratch_(scratch), dest_code_(run.dest_code), report_(run.report),
          touched_(run.input_touched) {
        std::swap(run.f1, original_);
        std::swap(run.f2, scratch_);
        run.input_touched = false;
        micro::mute_log(true);
        scratch_conversion(true);
    }
    ~ScratchRun() {
        scratch_conversion(false);
        micro::mute_log(false);
        std::swap(run.f2, scratch_);
        std::swap(run.f1, original_);
        run.dest_code = dest_code_;
        run.report = report_;
        run.input_touched = touched_;
    }
    ScratchRun(const ScratchRun&) = delete;
    ScratchRun& operator=(const ScratchRun&) = delete;

private:
    platform::File& original_;
    platform::File& scratch_;
    std::int32_t dest_code_;
    RunReport report_;
    bool touched_;
};

}  // namespace

Match conversion_matches(const platform::File& original, const platform::File& candidate) {
    const int io_error = run.io_error;
    run.io_error = 0;
    Match result = Match::failed;
    try {
        // The pass writes the converted file over a copy of the original.
        platform::Offset len = platform::length(original);
        platform::File source = platform::duplicate(original);
        platform::File scratch = platform::open_scratch_beside(run.nm2);
        if (len < 0 || !source.valid() || !scratch.valid() ||
            !platform::copy_file(original, scratch, len, false, true)) {
            run.note_failure(platform::last_error());
        } else {
            {
                ScratchRun guard(source, scratch);
                convert_records_fast();
            }
            if (run.io_error == 0 && platform::stop_signal() != 0) run.note_failure(EINTR);
            if (run.io_error == 0) result = same_bytes(scratch, candidate);
        }
    } catch (const std::bad_alloc&) {
        run.note_failure(ENOMEM);
    }
    // A failure stays recorded as the reason; otherwise the run's own stands.
    if (result != Match::failed) run.io_error = io_error;
    return result;
}

}  // namespace quelmix
