// bytes/: the byte work that both passes share: this conversion of bytes,
// one element's conversion (content.h), what a record is (tagscan.h).
//
// Byte-level conversion of one element's content, free of any file: bytes of
// value 128 or more to six-byte references "&#224;" and back, and the
// detection of the direction from the content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quelmix {

// What the content decides: 0 nothing, 1 encode (a high byte came first), 2
// decode (a complete three-digit reference came first).
int detect_direction(std::span<const std::byte> in);

// Every byte of value 128 or more becomes "&#%03d;"; out must hold 6 bytes per
// input byte. Returns the count written.
std::size_t encode_bytes(std::span<const std::byte> in, std::byte* out);

// How decoding treats the references to bytes below 128 (and those that wrap
// to them, as "&#316;" does to "<"), and what it counts.
struct Decoding {
    bool keep_ascii = false;         // leaves them as they are (ascii_references=keep)
    std::int64_t* markup = nullptr;  // adds how many became "<", ">" or "&"
};

// Every "&", "#", three digits, ";" becomes the byte of the number modulo 256,
// in one pass; everything else is copied. out must hold in.size() bytes.
std::size_t decode_bytes(std::span<const std::byte> in, std::byte* out, Decoding how = {});

// How many references of in decode to "<", ">" or "&" (none when they are kept).
std::int64_t markup_references(std::span<const std::byte> in, bool keep_ascii);

// Whether the six bytes at p are a reference "&#ddd;" (p[0] is not looked
// at: the caller found an "&" there), and the byte it decodes to.
inline bool reference_at(const std::uint8_t* p) {
    auto digit = [](std::uint8_t b) { return static_cast<unsigned>(b - '0') < 10u; };
    return p[1] == '#' && digit(p[2]) && digit(p[3]) && digit(p[4]) && p[5] == ';';
}
inline std::uint8_t referenced_byte(const std::uint8_t* p) {
    return static_cast<std::uint8_t>(((p[2] - '0') * 100 + (p[3] - '0') * 10 + (p[4] - '0')) & 0xFF);
}

// The length that encode_bytes or decode_bytes would give.
std::int64_t encoded_length(std::span<const std::byte> in);
std::int64_t decoded_length(std::span<const std::byte> in, bool keep_ascii = false);

}  // namespace quelmix
