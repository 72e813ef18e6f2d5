// How a run ends: its exit statuses, and the end of each outcome, with the
// one line that says where the input and its original are. Every end of a
// run after its input was opened passes through here; nothing else decides
// the exit status.
#pragma once

#include "platform/platform.h"
#include "safety/guard.h"

namespace quelmix {

// Exit statuses.
inline constexpr int status_ok = 0;
inline constexpr int status_cannot_start = 1;  // nothing was changed: no file named, input or backup unusable,
                                               // another run, an earlier run's mark, another program's change
inline constexpr int status_failed = 2;        // the run failed; the input is as it was
inline constexpr int status_damaged = 3;       // the input may be damaged (not restorable, or changed by another
                                               // program meanwhile): see the .BAK
// prepare()'s "nothing is left to do": an earlier run had converted the input.
inline constexpr int status_done = -1;

// A stop signal ended the run before anything of the input changed.
int stopped(int sig);
// A mark of this run's own goes when the input is known to be as it was.
void drop_own_mark();
// Another program changed the input, or its name, during the run.
int end_changed_elsewhere();
// The input is converted, but another program removed, replaced or wrote
// into its .BAK during the run.
int end_backup_tampered();
// A run that cannot finish: the input restored where it was touched.
int end_failed();
// Another user's file at the mark's or the backup's name: named with its
// owner, left as it is, and the run stops before any edit.
int foreign_file();
// A backup that could not be made: the reason (err, or the state the backup
// was found in), or the signal that stopped it.
int backup_failed(Backup result, int err);
// The earlier run had converted the whole input and died before its mark
// went: its bookkeeping is finished (status_done), or the reason it is not.
int finish_earlier_run(const platform::File& backup);
// The pass stopped before its first edit (the backup or the mark could not
// be put on disk).
int refused_edit();
// After the pass: the converted input settled and its mark removed, the
// closing lines printed; or the failure mended and reported.
int end_of_run();
// The input cannot be opened: "Unable to open", and why in the log.
int unable_to_open();
// After a conversion: the markers that no record holds, and the references
// decoded into markup, each on standard error and in the log.
void tell_what_the_conversion_found();
// What is left to do when an exception (memory ran out) ended the run early.
int end_by_exception(int err);

}  // namespace quelmix
