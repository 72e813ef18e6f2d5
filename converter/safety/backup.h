// The backup of the input (backup.cpp): made before the first edit, named
// once it is complete and on disk, and looked at again at the end.
#pragma once

#include <string>

#include "safety/earlier.h"
#include "state/run_state.h"

namespace quelmix {

enum class Backup {
    made,     // on disk under the backup's name, open and locked as run.f1
    failed,   // not made (platform::last_error() says why); nothing else changed
    busy,     // another run holds the file at the backup's name: left alone
    changed,  // another program changed the input while it was copied
    stopped,  // a stop request came first
    kept,     // not put in place: the run changed nothing, and the .BAK there stays as it was
    foreign,  // another user's file at the backup's name (run.foreign_owner): left alone
};
// Copies the input to a new unnamed file in its directory, with the input's
// permission bits (never setuid or setgid), owner and group (as far as this
// user may give them) and holes, and checks that the input did not change
// meanwhile. held is the file at the backup's name when the caller has it
// open and locked already (an earlier run's backup); otherwise a regular file
// there is locked here first, so that a run converting it is never replaced
// under it. Refused (failed, EEXIST) when the backup's name is the input
// itself or a directory. On made, the copy is run.f1, open and locked, and
// the fast pass reads the original from it; but it is flushed and named only
// by finish_backup(): before the first byte of the input changes
// (begin_editing), or at the end of a run that changed nothing. So the flush
// runs while the walk has decided nothing yet that needs it, and a run that
// dies before its first edit leaves the old backup as it was.
// The copy itself runs on a thread of its own (run.pending_backup.copy), and
// the pass reads the backup right behind it: made then means started, and
// the copy's end and its checks come with backup_copied(), which the pass
// calls once it has read the whole original and before it logs or decides
// anything, and which finish_backup and settle_unchanged_backup call first.
Backup start_backup(platform::File held = {});
// Waits for the copy that start_backup began and makes the checks that
// follow it (the input unchanged, no stop signal, no copy error), with the
// results and log lines that start_backup would have had: made when the
// copy is the input (also when it was checked already, or none is pending);
// otherwise the backup is dropped as if it had never been started, and the
// run ends as by start_backup's result.
Backup backup_copied();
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

// Where the original is once this run's backup is in place: at the backup's
// name, as the run left it; or, where another program removed or replaced
// the .BAK meanwhile, under a name of its own that it is given now (where
// names it); or nowhere whole, as another program wrote into it.
enum class Original { at_backup, moved, lost };
Original original_now(std::string& where);
// This run's backup is in place, at its name and as the run left it.
bool backup_at_its_name();
// Once the input is converted and on disk: a backup whose times alone
// changed (a touch) is still the original where the input is its
// conversion, by the caller's quiet comparison (that of the check of an
// earlier run); from then on backup_unwritten asks it before it says that
// another program wrote into the backup.
void check_backup_bytes_with(ConversionCheck converted);
// The backup's bytes are as this run left them, as far as can be seen.
bool backup_unwritten();

}  // namespace quelmix
