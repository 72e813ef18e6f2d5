// An unnamed scratch file beside the input, opened on first use: the fast
// pass keeps there what does not fit its bounded memory (spilled blocks of
// edits and of the directory, stored contents, sorted runs). Nothing of it is
// left behind, however the program ends. Its writes are made behind the pass,
// on a thread of their own (a read waits for them).
#pragma once

#include <span>

#include "state/run_state.h"

namespace quelmix {

class ScratchFile {
public:
    ScratchFile() = default;
    // (Each waits for the writes to the file it takes and to the one it drops.)
    ScratchFile(ScratchFile&& o) noexcept { *this = std::move(o); }
    ScratchFile& operator=(ScratchFile&& o) noexcept;

    // False (and the failure recorded in the run state) when the file cannot
    // be made or written.
    bool write(Offset at, std::span<const std::byte> bytes);
    // Exactly out.size() bytes at `at`.
    bool read(Offset at, std::span<std::byte> out);

private:
    bool open();
    bool write_failed();
    platform::File file_;
    platform::WriteBehind behind_;  // (declared after the file: done before it closes)
    bool failed_ = false;
};

}  // namespace quelmix
