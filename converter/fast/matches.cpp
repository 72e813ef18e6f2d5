// The comparison behind the check of an earlier interrupted run that needs a
// pass: a file against the conversion of another. The conversion is the fast
// pass over the original, its output compared with the file as it is
// produced (nothing is written), with the log muted and the run's counters
// and direction put back afterwards.
#include <cerrno>

#include "fast/fast.h"
#include "state/report.h"
#include "support/micro.h"

namespace quelmix {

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
