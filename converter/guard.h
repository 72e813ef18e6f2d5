// The safety of a run: the backup written beside its name and renamed over
// it, the mark of a run in progress, the check of an earlier interrupted run,
// and the restore of the input from its backup when a run cannot finish.
#pragma once

#include <string>

#include "run_state.h"

namespace quelmix {

// Copies the input to a new file beside the backup's name, with the input's
// permission bits and holes, flushes it, renames it over the backup's name
// and flushes the directory. Keeps it open as run.f1. False when any step
// fails, or when the backup's name is the input itself.
bool make_backup();

// The name of the run-in-progress mark: the input's name and ".quelmix-run".
std::string mark_name();

// Creates the run-in-progress mark beside the input, exclusively, and flushes
// its directory; removes it.
bool mark_run();
bool remove_mark();
bool mark_exists();

// What an earlier run that left its mark did to the input.
enum class Earlier {
    untouched,  // the input is its backup: it died before its first edit
    finished,   // the input is its backup converted: it died after its last
    unknown,    // anything else: only the backup holds the original
};
// Opens the backup as run.f1 and compares the input with it, and with its
// conversion (made in a scratch file, with the log silent).
Earlier check_earlier_run();

// Called by both passes just before the first byte of the input changes:
// checks that the input is still the file that was backed up, and marks the
// input as touched (a failure from now on restores it). False, logged, when
// the input must not be edited.
bool begin_editing();

// Copies the backup over the input, sets its length and flushes it.
bool restore_input();

}  // namespace quelmix
