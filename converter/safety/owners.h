// Whose files a run trusts at the names it uses beside its input: the mark
// and the .BAK. In a folder that others can write (a shared, sticky /tmp),
// anyone may put a file at those names; such a file is never taken for a
// run's mark or backup, never replaced and never removed.
#pragma once

#include <cstdint>
#include <string>

#include "state/run_state.h"

namespace quelmix {

// A file at the mark's or the backup's name counts as a run's only if its
// owner is the user running quelmix, root, or the owner of the input.
inline bool owner_trusted(const platform::FileInfo& fi) {
    return fi.owner == platform::user_id() || fi.owner == 0 || fi.owner == run.input_info.owner;
}

// Notes another user's file at a name (shown as a message shows it), for the
// refusal that names it and its owner; returns false.
inline bool note_foreign(const std::string& shown, std::uint32_t owner) {
    run.foreign_shown = shown;
    run.foreign_owner = owner;
    return false;
}

}  // namespace quelmix
