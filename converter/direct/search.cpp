// The windowed search: finds a byte string in the open file from a given
// offset on, through the one 8192-byte window buf2. Consecutive windows
// overlap by the pattern's length less one, so every start position is tested
// exactly once and the first match at or after the offset is the one found.
#include <cstring>

#include "direct/direct.h"

namespace quelmix {

Offset run_upto(const platform::File& fd, Offset offset, std::string_view pattern) {
    const auto len = static_cast<std::int64_t>(pattern.size());
    if (len == 0) return -1;  // never asked for: there is no empty marker
    const auto first = static_cast<unsigned char>(pattern.front());
    const std::byte* base = run.buf2.data();
    for (Offset w = offset;; w += static_cast<Offset>(window_size) + 1 - len) {
        std::int64_t n = platform::read_at(fd, w, {run.buf2.data(), window_size});
        if (n < len) return -1;  // the end of the file, or a failed read
        // Start positions 0 .. n - len: those where the whole pattern lies in
        // the bytes just read. The first byte is tested before the rest.
        const std::byte* p = base;
        const std::byte* last = base + (n - len);
        while (p <= last) {
            p = static_cast<const std::byte*>(
                std::memchr(p, first, static_cast<std::size_t>(last - p) + 1));
            if (p == nullptr) break;
            if (std::memcmp(p, pattern.data(), pattern.size()) == 0) return w + (p - base) + len;
            ++p;
        }
    }
}

}  // namespace quelmix
