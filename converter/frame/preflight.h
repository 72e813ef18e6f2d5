// What a run finds before it may edit its input: the input locked and
// reopened for writing, watched, its other names and an earlier run's mark
// looked at, and its backup started; or why the run stops there.
#pragma once

namespace quelmix {

// Gets the run ready to edit: the input locked and watched, its backup
// started; or the status to end with (outcome.h), the reason printed.
int prepare();

// Strict: an input that is a file quelmix made for another one (the .BAK of
// a file beside it, or a run's mark), as a glob or find names them with the
// files, is refused (status 1, the reason printed); 0 otherwise.
int refuse_a_runs_own_file();

}  // namespace quelmix
