// frame/: the frame of a run, on top of the passes: the command line,
// where the INI and the log are, what the INI got wrong, the choice of pass.
//
// This header: the choice of pass. Beside it: the command line
// (command_line.h), where the INI and the log are (locations.h) and what the
// INI got wrong (ini_check.h); main (converter/quelmix.cpp) puts them
// together.
#pragma once

namespace quelmix {

// The whole conversion pass: reads the configuration, then converts every
// configured element of every record by the pass that run.reference_pass
// chooses (the fast one unless the direct one is asked for).
void convert_records();

}  // namespace quelmix
