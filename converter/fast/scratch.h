// An unnamed scratch file beside the input, opened on first use: the fast
// pass keeps there what does not fit its bounded memory (spilled blocks of
// edits and of the directory, stored contents, sorted runs). Nothing of it is
// left behind, however the program ends.
#pragma once

#include <span>

#include "state/run_state.h"

namespace quelmix {

class ScratchFile {
public:
    // False (and the failure recorded in the run state) when the file cannot
    // be made or written.
    bool write(Offset at, std::span<const std::byte> bytes);
    // Exactly out.size() bytes at `at`.
    bool read(Offset at, std::span<std::byte> out);

private:
    bool open();
    platform::File file_;
    bool failed_ = false;
};

}  // namespace quelmix
