// Fuzz target: the windowed search finds what a plain search finds, for any
// file, start offset and pattern. The first byte gives the pattern's length,
// the next two the start offset; the pattern follows, then the file, which is
// stretched past the 8 KiB window edges by repeating it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "direct/direct.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    std::size_t len = 1 + data[0] % 16;
    std::int64_t from = (data[1] | (data[2] << 8)) % 20000;
    if (size < 3 + len) return 0;
    std::string pattern(reinterpret_cast<const char*>(data + 3), len);
    std::string body(reinterpret_cast<const char*>(data + 3 + len), size - 3 - len);
    std::string file;
    if (!body.empty())
        while (file.size() < 17000) file += body;
    std::string path = fuzz::put("search.bin", file);

    quelmix::run = quelmix::RunState{};
    quelmix::run.f2 = platform::open_rw(path);
    std::int64_t got = quelmix::run_upto(quelmix::run.f2, from, pattern);
    std::size_t hit = file.find(pattern, static_cast<std::size_t>(from));
    std::int64_t want = hit == std::string::npos || static_cast<std::int64_t>(hit) < from
                            ? -1
                            : static_cast<std::int64_t>(hit + len);
    if (got != want) std::abort();
    return 0;
}
