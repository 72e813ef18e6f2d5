// The names that a run makes in its input's directory (the backup's own
// name, the mark's): shared by the rooms of safety/ that make them.
#pragma once

#include <string>

#include "state/run_state.h"

namespace quelmix {

// A name made from the input's, or the shorter fallback where that one would
// be too long for a name.
inline std::string fitted(std::string name, std::string fallback) {
    return name.size() <= platform::max_name_bytes ? name : fallback;
}

// How many names of its own a run tries before it gives up.
inline constexpr int max_name_tries = 100;

// The name given, with its directory part, for a name in the input's
// directory: what a message shows.
inline std::string shown(const std::string& leaf) { return platform::directory_prefix(run.nm2) + leaf; }

}  // namespace quelmix
