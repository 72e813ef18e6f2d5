// The watch on the input (watch.cpp): changes by other programs, and
// whether its name still names it.
#pragma once

#include "state/run_state.h"

namespace quelmix {

// The input is the log of this run, or its standard output or error: a run
// would write into the file it converts.
bool input_is_own_output();

// Records the input as it is now (run.input_info) and watches it from now on
// for changes by other programs. False when it cannot be examined.
bool watch_input();

// The input is as this run left it, and its name still names it.
bool input_unchanged();

}  // namespace quelmix
