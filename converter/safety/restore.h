// What a run puts back on the input (restore.cpp).
#pragma once

#include "state/run_state.h"

namespace quelmix {

// The end of an edited input: its mode as it was (a write by its owner
// clears setuid and setgid), flushed to the disk, and unchanged by others.
bool settle_input();

// Copies the backup over the input, sets its length, puts its mode back and
// flushes it. A stop request that comes meanwhile ends it (false), and so
// does a backup that another program wrote into.
bool restore_input();

}  // namespace quelmix
