// Whether two open files hold the same bytes (compare.cpp).
#pragma once

#include "state/run_state.h"

namespace quelmix {

// What a comparison of files found.
enum class Match {
    same,
    different,
    failed,  // could not tell: run.io_error says why (ENOMEM, a read error,
             // EINTR for a stop request)
};
// Whether the two open files hold the same bytes; stops at a stop request.
Match same_bytes(const platform::File& a, const platform::File& b);

}  // namespace quelmix
