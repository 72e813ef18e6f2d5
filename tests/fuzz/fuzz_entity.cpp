// Fuzz target: the conversions of one content. The encoding is the input plus
// five bytes per high byte; decoding what encoding produced gives the input
// back when it holds no complete reference; lengths are what the length
// functions say; nothing is written outside the buffers (the sanitizers see).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bytes/entity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
    std::size_t high = 0;
    for (std::uint8_t b : std::span(data, size)) high += b >= 128;

    std::vector<std::byte> enc(size * 6);
    std::size_t ne = quelmix::encode_bytes(in, enc.data());
    if (ne != size + 5 * high || static_cast<std::int64_t>(ne) != quelmix::encoded_length(in)) std::abort();

    std::vector<std::byte> dec(size);
    std::size_t nd = quelmix::decode_bytes(in, dec.data());
    if (static_cast<std::int64_t>(nd) != quelmix::decoded_length(in) || nd > size || (size - nd) % 5 != 0) std::abort();

    if (nd == size) {  // no complete reference: the encoding decodes back
        if (std::memcmp(dec.data(), data, size) != 0) std::abort();
        std::vector<std::byte> back(ne);
        std::size_t nb = quelmix::decode_bytes({enc.data(), ne}, back.data());
        if (nb != size || std::memcmp(back.data(), data, size) != 0) std::abort();
    }
    int d = quelmix::detect_direction(in);
    if (d < 0 || d > 2 || (d == 0 && nd != size && high == 0)) std::abort();
    return 0;
}
