// safety/: what keeps the input from being lost or changed unseen.
//
// The safety of a run: the backup, built without a name and renamed over
// its name once complete; the mark of a run that may edit the input; the
// check of what an earlier interrupted run left; the checks that no other
// program changed the input meanwhile; and the restore of the input from its
// backup when a run cannot finish. Reports by status; quelmix.cpp says what
// happened.
#pragma once

#include <string>

#include "state/run_state.h"

namespace quelmix {

// The input is the log of this run, or its standard output or error: a run
// would write into the file it converts.
bool input_is_own_output();

// Records the input as it is now (run.input_info) and watches it from now on
// for changes by other programs. False when it cannot be examined.
bool watch_input();

enum class Backup {
    made,     // on disk under the backup's name, open and locked as run.f1
    failed,   // not made (platform::last_error() says why); nothing else changed
    busy,     // another run holds the file at the backup's name: left alone
    changed,  // another program changed the input while it was copied
    stopped,  // a stop request came first
    kept,     // not put in place: the run changed nothing, and the .BAK there stays as it was
};
// Copies the input to a new unnamed file in its directory, with the input's
// permission bits (never setuid or setgid), owner and group (as far as this
// user may give them) and holes, and checks that the input did not change
// meanwhile. held is the file at the backup's name when the caller has it
// open and locked already (an earlier run's backup); otherwise a regular file
// there is locked here first, so that a run converting it is never replaced
// under it. Refused (failed, EEXIST) when the backup's name is the input
// itself or a directory. On made, the copy is run.f1, complete, open and
// locked, and the fast pass reads the original from it; but it is flushed and
// named only by finish_backup(): before the first byte of the input changes
// (begin_editing), or at the end of a run that changed nothing. So the flush
// runs while the walk has decided nothing yet that needs it, and a run that
// dies before its first edit leaves the old backup as it was.
Backup start_backup(platform::File held = {});
// Flushes the started backup, links it under a name of its own, renames it
// over the backup's name and flushes the directory. made when the backup is
// in place (also when it already was).
Backup finish_backup();
// Whether a backup was started and not yet finished.
inline bool backup_unfinished() { return run.pending_backup.active; }
// A started backup that will not be finished: its own name goes, if it has one.
void abandon_backup();
// The end of a backup started by a run that changed nothing: whatever stands
// at the backup's name stays as it is (kept; the backup is abandoned), and
// only where nothing does is the backup put in place (finish_backup).
Backup settle_unchanged_backup();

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
// link, or the name given is a symbolic link.
bool has_other_names();

// What an earlier run that left its mark did to the input.
enum class Earlier {
    untouched,     // the input is its backup: it died before its first edit
    finished,      // the input is its backup converted: it died after its last
    interrupted,   // anything else: only the backup holds the original
    no_backup,     // nothing at the backup's name
    not_a_backup,  // the backup's name holds no regular file of its own (a link,
                   // a FIFO, a directory, the input itself)
    backup_busy,   // another run holds the backup
    unchecked,     // the check failed (memory, a read) or a stop request came
};
// What a comparison of files found.
enum class Match {
    same,
    different,
    failed,  // could not tell: run.io_error says why (ENOMEM, a read error,
             // EINTR for a stop request)
};
// Whether the two open files hold the same bytes; stops at a stop request.
Match same_bytes(const platform::File& a, const platform::File& b);
// Whether candidate is original converted by this run's settings, quietly
// (nothing written, nothing logged or counted): a pass's own comparison,
// handed in by the caller, since safety sits below the passes.
using ConversionCheck = Match (*)(const platform::File& original, const platform::File& candidate);

// Classifies the backup's name, opens and locks the backup there, and
// compares the input with it and, through converted, with its conversion by
// this run's settings. On untouched and finished, backup is the open and
// locked backup. Nothing is written, the log stays silent, the run's report
// is not counted into.
Earlier check_earlier_run(platform::File& backup, ConversionCheck converted);

// Called by both passes before the first byte of the input changes: puts
// the backup on disk under its name and the mark beside the input (and on
// it). False, logged, when the input must not be edited.
bool begin_editing();
// Called just before the first write: checks that the input is still the
// file that was backed up (its name names it, nobody changed it) and marks
// it as touched (run.input_touched): from then on a failure restores it.
// False, logged, when it must not be written.
bool start_writing();

// The input is as this run left it, and its name still names it.
bool input_unchanged();

// The end of an edited input: its mode as it was (a write by its owner
// clears setuid and setgid), flushed to the disk, and unchanged by others.
bool settle_input();

// Copies the backup over the input, sets its length, puts its mode back and
// flushes it. A stop request that comes meanwhile ends it (false), and so
// does a backup that another program wrote into.
bool restore_input();

// Where the original is once this run's backup is in place: at the backup's
// name, as the run left it; or, where another program removed or replaced
// the .BAK meanwhile, under a name of its own that it is given now (where
// names it); or nowhere whole, as another program wrote into it.
enum class Original { at_backup, moved, lost };
Original original_now(std::string& where);
// This run's backup is in place, at its name and as the run left it.
bool backup_at_its_name();

}  // namespace quelmix
