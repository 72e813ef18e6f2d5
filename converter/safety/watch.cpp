// The watch on the input: from before its backup is made to the run's last
// step, the input must not change (while it is copied, before its first
// edit, after the run's last write) and its name must still lead to it.
// platform::watch tells this process's changes from others'; the name is
// looked at here.
// What it trusts: platform::watch's account of the run's own calls (an own
// call's failure is never another program's change); the input's name only
// as a name in the input's directory opened at the start (run.dir2), its
// file compared by identity.
#include "safety/watch.h"

#include <cerrno>

#include "support/micro.h"

namespace quelmix {

bool input_is_own_output() { return micro::is_log_file(run.f2_held) || platform::is_console_file(run.f2_held); }

bool watch_input() {
    // The watch starts first, then the state that the backup copies is
    // taken: a write between the two is then a change that the watch sees
    // (at the backup's check), never the watch's starting point that the
    // copy stops short of.
    platform::watch(run.f2);
    if (!platform::info(run.f2, run.input_info)) return false;
    (void)platform::as_left(run.f2);
    run.input_watched = true;
    return true;
}

bool input_unchanged() {
    if (!run.input_watched) return true;  // a pass run on its own, in a test
    // The name first: a file renamed over it also changes the input's
    // metadata, and the name is the better news.
    platform::FileInfo at;
    if (!platform::info_of_target_in(run.dir2, run.leaf2, at)) {
        if (platform::last_error() != ENOENT) {
            run.note_failure(platform::last_error());
            return false;
        }
        run.input_moved = true;
    } else if (!at.same_file(run.input_info)) {
        run.input_moved = true;
    }
    if (run.input_moved) return false;
    if (!platform::as_left(run.f2)) {
        if (!platform::changed_by_others()) run.note_failure(platform::last_error());
        return false;
    }
    return true;
}

}  // namespace quelmix
