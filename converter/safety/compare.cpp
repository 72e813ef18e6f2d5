// Whether two open files hold the same bytes: the first question of the
// check of an interrupted earlier run (is the input still its backup?).
#include <algorithm>
#include <cerrno>
#include <new>

#include "safety/compare.h"
#include "state/report.h"

namespace quelmix {

Match same_bytes(const platform::File& a, const platform::File& b) {
    platform::Offset la = platform::length(a), lb = platform::length(b);
    if (la < 0 || lb < 0) {
        run.note_failure(platform::last_error());
        return Match::failed;
    }
    if (la != lb) return Match::different;
    try {
        constexpr std::size_t chunk = std::size_t{1} << 20;  // well under 0.1 s of reading
        Bytes x(chunk), y(chunk);
        for (platform::Offset pos = 0; pos < la;) {
            if (!checkpoint()) {
                run.note_failure(EINTR);
                return Match::failed;
            }
            auto n = static_cast<std::size_t>(std::min<platform::Offset>(la - pos, static_cast<platform::Offset>(chunk)));
            if (platform::read_at(a, pos, {x.data(), n}) != static_cast<std::int64_t>(n) ||
                platform::read_at(b, pos, {y.data(), n}) != static_cast<std::int64_t>(n)) {
                run.note_failure(platform::last_error());
                return Match::failed;
            }
            if (!std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), y.begin())) return Match::different;
            pos += static_cast<platform::Offset>(n);
        }
    } catch (const std::bad_alloc&) {
        run.note_failure(ENOMEM);
        return Match::failed;
    }
    return Match::same;
}

}  // namespace quelmix
