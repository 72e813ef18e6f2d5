// The check of what an earlier interrupted run left (earlier.cpp).
#pragma once

#include "safety/compare.h"
#include "state/run_state.h"

namespace quelmix {

// What an earlier run that left its mark did to the input.
enum class Earlier {
    untouched,     // the input is its backup: it died before its first edit
    finished,      // the input is its backup converted: it died after its last
    interrupted,   // anything else: only the backup holds the original
    no_backup,     // nothing at the backup's name
    not_a_backup,  // the backup's name holds no regular file of its own (a link,
                   // a FIFO, a directory, the input itself)
    backup_busy,   // another run holds the backup
    foreign,       // another user's file at the backup's name (run.foreign_owner)
    unchecked,     // the check failed (memory, a read) or a stop request came
};
// Whether candidate is original converted by this run's settings, quietly
// (nothing written, nothing logged or counted): a pass's own comparison,
// handed in by the caller, since safety sits below the passes.
using ConversionCheck = Match (*)(const platform::File& original, const platform::File& candidate);

// Classifies the backup's name, opens and locks the backup there, and
// compares the input with it and, through converted, with its conversion by
// this run's settings. On untouched, finished and interrupted, backup is the
// open and locked backup. Nothing is written, the log stays silent, the run's report
// is not counted into.
Earlier check_earlier_run(platform::File& backup, ConversionCheck converted);

}  // namespace quelmix
