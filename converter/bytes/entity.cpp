// The byte loops of the conversion. They jump from one interesting byte to the
// next (a byte of value 128 or more, or an "&") a word or a memchr at a time
// and copy the runs between them whole.
//
// Why the jumps give exactly the results of a byte-by-byte state machine: a
// reference "&#ddd;" holds a single "&", so a possible reference is decided by
// the six bytes from its "&" alone. When they are not a reference, the bytes
// consumed after the "&" ("#" and digits) are plain text, and the byte that
// broke the pattern is either an "&", which opens the next possible reference,
// or plain text as well.
#include "bytes/entity.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quelmix {

namespace {

constexpr std::uint64_t high_bits = 0x8080808080808080ULL;

std::uint8_t u8(std::byte b) { return static_cast<std::uint8_t>(b); }
bool is_high(std::byte b) { return u8(b) >= 128; }
bool is_digit(std::byte b) { return u8(b) >= '0' && u8(b) <= '9'; }

std::uint64_t load_word(const std::byte* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The first byte of value 128 or more in [p, end), or end: sixteen bytes at
// a time where the machine has the instructions, else eight.
const std::byte* find_high(const std::byte* p, const std::byte* end) {
#if defined(__SSE2__)
    for (; end - p >= 16; p += 16) {
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
        if (mask != 0) return p + __builtin_ctz(mask);
    }
#endif
    while (end - p >= 8 && (load_word(p) & high_bits) == 0) p += 8;
    while (p < end && !is_high(*p)) ++p;
    return p;
}

// What each byte value encodes to, padded to eight bytes so that it is
// stored with one move: the byte itself (one byte long) below 128, its
// reference "&#ddd;" (six) from 128 on. Encoding stores every byte's entry
// and moves on by its length, with no branch on the byte.
struct ReferenceTable {
    char text[256][8];
    unsigned char len[256];
    constexpr ReferenceTable() : text(), len() {
        for (int v = 0; v < 256; ++v) {
            if (v < 128) {
                text[v][0] = static_cast<char>(v);
                len[v] = 1;
                continue;
            }
            const char t[6] = {'&', '#', static_cast<char>('0' + v / 100), static_cast<char>('0' + v / 10 % 10),
                               static_cast<char>('0' + v % 10), ';'};
            for (int k = 0; k < 6; ++k) text[v][k] = t[k];
            len[v] = 6;
        }
    }
};
constexpr ReferenceTable references;

const std::byte* find_amp(const std::byte* p, const std::byte* end) {
    if (p == end) return end;  // (an empty content may have no address at all)
    auto* hit = static_cast<const std::byte*>(std::memchr(p, '&', static_cast<std::size_t>(end - p)));
    return hit ? hit : end;
}

// How many bytes of "&#ddd;" stand at p (p points at an "&"): 1 to 6.
int reference_prefix(const std::byte* p, const std::byte* end) {
    int m = 1;
    if (end - p > 1 && u8(p[1]) == '#') {
        m = 2;
        while (m < 5 && end - p > m && is_digit(p[m])) ++m;
        if (m == 5 && end - p > 5 && u8(p[5]) == ';') m = 6;
    }
    return m;
}

// The value of the reference at p, modulo 256.
std::byte reference_value(const std::byte* p) {
    int v = (u8(p[2]) - '0') * 100 + (u8(p[3]) - '0') * 10 + (u8(p[4]) - '0');
    return static_cast<std::byte>(v & 0xFF);
}

}  // namespace

int detect_direction(std::span<const std::byte> in) {
    const std::byte* p = in.data();
    const std::byte* end = p + in.size();
    const std::byte* high = find_high(p, end);
    const std::byte* amp = find_amp(p, end);
    while (p < end) {
        // Both cached positions stay at or after p; refresh one once passed.
        if (high < p) high = find_high(p, end);
        if (amp < p) amp = find_amp(p, end);
        if (high < amp) return 1;  // a high byte in plain text
        if (amp == end) return 0;
        int m = reference_prefix(amp, end);
        if (m == 6) return 2;
        // The byte that broke the pattern is consumed unless it is an "&":
        // a high byte right after "&", "&#" or its digits decides nothing.
        const std::byte* brk = amp + m;
        if (brk >= end) return 0;
        p = u8(*brk) == '&' ? brk : brk + 1;
    }
    return 0;
}

std::size_t encode_bytes(std::span<const std::byte> in, std::byte* out) {
    // out has six bytes of room per byte of in; every store below that may
    // run past what it means (a padded entry, a whole block) is followed by
    // at least one more byte of in, which keeps it inside that room.
    const std::byte* p = in.data();
    const std::byte* end = p + in.size();
    std::byte* o = out;
#if defined(__SSE2__)
    // Sixteen bytes at a time: a block of plain bytes (most of a text) is
    // stored as it is; any other is stored byte by byte from the table.
    while (end - p > 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if (_mm_movemask_epi8(chunk) == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), chunk);
            p += 16;
            o += 16;
            continue;
        }
        for (int k = 0; k < 16; ++k) {
            const std::uint8_t v = u8(p[k]);
            std::memcpy(o, references.text[v], 8);
            o += references.len[v];
        }
        p += 16;
    }
#endif
    for (; end - p > 1; ++p) {
        const std::uint8_t v = u8(*p);
        std::memcpy(o, references.text[v], 8);
        o += references.len[v];
    }
    if (p < end) {  // the last byte: exactly its own length
        const std::uint8_t v = u8(*p);
        if (v < 128)
            *o = *p;
        else
            std::memcpy(o, references.text[v], 6);
        o += references.len[v];
    }
    return static_cast<std::size_t>(o - out);
}

namespace {

bool is_markup(std::byte v) { return v == std::byte{'<'} || v == std::byte{'>'} || v == std::byte{'&'}; }

// The decoding loop, made once for each rule, so that the common one (every
// reference decoded, nothing counted) carries no test of the others.
template <bool Keep, bool Count>
std::size_t decode_with(std::span<const std::byte> in, std::byte* out, std::int64_t& markup) {
    const std::byte* p = in.data();
    const std::byte* end = p + in.size();
    std::byte* o = out;
    while (p < end) {
#if defined(__SSE2__)
        // Sixteen bytes at a time, stored as they are up to the first "&"
        // (o never runs ahead of p, so the block fits in out).
        if (end - p >= 16) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), chunk);
            const auto mask =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('&'))));
            const int plain = mask == 0 ? 16 : __builtin_ctz(mask);
            p += plain;
            o += plain;
            if (mask == 0) continue;
        } else
#endif
        {
            const std::byte* amp = find_amp(p, end);
            std::memcpy(o, p, static_cast<std::size_t>(amp - p));
            o += amp - p;
            p = amp;
            if (amp == end) break;
        }
        // p is at an "&": a run of references (encoded text is mostly such
        // runs) decodes one after the other.
        while (end - p >= 6 && u8(*p) == '&' && reference_prefix(p, end) == 6) {
            const std::byte v = reference_value(p);
            if (Keep && u8(v) < 128) {  // kept as its six bytes
                std::memcpy(o, p, 6);
                o += 6;
            } else {
                if (Count) markup += is_markup(v);
                *o++ = v;
            }
            p += 6;
        }
        if (p < end && u8(*p) == '&' && (end - p < 6 || reference_prefix(p, end) != 6)) {
            *o++ = *p++;  // plain text; what follows is copied with the next run
        }
    }
    return static_cast<std::size_t>(o - out);
}

}  // namespace

std::size_t decode_bytes(std::span<const std::byte> in, std::byte* out, Decoding how) {
    std::int64_t markup = 0;
    std::size_t n = how.keep_ascii ? decode_with<true, false>(in, out, markup)
                    : how.markup != nullptr ? decode_with<false, true>(in, out, markup)
                                            : decode_with<false, false>(in, out, markup);
    if (how.markup != nullptr) *how.markup += markup;
    return n;
}

namespace {

// The whole references in `in` whose value `counts` accepts.
template <class Counts>
std::int64_t count_references(std::span<const std::byte> in, Counts counts) {
    const std::byte* p = in.data();
    const std::byte* end = p + in.size();
    std::int64_t n = 0;
    while (p < end) {
        const std::byte* amp = find_amp(p, end);
        if (amp == end) break;
        if (reference_prefix(amp, end) == 6) {
            n += counts(reference_value(amp));
            p = amp + 6;
        } else {
            p = amp + 1;
        }
    }
    return n;
}

}  // namespace

std::int64_t markup_references(std::span<const std::byte> in, bool keep_ascii) {
    if (keep_ascii) return 0;
    return count_references(in, [](std::byte v) { return is_markup(v); });
}

std::int64_t encoded_length(std::span<const std::byte> in) {
    const std::byte* p = in.data();
    const std::byte* end = p + in.size();
    std::int64_t high = 0;
    for (; end - p >= 8; p += 8) high += std::popcount(load_word(p) & high_bits);
    for (; p < end; ++p) high += is_high(*p);
    return static_cast<std::int64_t>(in.size()) + 5 * high;
}

std::int64_t decoded_length(std::span<const std::byte> in, bool keep_ascii) {
    const std::int64_t refs = count_references(in, [keep_ascii](std::byte v) { return !keep_ascii || u8(v) >= 128; });
    return static_cast<std::int64_t>(in.size()) - 5 * refs;
}

}  // namespace quelmix
