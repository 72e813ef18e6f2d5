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

// Every "&", "#", three digits, ";" becomes the byte of the number modulo 256,
// in one pass; everything else is copied. out must hold in.size() bytes.
std::size_t decode_bytes(std::span<const std::byte> in, std::byte* out);

// The length that encode_bytes or decode_bytes would give.
std::int64_t encoded_length(std::span<const std::byte> in);
std::int64_t decoded_length(std::span<const std::byte> in);

}  // namespace quelmix
