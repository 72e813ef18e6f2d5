// What a run puts back on the input (restore.cpp).
#pragma once

#include "state/run_state.h"

namespace quelmix {

// Whether an edit would lose what the run cannot put back: setuid or
// setgid bits that a write clears, where the user is neither the file's
// owner nor root; capabilities (which every write drops) where the user is
// not root; or unknown, where the capabilities cannot be read. Records the
// capabilities to put back.
enum class Loss { nothing, set_ids, capabilities, unknown };
Loss write_would_lose();

// The end of an edited input: its mode as it was (a write by its owner
// clears setuid and setgid), flushed to the disk, and unchanged by others.
bool settle_input();

// Copies the backup over the input, sets its length, puts its mode back and
// flushes it. A stop request that comes meanwhile ends it (false), and so
// does a backup that another program wrote into.
bool restore_input();

}  // namespace quelmix
