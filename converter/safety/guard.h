// safety/: what keeps the input from being lost or changed unseen.
//
// The safety of a run, one room per thing it owns: the backup, built without
// a name and renamed over its name once complete (backup.h); the mark of a
// run that may edit the input and its tag on the file (mark.h); the check of
// what an earlier interrupted run left (earlier.h, with compare.h); the watch
// for changes by other programs (watch.h); and what is put back on the input
// at its end or when a run cannot finish (restore.h). This header gathers
// them, and holds the order of the steps around the first edit (guard.cpp).
// Reports by status; the frame says what happened.
#pragma once

#include "safety/backup.h"
#include "safety/compare.h"
#include "safety/earlier.h"
#include "safety/mark.h"
#include "safety/restore.h"
#include "safety/watch.h"
#include "state/run_state.h"

namespace quelmix {

// Called by both passes before the first byte of the input changes: puts
// the backup on disk under its name and the mark beside the input (and on
// it). False, logged, when the input must not be edited.
bool begin_editing();
// Called just before the first write: checks that the input is still the
// file that was backed up (its name names it, nobody changed it) and marks
// it as touched (run.input_touched): from then on a failure restores it.
// False, logged, when it must not be written.
bool start_writing();

}  // namespace quelmix
