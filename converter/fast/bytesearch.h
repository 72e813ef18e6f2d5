// The fast pass's substring search. It tests 16 start positions at a time by
// two bytes of the pattern (the second and the last but one when it has four
// or more: markers begin with "<" and end with ">", which every tag of the
// same length shares), and compares the whole pattern only where both match.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quelmix {

// The first start of `pat` in [hay, hay + n), or nullptr.
inline const std::byte* search_bytes(const std::byte* hay, std::size_t n, std::string_view pat) {
    const std::size_t m = pat.size();
    if (m == 0) return hay;
    if (n < m) return nullptr;
    if (m == 1) return static_cast<const std::byte*>(std::memchr(hay, pat[0], n));
    const auto* h = reinterpret_cast<const unsigned char*>(hay);
    const std::size_t i1 = m >= 4 ? 1 : 0;
    const std::size_t i2 = m >= 4 ? m - 2 : m - 1;
    const auto c1 = static_cast<unsigned char>(pat[i1]);
    const auto c2 = static_cast<unsigned char>(pat[i2]);
    std::size_t i = 0;
    const std::size_t starts = n - m + 1;  // start positions to test
#if defined(__SSE2__)
    const __m128i f = _mm_set1_epi8(static_cast<char>(c1));
    const __m128i l = _mm_set1_epi8(static_cast<char>(c2));
    for (; i + 16 <= starts; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + i1));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + i2));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, f), _mm_cmpeq_epi8(b, l))));
        while (mask != 0) {
            const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
            if (std::memcmp(h + i + bit, pat.data(), m) == 0) return hay + i + bit;
            mask &= mask - 1;
        }
    }
#endif
    // The last starts: candidates by their first test byte.
    while (i < starts) {
        const void* hit = std::memchr(h + i + i1, c1, starts - i);
        if (hit == nullptr) return nullptr;
        i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - h) - i1;
        if (h[i + i2] == c2 && std::memcmp(h + i, pat.data(), m) == 0) return hay + i;
        ++i;
    }
    return nullptr;
}

// The same where at least 16 bytes beyond hay + n may be read (their bytes
// never match): every start is tested sixteen at a time, and a candidate
// with one comparison of 16 bytes.
inline const std::byte* search_bytes_padded(const std::byte* hay, std::size_t n, std::string_view pat) {
#if defined(__SSE2__)
    const std::size_t m = pat.size();
    if (m < 2 || n < m) return search_bytes(hay, n, pat);
    const auto* h = reinterpret_cast<const unsigned char*>(hay);
    const std::size_t i1 = m >= 4 ? 1 : 0;
    const std::size_t i2 = m >= 4 ? m - 2 : m - 1;
    const __m128i f = _mm_set1_epi8(static_cast<char>(pat[i1]));
    const __m128i l = _mm_set1_epi8(static_cast<char>(pat[i2]));
    // A pattern of up to 16 bytes is compared in one go: the 16 bytes at a
    // candidate against it, its own bytes only.
    alignas(16) unsigned char whole[16] = {};
    std::memcpy(whole, pat.data(), std::min<std::size_t>(m, 16));
    const __m128i pv = _mm_load_si128(reinterpret_cast<const __m128i*>(whole));
    const unsigned care = m >= 16 ? 0xFFFFu : (1u << m) - 1;
    const std::size_t starts = n - m + 1;
    for (std::size_t i = 0; i < starts; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + i1));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + i2));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, f), _mm_cmpeq_epi8(b, l))));
        if (starts - i < 16) mask &= (1u << (starts - i)) - 1;  // only the starts that count
        while (mask != 0) {
            const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
            const unsigned char* c = h + i + bit;
            const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
            const auto eq = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(at, pv)));
            if ((eq & care) == care && (m <= 16 || std::memcmp(c + 16, pat.data() + 16, m - 16) == 0))
                return hay + i + bit;
            mask &= mask - 1;
        }
    }
    return nullptr;
#else
    return search_bytes(hay, n, pat);
#endif
}

}  // namespace quelmix
