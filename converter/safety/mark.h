// The mark of a run that may edit its input, and the tag that ties it to the
// file itself (mark.cpp).
#pragma once

#include <string>

#include "state/run_state.h"

namespace quelmix {

// The run-in-progress mark beside the input: its name in the input's
// directory (the input's name and ".quelmix-run", or a shorter name made from
// a hash of it where that would be too long for a name), and the same as a
// path to show.
std::string mark_name();
std::string mark_shown();
// The name of the mark as it would be beside a file of the given name.
std::string mark_name_for(const std::string& leaf);

enum class Mark {
    none,        // nothing at the mark's name
    present,     // a mark (a regular file) at its name
    not_a_mark,  // something else at its name (a directory, a link, ...)
    foreign,     // another user's file at its name (run.foreign_owner)
    untied,      // a file other than the mark that the input's tag names
    unknown,     // the name could not be examined
};
Mark mark_state();
// Creates this run's mark beside the input, exclusively, with the process
// identifier and a line end, flushed with its directory; when that cannot be
// completed, the mark is removed again (logged). Sets run.mark_ours.
bool mark_run();
// Removes the tag of the file (where it is this run's or names this name's
// mark), then the mark, and flushes its directory. With last_look, the mark
// stays when the input has changed or moved meanwhile (after its tag went).
bool remove_mark(bool last_look = false);

// The mark is also tied to the file itself, with a tag that every name of the
// file sees (tag_run, just before the first edit, after the mark; removed
// with the mark). It names the mark: its directory's identity and path and
// its name there. What a run finds on its input before it starts:
enum class Tagged {
    none,        // no tag, or one whose mark is gone (removed by hand): nothing to stop for
    this_name,   // the tag of a run on this very name: the mark beside the input says the rest
    other_name,  // a run on another name of the file left its mark there (where says which)
    lost,        // a tag whose mark cannot be looked for (its directory is gone or moved)
    no_tags,     // the file system keeps no tags
    unreadable,  // the tag could not be read (platform::last_error() says why)
};
Tagged tag_state(std::string& where);
// Ties this run's mark to the input (and flushes it). False, logged, when
// that fails where it is needed: the file has other names.
bool tag_run();
// The input has another name than the one it was given by: another hard
// link, the name given is a symbolic link, or the file may be reached
// through another mount (a bind mount of it or of a folder above it).
bool has_other_names();

}  // namespace quelmix
