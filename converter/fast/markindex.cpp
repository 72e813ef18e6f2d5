// The forward scan over the original, and the index of marker occurrences it
// fills.
#include "fast/markindex.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "bytes/entity.h"
#include "bytes/tagscan.h"
#include "platform/fault.h"
#include "state/report.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The wider path, chosen at run time where the processor has it.
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define QUELMIX_HAVE_AVX2 1
#include <immintrin.h>
#else
#define QUELMIX_HAVE_AVX2 0
#endif

namespace quelmix {

namespace {

// Writes v seven bits at a time, the lowest first, with bit 7 set on each byte but the last. 300
// becomes AC 02, and a value below 128 takes one byte. A full 64-bit value takes ten.
inline void put_varint(std::byte*& out, std::uint64_t v) {
    while (v >= 0x80) {
        *out++ = static_cast<std::byte>(v | 0x80);
        v >>= 7;
    }
    *out++ = static_cast<std::byte>(v);
}

// The set bits of a mask (without the instruction, which the baseline
// machine lacks).
inline std::int64_t bits64(std::uint64_t x) {
    // Counts side by side: first within pairs of bits, then in fours, then in bytes. The
    // multiplication adds the eight byte counts into the top byte, which the shift brings down.
    // The sum is at most 64, so it fits there.
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<std::int64_t>((x * 0x0101010101010101ULL) >> 56);
}

// Reads back what put_varint() wrote and leaves p just past it. It stops only at a byte below 128,
// so p must stand at the start of a whole number.
std::uint64_t get_varint(const std::byte*& p) {
    std::uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
        const auto b = static_cast<std::uint8_t>(*p++);
        v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if (b < 0x80) return v;
    }
}

}  // namespace

// --- The index ---

bool MarkerIndex::open_block(Offset pos, const ByteCounts& before) {
    // A failure is final: once failed_ is set, no block is opened any more and the lookups that
    // need the file give up.
    if (failed_) return false;
    if (!blocks_.empty() && !flush_block()) return false;
    if (filling_.size() < block_bytes + 64) filling_.resize(block_bytes + 64);
    // The block starts empty at pos, with the counts before it as its base. The -1 is its file_at:
    // below zero it tells decoded() that the events are still in filling_.
    blocks_.push_back(Block{pos, before, pos, 0, 0, -1, 0});
    last_pos_ = pos;
    last_ = before;
    open_ = std::max<std::size_t>(limits_.index_events_per_block, 1);
    return true;
}

std::byte* MarkerIndex::code_long(std::byte* o, std::uint64_t head, std::uint64_t high, std::uint64_t refs,
                                  std::uint64_t unsafe) {
    put_varint(o, head);
    put_varint(o, high);
    put_varint(o, refs);
    put_varint(o, unsafe);
    return o;
}

bool MarkerIndex::take(const Batch& batch, const ByteCounts& base) {
    if (failed_) return false;
    const std::vector<Batch::Head>& heads = batch.heads_;
    if (heads.empty()) return true;
    std::size_t i = 0;
    if (const Batch::Head& h = heads[0]; !blocks_.empty() && open_ >= h.count && filled_ + h.size + 36 <= block_bytes) {
        // Its first block goes on in the open one. Its first occurrence was
        // coded against itself (its marker and three zeros): coded again
        // against the open block's last.
        const std::byte* from = batch.bytes_.data() + h.at;
        const ByteCounts at{base.high + h.base.high, base.refs + h.base.refs, base.unsafe + h.base.unsafe};
        std::byte* o = code(filling_.data() + filled_,
                            static_cast<std::uint64_t>(h.first - last_pos_) << 3 | static_cast<std::uint64_t>(from[0]),
                            static_cast<std::uint64_t>(at.high - last_.high),
                            static_cast<std::uint64_t>(at.refs - last_.refs),
                            static_cast<std::uint64_t>(at.unsafe - last_.unsafe));
        std::memcpy(o, from + 4, h.size - 4);
        filled_ = static_cast<std::size_t>(o - filling_.data()) + h.size - 4;
        open_ -= h.count;
        Block& b = blocks_.back();
        b.count += h.count;
        b.last = h.last;
        b.markers |= h.markers;
        i = 1;
    }
    if (filling_.size() < block_bytes + 64) filling_.resize(block_bytes + 64);
    // The others as blocks of their own: each but the last straight from the
    // batch to the scratch file, as it would have gone there when the next
    // one was opened; the last one into filling_.
    for (; i < heads.size(); ++i) {
        const Batch::Head& h = heads[i];
        if (!blocks_.empty() && blocks_.back().file_at < 0 && !flush_block()) return false;
        const ByteCounts first{base.high + h.base.high, base.refs + h.base.refs, base.unsafe + h.base.unsafe};
        blocks_.push_back(Block{h.first, first, h.last, h.count, h.markers, -1, 0});
        const auto bytes = std::span(batch.bytes_).subspan(h.at, h.size);
        if (i + 1 == heads.size()) {
            std::memcpy(filling_.data(), bytes.data(), bytes.size());
            filled_ = bytes.size();
            open_ = batch.per_block_ - h.count;
        } else if (!file_.write(file_end_, bytes)) {
            failed_ = true;
            return false;
        } else {
            blocks_.back().file_at = file_end_;
            blocks_.back().size = static_cast<std::uint32_t>(bytes.size());
            file_end_ += static_cast<Offset>(bytes.size());
        }
    }
    last_pos_ = heads.back().last;
    last_ = ByteCounts{base.high + batch.last_.high, base.refs + batch.last_.refs, base.unsafe + batch.last_.unsafe};
    return true;
}

// Writes the last block's events at the end of the scratch file. The block gets its file_at only
// after the write has succeeded, and filling_ is then free for the next block.
bool MarkerIndex::flush_block() {
    Block& b = blocks_.back();
    if (!file_.write(file_end_, std::span(filling_).first(filled_))) {
        failed_ = true;
        return false;
    }
    b.file_at = file_end_;
    b.size = static_cast<std::uint32_t>(filled_);
    file_end_ += static_cast<Offset>(filled_);
    filled_ = 0;
    open_ = 0;
    return true;
}

// Gives the events of block b in full, from one of two slots; the slot used longest ago is
// refilled. A returned pointer holds only until its slot is filled with another block. Null means
// that the block could not be read.
const MarkerIndex::Decoded* MarkerIndex::decoded(std::size_t b) {
    for (Decoded& d : slots_)
        if (d.block == b) {
            d.used = ++tick_;
            return &d;
        }
    if (failed_) return nullptr;
    Decoded& d = slots_[0].used <= slots_[1].used ? slots_[0] : slots_[1];
    // The slot matches no block while it is refilled, so that a failure halfway can't leave half a
    // block to be found by a later call.
    d.block = SIZE_MAX;
    const Block& k = blocks_[b];
    const std::byte* p;
    const std::byte* end;
    if (k.file_at < 0) {
        p = filling_.data();
        end = p + filled_;
    } else {
        raw_.resize(k.size);
        if (!file_.read(k.file_at, raw_)) {
            failed_ = true;
            return nullptr;
        }
        p = raw_.data();
        end = p + raw_.size();
    }
    d.events.resize(k.count);
    // Positions and counts are kept as differences from the event before, the first from the
    // block's own start. Decoding thus has to run from the first event on, even when only a later
    // one is wanted.
    Offset pos = k.first;
    ByteCounts c = k.base;
    for (Event& e : d.events) {
        if (p >= end) {  // (a block read back is what was written)
            failed_ = true;
            run.note_failure(EIO);
            return nullptr;
        }
        const std::uint64_t head = get_varint(p);
        // The low three bits of head are the marker, the rest is the distance. With pos at 1000, a
        // head of 82 gives 82 >> 3 = 10 and 82 & 7 = 2: marker 2 at 1010.
        pos += static_cast<Offset>(head >> 3);
        c.high += static_cast<std::int64_t>(get_varint(p));
        c.refs += static_cast<std::int64_t>(get_varint(p));
        c.unsafe += static_cast<std::int64_t>(get_varint(p));
        e = Event{pos, c, static_cast<unsigned>(head & 7)};
    }
    d.block = b;
    d.used = ++tick_;
    return &d;
}

// Null has two meanings: the cursor is past the last occurrence (its block is SIZE_MAX), or the
// block could not be read. failed_ tells them apart.
const MarkerIndex::Event* MarkerIndex::at(const Cursor& c) {
    if (c.block == SIZE_MAX) return nullptr;
    const Decoded* d = decoded(c.block);
    return d != nullptr ? &d->events[c.index] : nullptr;
}

// Moves c to the nearest earlier occurrence of marker, or of any marker when the number is
// max_markers or more. False leaves c as it was, and means either that there is none or that a
// read failed.
bool MarkerIndex::back(unsigned marker, Cursor& c) {
    const unsigned bit = marker < max_markers ? 1u << marker : ~0u;
    Cursor k = c;
    if (k.block == SIZE_MAX) {
        if (blocks_.empty()) return false;
        // From past the end, the search starts one beyond the last event, since k.index itself is
        // not looked at: the loop below begins at k.index - 1.
        k = Cursor{blocks_.size() - 1, blocks_.back().count};
    }
    for (;;) {
        // Each block has a mask of the markers that occur in it, so a block without this one is
        // passed over and need not be read from the scratch file.
        if (k.index > 0 && (blocks_[k.block].markers & bit) != 0) {
            const Decoded* d = decoded(k.block);
            if (d == nullptr) return false;
            for (std::size_t i = k.index; i-- > 0;)
                if (marker >= max_markers || d->events[i].marker == marker) {
                    c = Cursor{k.block, i};
                    return true;
                }
        }
        if (k.block == 0) return false;
        --k.block;
        k.index = blocks_[k.block].count;
    }
}

// Moves c to the first occurrence at c or later. Unlike back(), it returns true when there is
// none, with c past the end; false means only a failed read.
bool MarkerIndex::up_from(unsigned marker, Cursor& c) {
    const unsigned bit = marker < max_markers ? 1u << marker : ~0u;
    for (Cursor k = c; k.block < blocks_.size(); k = Cursor{k.block + 1, 0}) {
        if (k.index >= blocks_[k.block].count || (blocks_[k.block].markers & bit) == 0) continue;
        const Decoded* d = decoded(k.block);
        if (d == nullptr) return false;
        for (std::size_t i = k.index; i < d->events.size(); ++i)
            if (marker >= max_markers || d->events[i].marker == marker) {
                c = Cursor{k.block, i};
                return true;
            }
    }
    c = Cursor{};
    return true;
}

bool MarkerIndex::forward(unsigned marker, Cursor& c) {
    // There is nothing beyond the end, so this false is not a failure. Callers look at failed_ to
    // know.
    if (c.block == SIZE_MAX) return false;
    Cursor k{c.block, c.index + 1};
    if (!up_from(marker, k)) return false;
    c = k;
    return true;
}

// Finds the first occurrence of marker at or after from, or the end cursor. The blocks are
// searched by their first positions, which are in memory, so one block is decoded before up_from()
// goes on.
bool MarkerIndex::search(unsigned marker, Offset from, Cursor& out) {
    out = Cursor{};
    if (blocks_.empty()) return true;
    // The last block that begins below from (an occurrence at from may be in
    // it), then the blocks above it, which begin at from or later.
    auto it = std::lower_bound(blocks_.begin(), blocks_.end(), from,
                               [](const Block& b, Offset p) { return b.first < p; });
    // With blocks that begin at 0, 100 and 200 and from = 100, this picks block 0: its last events
    // may also lie at 100, when two markers begin at the same place.
    const std::size_t b = it == blocks_.begin() ? 0 : static_cast<std::size_t>(it - blocks_.begin()) - 1;
    const Decoded* d = decoded(b);
    if (d == nullptr) return false;
    auto e = std::lower_bound(d->events.begin(), d->events.end(), from,
                              [](const Event& x, Offset p) { return x.pos < p; });
    // This may be one past the block's last event; up_from() then goes on to the next block.
    Cursor c{b, static_cast<std::size_t>(e - d->events.begin())};
    if (!up_from(marker, c)) return false;
    out = c;
    return true;
}

// Makes c the known answer for marker, and finds the position of the occurrence before it, -1 when
// there is none. next() needs that position to tell how far down the answer still holds.
bool MarkerIndex::settle(unsigned marker, const Cursor& c) {
    Known& k = known_[marker];
    k.at = c;
    k.ans = Hit{};
    if (const Event* e = at(c)) {
        k.ans.pos = e->pos;
        k.ans.before = e->before;
    }
    k.prev = -1;
    Cursor before = c;
    // back() has just decoded this block, so it is still in its slot and at() finds it there.
    if (back(marker, before)) k.prev = at(before)->pos;
    return !failed_;
}

// Finds the first occurrence at or after from, and remembers it. The answer holds for each from
// between k.lo and its position: with lo 300 and an answer at 500, a call with 400 needs no
// lookup. Calls whose from moves little either way stay cheap.
bool MarkerIndex::next(unsigned marker, Offset from, Hit& out) {
    if (failed_) return false;
    Known& k = known_[marker];
    if (!k.valid || (k.ans.pos >= 0 && from > k.ans.pos)) {
        // Nothing known, or beyond the answer: a few steps on, else a search.
        Cursor c = k.at;
        // No event at c means that no occurrence is left, which is an answer too. It could also be
        // a failed read, so failed_ is checked after the loop.
        bool found = false;
        for (int steps = 0; k.valid && steps < 4 && !found; ++steps) {
            if (!forward(marker, c)) break;
            const Event* e = at(c);
            found = e == nullptr || e->pos >= from;
        }
        if (failed_ || (!found && !search(marker, from, c))) return false;
        k.valid = true;
        k.lo = from;
        if (!settle(marker, c)) return false;
    } else if (from < k.lo) {
        // Below it: the answer moves back over the occurrences from `from` on.
        while (k.prev >= from) {
            // With the answer at 500, the one before at 260 and from = 250, the answer becomes
            // 260; if the next one down is at 100, the loop stops there. Had that first one been
            // at 100, only k.lo would change.
            Cursor c = k.at;
            if (!back(marker, c) || !settle(marker, c)) return false;
        }
        k.lo = from;
    }
    out = k.ans;
    return !failed_;
}

bool MarkerIndex::between(Offset lo, Offset hi, std::size_t most, std::vector<Event>& out, bool& all) {
    out.clear();
    all = true;
    if (failed_ || blocks_.empty()) return !failed_;
    // down_: the place just before the first occurrence at or after the last
    // call's lo (block, and index up to its count). Found again unless hi is
    // that lo.
    std::size_t b = down_.block, i = down_.index;
    if (b >= blocks_.size() || down_hi_ != hi) {
        Cursor c;
        if (!search(max_markers, hi, c)) return false;
        if (c.block == SIZE_MAX) {
            b = blocks_.size() - 1;
            i = blocks_[b].count;
        } else {
            b = c.block;
            i = c.index;
        }
    }
    // Down from there, block by block, the highest first (out is turned
    // round at the end).
    bool turned = true;
    for (;;) {
        if (i == 0) {
            if (b == 0 || blocks_[b - 1].last < lo) break;
            --b;
            i = blocks_[b].count;
            continue;
        }
        const Decoded* d = decoded(b);
        if (d == nullptr) return false;
        std::size_t j = i;
        while (j > 0 && d->events[j - 1].pos >= lo) --j;
        if (out.size() + (i - j) > most) {
            // Too many: the next call searches afresh.
            out.clear();
            all = false;
            down_ = Cursor{};
            down_hi_ = -1;
            return true;
        }
        const auto from = d->events.begin() + static_cast<std::ptrdiff_t>(j);
        const auto to = d->events.begin() + static_cast<std::ptrdiff_t>(i);
        i = j;
        if (out.empty() && j > 0) {  // all in this block (nearly always): in order at once
            out.assign(from, to);
            turned = false;
            break;
        }
        out.insert(out.end(), std::make_reverse_iterator(to), std::make_reverse_iterator(from));
        if (j > 0) break;
    }
    if (turned) std::reverse(out.begin(), out.end());
    down_ = Cursor{b, i};
    down_hi_ = lo;
    return true;
}

// --- The blocks' masks ---

#if defined(__SSE2__)

namespace {

// One block of 64 bytes at p, 16 bytes (SSE2) or 32 (AVX2) at a time: the
// candidates by their first byte, the bytes of value 128 or more and the
// references "&#ddd;" as bit masks. `maybe` marks the references that do not
// surely decode to a safe byte (from "&#128;" to "&#255;" where no marker
// holds such a byte): the scan looks at those one by one. The same code for
// both widths, on the width's operations; each width's function is compiled
// for its instructions.
#define BITS(MOVEMASK, x) (std::uint64_t{static_cast<std::uint32_t>(MOVEMASK(x))})
// Bit n of each mask stands for byte n of the block. Taking '0' from a byte leaves 0 to 9 for a
// digit; '/' gives -1 and ':' gives 10, which the two comparisons reject. `in1` covers 128 to 199
// and `in2` 200 to 255, so "&#130;" is sure and "&#127;" goes to maybe. The loads for a reference
// begin up to five bytes further on, so the memory past the last block must be readable.
#define QUELMIX_BLOCK_MASKS(V, LOAD, SET1, EQ, GT, AND, OR, SUB, MOVEMASK, WIDTH)                                      \
    V first[16];                                                                                                       \
    const std::size_t nf = std::min<std::size_t>(m.firsts, 16);                                                        \
    for (std::size_t f = 0; f < nf; ++f) first[f] = SET1(static_cast<char>(m.first[f]));                               \
    const V amp_v = SET1('&'), hash_v = SET1('#'), semi_v = SET1(';'), zero_v = SET1('0'), none_v = SET1(-1);          \
    const V ten_v = SET1(10), one_v = SET1(1), two_v = SET1(2), five_v = SET1(5), six_v = SET1(6);                     \
    const V seven_v = SET1(7);                                                                                         \
    for (std::size_t k = 0; k < blocks; ++k, p += 64) {                                                                \
        std::uint64_t cand = 0, high = 0, refs = 0, maybe = 0;                                                         \
        for (unsigned q = 0; q < 64; q += WIDTH) {                                                                     \
            const V v = LOAD(p + q);                                                                                   \
            V hit = EQ(v, first[0]);                                                                                   \
            for (std::size_t f = 1; f < nf; ++f) hit = OR(hit, EQ(v, first[f]));                                       \
            cand |= BITS(MOVEMASK, hit) << q;                                                                          \
            if (m.high) high |= BITS(MOVEMASK, v) << q;                                                                \
            if (!m.refs) continue;                                                                                     \
            const V amp = EQ(v, amp_v);                                                                                \
            if (MOVEMASK(amp) == 0) continue;                                                                          \
            /* "&", "#", three digits, ";" at each start; a digit's value where the byte is one */                     \
            const V x0 = SUB(LOAD(p + q + 2), zero_v), x1 = SUB(LOAD(p + q + 3), zero_v);                              \
            const V x2 = SUB(LOAD(p + q + 4), zero_v);                                                                 \
            const V d0 = AND(GT(x0, none_v), GT(ten_v, x0)), d1 = AND(GT(x1, none_v), GT(ten_v, x1));                  \
            const V d2 = AND(GT(x2, none_v), GT(ten_v, x2));                                                           \
            V ref = AND(amp, EQ(LOAD(p + q + 1), hash_v));                                                             \
            ref = AND(ref, EQ(LOAD(p + q + 5), semi_v));                                                               \
            ref = AND(ref, AND(d0, AND(d1, d2)));                                                                      \
            const std::uint64_t r = BITS(MOVEMASK, ref);                                                               \
            if (r == 0) continue;                                                                                      \
            refs |= r << q;                                                                                            \
            std::uint64_t sure = 0;                                                                                    \
            if (!m.unsafe_high) {                                                                                      \
                const V in1 = AND(EQ(x0, one_v), OR(GT(x1, two_v), AND(EQ(x1, two_v), GT(x2, seven_v))));              \
                const V in2 = AND(EQ(x0, two_v), OR(GT(five_v, x1), AND(EQ(x1, five_v), GT(six_v, x2))));              \
                sure = BITS(MOVEMASK, OR(in1, in2));                                                                   \
            }                                                                                                          \
            maybe |= (r & ~sure) << q;                                                                                 \
        }                                                                                                              \
        out[k] = BlockMasks{cand, high, refs, maybe};                                                                  \
    }

inline __m128i load16(const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

void block_masks_sse2(const std::uint8_t* p, std::size_t blocks, const Masking& m, BlockMasks* out) {
    QUELMIX_BLOCK_MASKS(__m128i, load16, _mm_set1_epi8, _mm_cmpeq_epi8, _mm_cmpgt_epi8, _mm_and_si128, _mm_or_si128,
                        _mm_sub_epi8, _mm_movemask_epi8, 16)
}

#if QUELMIX_HAVE_AVX2
// The target attribute lets this be compiled, and inlined into the function below, in a build
// whose baseline is SSE2.
__attribute__((target("avx2"))) inline __m256i load32(const std::uint8_t* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// May be called only where the processor has AVX2; block_maskers() checks that before it offers
// it.
__attribute__((target("avx2"))) void block_masks_avx2(const std::uint8_t* p, std::size_t blocks, const Masking& m,
                                                       BlockMasks* out) {
    QUELMIX_BLOCK_MASKS(__m256i, load32, _mm256_set1_epi8, _mm256_cmpeq_epi8, _mm256_cmpgt_epi8, _mm256_and_si256,
                        _mm256_or_si256, _mm256_sub_epi8, _mm256_movemask_epi8, 32)
}
#endif

#undef QUELMIX_BLOCK_MASKS
#undef BITS

}  // namespace

// The widest way comes first, and the constructor takes the first. The SSE2 one is added in any
// case, so the list is not empty here.
std::vector<BlockMasker> MarkerScan::block_maskers() {
    std::vector<BlockMasker> ways;
#if QUELMIX_HAVE_AVX2
    if (__builtin_cpu_supports("avx2")) ways.push_back(block_masks_avx2);
#endif
    ways.push_back(block_masks_sse2);
    return ways;
}

#else

// Without SSE2 there are no masks, and scan() goes byte by byte.
std::vector<BlockMasker> MarkerScan::block_maskers() { return {}; }

#endif

// --- The chunks and the helpers ---

// A chunk's bytes and, where a helper scans it, what it finds: the markers'
// occurrences coded as the index codes them (each against the one before,
// the first against the chunk's start, with the counts of the chunk's own
// bytes), and the directory's patterns with each name. Both lists are
// bounded (a chunk of nothing but markers would need many times its size):
// the helper stops where one is full, and the reading thread scans the rest
// of the chunk. The helper codes the occurrences into index blocks of the
// chunk's own (MarkerIndex::Batch), which the join hands the index whole;
// each chunk's occurrences begin a block whoever scans it, so that the
// index's blocks, and its writes to the scratch file, are the same whoever
// scanned the chunk.
struct MarkerScan::Chunk {
    explicit Chunk(const MarkerScan& scan)
        : buf(scan.chunk_ + scan.ahead_ + 64),  // (the wide loads of the last block)
          batch(scan.index_, scan.chunk_ / 4 + 1),
          found_room(scan.chunk_ / 96 + 1),
          // (what the patterns that begin at one place may need)
          slack(scan.patterns_.size()) {}

    Bytes buf;
    Offset start = 0;
    std::size_t len = 0;  // the chunk's bytes, from buf[0]; the rest of buf follows them
    std::vector<std::pair<std::size_t, std::size_t>> ranges;  // the stretches of it to scan
    // What a helper found.
    MarkerIndex::Batch batch;  // its markers' occurrences
    const std::size_t found_room, slack;
    // Its reads, passed through the fault gate where they were listed, made
    // by the thread that scans it; and how far they fill buf.
    struct Read {
        std::size_t to = 0, size = 0;  // where in buf, and how many bytes
        Offset at = 0;
        const platform::File* file = nullptr;  // what the source reads there (Source::reading)
        bool hole = false;              // zeros, read from nowhere
        platform::PassedRead how;
    };
    std::vector<Read> reads;
    std::size_t filled = 0;
    int error = 0;  // of the read that failed
    std::vector<Found> found;
    Resume stop;  // where it stopped, with the counts of the chunk's bytes before that place
    // With listing_: the records listed from the chunk's start (one or two
    // of every `found` each), and the places where the directory's listing
    // may meet that one: after each of the first few entries, the place in
    // `found` and the offset the listing goes on from, and the entries that
    // follow; then where the listing ends.
    std::vector<DirEntry> entries;
    std::vector<NameKey> keys;
    struct Meet {
        std::size_t taken = 0;
        Offset p = 0;
        std::size_t from = 0;
    };
    std::array<Meet, 4> meets;
    std::size_t meets_n = 0;
    std::size_t end_taken = 0;
    Offset end_p = 0;
    bool scanned = false;
};

// The occurrences into the index and found_: the scan on the reading thread.
struct MarkerScan::IndexOut {
    MarkerIndex& index;
    std::vector<Found>& found;
    bool& failed;
    static constexpr bool room() { return true; }
    void dir(const Found& f) { found.push_back(f); }
    void marker(Offset pos, unsigned m, const ByteCounts& before) {
        if (!index.add(pos, m, before)) failed = true;
    }
};

// The occurrences into the chunk's lists: a helper's scan.
struct MarkerScan::ChunkOut {
    Chunk& c;
    bool room() const { return !c.batch.full() && c.found.size() < c.found_room; }
    void dir(const Found& f) { c.found.push_back(f); }
    void marker(Offset pos, unsigned m, const ByteCounts& before) { c.batch.add(pos, m, before); }
};

// Threads that scan the chunks handed to them, in the order handed; they
// make no system call and allocate nothing.
class MarkerScan::Helpers {
public:
    Helpers(const MarkerScan& scan, unsigned n) : scan_(scan), ring_(scan.chunks_.size()) {
        for (unsigned k = 0; k < n; ++k) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // the ones there are
            } catch (const std::bad_alloc&) {
                break;  // (thrown out of here, it would leave them waiting for work: the join never ends)
            }
        }
    }
    ~Helpers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        queued_.notify_all();
        for (std::jthread& t : threads_) t.join();
    }
    unsigned threads() const { return static_cast<unsigned>(threads_.size()); }
    void hand(Chunk& c) {
        {
            std::lock_guard lock(mutex_);
            c.scanned = false;
            ring_[handed_++ % ring_.size()] = &c;
        }
        queued_.notify_one();
    }
    // Waits for c, the oldest chunk handed over, to be scanned; false
    // (without waiting) where no helper has begun it: it is the caller's to
    // scan, so that the scan never waits for a helper that the machine does
    // not run.
    bool wait(const Chunk& c) {
        std::unique_lock lock(mutex_);
        if (!c.scanned && ring_[taken_ % ring_.size()] == &c && taken_ < handed_) {
            ++taken_;
            return false;
        }
        scanned_.wait(lock, [&] { return c.scanned; });
        return true;
    }

private:
    void work() {
        platform::block_signals_in_this_thread();  // stop signals belong to the run
        platform::fault::pass_this_thread();       // its reads passed the gate where they were listed
        std::unique_lock lock(mutex_);
        for (;;) {
            queued_.wait(lock, [&] { return stopping_ || taken_ < handed_; });
            if (stopping_) return;
            Chunk& c = *ring_[taken_++ % ring_.size()];
            lock.unlock();
            if (scan_.fill(c)) scan_.scan_apart(c);
            lock.lock();
            c.scanned = true;
            scanned_.notify_one();
        }
    }

    const MarkerScan& scan_;
    std::mutex mutex_;
    std::condition_variable queued_, scanned_;
    std::vector<Chunk*> ring_;
    std::size_t handed_ = 0, taken_ = 0;
    bool stopping_ = false;
    std::vector<std::jthread> threads_;  // (the last member: they end before the rest goes)
};

// --- The scan ---

inline bool MarkerScan::Pattern::matches(const std::uint8_t* at) const {
#if defined(__SSE2__)
    // Loads 16 bytes however short the pattern is, so at needs that many readable bytes after it;
    // the buffer's slack provides them near the end of a chunk.
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i mine = _mm_loadu_si128(reinterpret_cast<const __m128i*>(head));
    // care has a bit for each byte of the head that belongs to the pattern: for a pattern of five
    // bytes it is 0x1F, and what the other eleven compare to is ignored.
    if ((static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, mine))) & care) != care) return false;
    return len <= 16 || std::memcmp(at + 16, text.data() + 16, len - 16) == 0;
#else
    return std::memcmp(at, text.data(), text.size()) == 0;
#endif
}

MarkerScan::MarkerScan(Source& source, const FastLimits& limits, const std::vector<std::string>& markers,
                       const Counting& counting, MarkerIndex& index)
    : source_(source), index_(index), counting_(counting), chunk_(std::max<std::size_t>(limits.scan_chunk, 1)) {
    auto add = [&](std::string_view text, unsigned dir, int marker) {
        for (Pattern& p : patterns_)
            if (p.text == text) {
                p.dir |= dir;
                if (marker >= 0) p.marker = marker;
                return;
            }
        Pattern p{std::string(text), dir, marker};
        std::memcpy(p.head, text.data(), std::min<std::size_t>(text.size(), 16));
        p.care = text.size() >= 16 ? 0xFFFFu : (1u << text.size()) - 1;
        p.len = text.size();
        patterns_.push_back(p);
    };
    add(text1, 1, -1);
    add(text2, 2, -1);
    for (std::size_t m = 0; m < markers.size() && m < MarkerIndex::max_markers; ++m)
        add(markers[m], 0, static_cast<int>(m));
    slot_.fill(-1);
    std::size_t longest = 0;
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
        const std::string& t = patterns_[i].text;
        longest = std::max(longest, t.size());
        if (t.find('\0') != std::string::npos) skip_holes_ = false;
        const auto first = static_cast<std::uint8_t>(t[0]);
        if (slot_[first] < 0) {
            slot_[first] = static_cast<int>(second_.size());
            if (masking_.firsts < std::size(masking_.first)) masking_.first[masking_.firsts++] = first;
            second_.emplace_back().fill(0);
            third_.emplace_back().fill(0);
            short_.push_back(0);
        }
        const auto s = static_cast<std::size_t>(slot_[first]);
        const auto bit = static_cast<std::uint16_t>(1u << i);
        if (t.size() == 1) {
            short_[s] |= bit;
            continue;
        }
        second_[s][static_cast<std::uint8_t>(t[1])] |= bit;
        for (unsigned b = 0; b < 256; ++b)
            if (t.size() == 2 || static_cast<std::uint8_t>(t[2]) == b) third_[s][b] |= bit;
    }
    for (unsigned v = 128; v < 256; ++v) masking_.unsafe_high = masking_.unsafe_high || counting_.unsafe[v];
    masking_.high = counting_.high;
    masking_.refs = counting_.refs;
#if defined(__SSE2__)
    block_masks_ = block_maskers().front();
#endif
    // Past the chunk: a name's window after a "<Tag>" near its end, the rest
    // of a pattern or a reference that begins in it, and the slack of the
    // wide loads.
    ahead_ = name_window + text2.size() + longest + 32;
    // Helpers where the machine has processors to spare and the file is
    // long enough for them to pay; a chunk for each, one being read and one
    // being looked at.
    const auto spare = static_cast<unsigned>(std::max(platform::usable_processors() - 1, 0));
    const unsigned helpers = std::min(spare, limits.scan_threads);
    if (helpers > 0 && source_.length() / 4 >= static_cast<Offset>(chunk_)) {
        for (unsigned k = 0; k < helpers + 2; ++k) chunks_.push_back(std::make_unique<Chunk>(*this));
        try {
            helpers_ = std::make_unique<Helpers>(*this, helpers);
        } catch (const std::system_error&) {
            // No thread to be had: the scan goes on alone.
        }
        if (!helpers_ || helpers_->threads() == 0) {
            helpers_.reset();
            chunks_.resize(1);
        }
    } else {
        chunks_.push_back(std::make_unique<Chunk>(*this));
    }
}

MarkerScan::~MarkerScan() = default;

unsigned MarkerScan::helpers() const { return helpers_ ? helpers_->threads() : 0; }

void MarkerScan::release() {
    helpers_.reset();
    chunks_.clear();
    std::vector<Found>().swap(found_);
    list_ = &found_;
    taken_ = 0;
    at_end_ = true;
    // The chunks lay in the heap among smaller blocks: without this it keeps
    // their pages while the directory's sort takes as much again.
    platform::trim_heap();
}

bool MarkerScan::read_chunk(Chunk& c) {
    const Offset len = source_.length();
    Offset start = next_;
    if (skip_holes_ && start < len) {
        const Source::Stretch st = source_.stretch(start);
        if (st.hole) start = st.end;  // nothing to find in a hole
    }
    if (start >= len) {
        read_all_ = true;
        return false;
    }
    c.start = start;
    c.len = static_cast<std::size_t>(std::min<Offset>(static_cast<Offset>(chunk_), len - start));
    c.reads.clear();
    c.error = 0;
    // The chunk and what follows it, holes as zeros.
    const std::size_t want = chunk_ + ahead_;
    std::size_t done = 0;
    while (done < want) {
        const Offset at = start + static_cast<Offset>(done);
        if (at >= len) break;
        const Source::Stretch st = source_.stretch(at);
        const auto k = static_cast<std::size_t>(std::min<Offset>(st.end, start + static_cast<Offset>(want)) - at);
        if (helpers_) {
            // (Its calls counted here, where the scan alone makes them.)
            const platform::PassedRead how = st.hole ? platform::PassedRead{} : platform::pass_read(k);
            if (how.err != 0) {
                run.note_failure(how.err);
                failed_ = true;
                return false;
            }
            c.reads.push_back(Chunk::Read{done, k, at, &source_.reading(), st.hole, how});
        } else if (st.hole) {
            std::memset(c.buf.data() + done, 0, k);
        } else if (platform::read_at(source_.reading(), at, {c.buf.data() + done, k}) != static_cast<std::int64_t>(k)) {
            run.note_failure(platform::last_error());
            failed_ = true;
            return false;
        }
        done += k;
    }
    c.filled = done;
    if (!helpers_) std::memset(c.buf.data() + done, 0, c.buf.size() - done);
    // The stretches of data in the chunk (all of it where holes are scanned).
    c.ranges.clear();
    for (std::size_t a = 0; a < c.len;) {
        const Source::Stretch st = source_.stretch(start + static_cast<Offset>(a));
        const auto b = static_cast<std::size_t>(std::min<Offset>(st.end - start, static_cast<Offset>(c.len)));
        if (!st.hole || !skip_holes_) c.ranges.emplace_back(a, b);
        a = b;
    }
    next_ = start + static_cast<Offset>(c.len);
    return true;
}

bool MarkerScan::next_chunk() {
    if (at_end_ || failed_) return false;
    if (!checkpoint()) {
        failed_ = true;
        return false;
    }
    if (!helpers_) {
        Chunk& c = *chunks_[0];
        if (!read_chunk(c)) {
            at_end_ = !failed_;
            return false;
        }
        ready(c);
        scan_apart(c);
        return join(c) && !failed_;
    }
    // The chunk looked at so far is done with: every free chunk of the ring
    // is read and handed to the helpers, then the next one in order is
    // joined.
    const std::size_t n = chunks_.size();
    if (started_) current_ = (current_ + 1) % n;
    started_ = true;
    while (!read_all_ && in_flight_ < n) {
        Chunk& c = *chunks_[(current_ + in_flight_) % n];
        if (!read_chunk(c)) {
            if (failed_) return false;
            break;
        }
        ready(c);
        helpers_->hand(c);
        ++in_flight_;
    }
    if (in_flight_ == 0) {
        at_end_ = true;
        return false;
    }
    --in_flight_;
    Chunk& c = *chunks_[current_];
    if (helpers_->wait(c)) {
        if (!join(c)) return false;
    } else {
        if (!fill(c)) {
            run.note_failure(c.error);
            failed_ = true;
            return false;
        }
        scan_apart(c);  // (as a helper would, so that the index's blocks are the same)
        if (!join(c)) return false;
    }
    return !failed_;
}

bool MarkerScan::fill(Chunk& c) const {
    for (const Chunk::Read& r : c.reads) {
        const auto into = std::span(c.buf).subspan(r.to, r.size);
        if (r.hole) {
            std::memset(into.data(), 0, into.size());
        } else if (const std::int64_t got = platform::read_passed(*r.file, r.at, into, r.how);
                   got != static_cast<std::int64_t>(r.size)) {
            c.error = got < 0 ? platform::last_error() : EIO;
            return false;
        }
    }
    std::memset(c.buf.data() + c.filled, 0, c.buf.size() - c.filled);
    return true;
}

bool MarkerScan::join(Chunk& c) {
    // A read that failed on the helper fails the scan, with its error.
    if (c.error != 0) {
        run.note_failure(c.error);
        failed_ = true;
        return false;
    }
    // The helper's blocks, against the counts of what lies before the chunk.
    const ByteCounts base = counts_;
    if (!index_.take(c.batch, base)) failed_ = true;
    Resume r = c.stop;
    r.counts = ByteCounts{base.high + r.counts.high, base.refs + r.counts.refs, base.unsafe + r.counts.unsafe};
    if (r.range == c.ranges.size()) {
        // All of it scanned there: find() reads the chunk's own list.
        list_ = &c.found;
        counts_ = r.counts;
        return true;
    }
    found_.assign(c.found.begin(), c.found.end());  // (its room stays the chunk's)
    scan_here(c, r);  // (where the helper stopped short)
    return true;
}

MarkerScan::Found MarkerScan::found_at(const std::uint8_t* at, Offset pos, unsigned dir) const {
    Found f{pos, 0, -1, dir};
    if ((dir & 2) != 0) {
        // The name's window: what follows the "<Tag>", up to the end of the
        // file (the chunk's buffer holds it: see ahead_).
        const Offset from = pos + static_cast<Offset>(text2.size());
        const auto want = static_cast<std::size_t>(std::clamp<Offset>(source_.length() - from, 0, name_window));
        const auto* name = reinterpret_cast<const std::byte*>(at + text2.size());
        const std::int64_t len = name_length(ByteSpan(name, want));  // (at most name_window)
        f.len = static_cast<std::int32_t>(len);
        if (len >= 0)
            f.hash = name_hash(std::string_view(reinterpret_cast<const char*>(name), static_cast<std::size_t>(len)), seed_, 64);
    }
    return f;
}

void MarkerScan::ready(Chunk& c) {
    if (c.found.capacity() < c.found_room + c.slack) c.found.reserve(c.found_room + c.slack);
    c.found.clear();
    if (listing_) {
        // (A record takes a "<TEXT>" and a "<Tag>" of the list.)
        const std::size_t most = (c.found_room + c.slack) / 2 + 1;
        c.entries.reserve(most);
        c.keys.reserve(most);
    }
    c.entries.clear();
    c.keys.clear();
    c.meets_n = 0;
    c.batch.prepare(c.slack);
    c.stop = Resume{};
}

void MarkerScan::scan_apart(Chunk& c) const {
    ChunkOut out{c};
    scan(c, c.stop, out);
    list_apart(c);
}

void MarkerScan::list_apart(Chunk& c) const {
    if (!listing_ || c.stop.range < c.ranges.size()) return;
    // The directory's listing (scan_records, with find() on this list), from
    // the chunk's start, up to the end of the list.
    std::size_t i = 0;
    auto next = [&](Offset from, unsigned want) -> const Found* {
        while (i < c.found.size()) {
            const Found& f = c.found[i++];
            if (f.pos >= from && (f.dir & want) != 0) return &f;
        }
        return nullptr;
    };
    for (Offset p = c.start;;) {
        const Found* text = next(p, 1);
        if (text == nullptr) break;
        const Found* tag = next(text->pos + static_cast<Offset>(text1.size()), 2);
        if (tag == nullptr) break;
        p = tag->pos + static_cast<Offset>(text2.size());
        if (tag->len < 0) {
            c.entries.push_back(DirEntry{p, DirEntry::missing, 0});
            c.keys.push_back(NameKey{});
        } else {
            const auto len = static_cast<std::uint32_t>(tag->len);
            c.entries.push_back(DirEntry{p, len, static_cast<std::uint32_t>(tag->hash >> (64 - bucket_bits_))});
            NameKey key{tag->hash, static_cast<std::uint16_t>(len)};
            // (The bytes after a short name are copied with it, at once.)
            if (len <= sizeof key.head) std::memcpy(key.head, c.buf.data() + (p - c.start), sizeof key.head);
            c.keys.push_back(key);
            p += static_cast<Offset>(len);
        }
        if (c.meets_n < c.meets.size()) c.meets[c.meets_n++] = Chunk::Meet{i, p, c.entries.size()};
        c.end_taken = i;
        c.end_p = p;
    }
}

bool MarkerScan::listed_after(Offset p, Listed& out) {
    if (chunks_.empty()) return false;
    Chunk& c = *chunks_[current_];
    if (c.meets_n == 0 || list_ != &c.found) return false;
    if (taken_ > c.meets[c.meets_n - 1].taken) {
        c.meets_n = 0;  // (past them: the listings did not meet)
        return false;
    }
    for (std::size_t k = 0; k < c.meets_n; ++k) {
        const Chunk::Meet& m = c.meets[k];
        if (m.taken != taken_ || m.p != p) continue;
        c.meets_n = 0;  // (taken once)
        if (m.from == c.entries.size()) return false;
        out.entries = std::span(c.entries).subspan(m.from);
        out.keys = std::span(c.keys).subspan(m.from);
        out.next = c.end_p;
        taken_ = c.end_taken;
        return true;
    }
    return false;
}

void MarkerScan::scan_here(Chunk& c, Resume r) {
    IndexOut out{index_, found_, failed_};
    scan(c, r, out);
    counts_ = r.counts;
}

template <typename Out>
void MarkerScan::scan(const Chunk& chunk, Resume& r, Out& out) const {
    const auto* d = reinterpret_cast<const std::uint8_t*>(chunk.buf.data());
    const Offset start = chunk.start;
    ByteCounts c = r.counts;
    const int* slot = slot_.data();
    const std::array<std::uint16_t, 256>* second = second_.data();
    const std::array<std::uint16_t, 256>* third = third_.data();
    const std::uint16_t* single = short_.data();
    const Pattern* patterns = patterns_.data();
    const Offset length = source_.length();
    // The patterns that begin at d[at] (a candidate by its first byte). The
    // masks mark what lies between the counts' place and at (bytes of value
    // 128 or more, references, unsafe references), counted only for a
    // marker found.
    auto matched = [&](std::size_t at, std::uint64_t high, std::uint64_t refs, std::uint64_t unsafe) {
        const auto s = static_cast<std::size_t>(slot[d[at]]);
        unsigned m = single[s] | (second[s][d[at + 1]] & third[s][d[at + 2]]);
        const Offset pos = start + static_cast<Offset>(at);
        while (m != 0) {
            const Pattern& p = patterns[std::countr_zero(m)];
            m &= m - 1;
            if (!p.matches(d + at) || pos + static_cast<Offset>(p.len) > length) continue;
            if (p.dir != 0) out.dir(found_at(d + at, pos, p.dir));
            if (p.marker >= 0) {
                const ByteCounts before{c.high + bits64(high), c.refs + bits64(refs), c.unsafe + bits64(unsafe)};
                out.marker(pos, static_cast<unsigned>(p.marker), before);
            }
        }
    };
    // Whether the reference at i (an "&" there) decodes to an unsafe byte.
    auto unsafe_at = [&](std::size_t i) { return counting_.unsafe[referenced_byte(d + i)]; };
    for (; r.range < chunk.ranges.size(); ++r.range) {
        const std::size_t a = std::max(chunk.ranges[r.range].first, r.at);
        const std::size_t b = chunk.ranges[r.range].second;
#if defined(__SSE2__)
        // The blocks' masks a batch at a time, then what they mark, block by
        // block.
        std::array<BlockMasks, 64> batch;
        for (std::size_t i = a; i < b;) {
            const std::size_t blocks = std::min<std::size_t>(batch.size(), (b - i + 63) / 64);
            block_masks_(d + i, blocks, masking_, batch.data());
            for (std::size_t k = 0; k < blocks; ++k, i += 64) {
                auto [cand, high, refs, maybe] = batch[k];
                if (b - i < 64) {
                    const std::uint64_t keep = (std::uint64_t{1} << (b - i)) - 1;
                    cand &= keep;
                    high &= keep;
                    refs &= keep;
                    maybe &= keep;
                }
                std::uint64_t unsafe = 0;
                for (; maybe != 0; maybe &= maybe - 1)
                    if (unsafe_at(i + static_cast<std::size_t>(std::countr_zero(maybe)))) unsafe |= maybe & -maybe;
                for (; cand != 0; cand &= cand - 1) {
                    const std::uint64_t below = (cand & -cand) - 1;
                    const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(cand));
                    if (!out.room()) {
                        r.at = at;
                        r.counts = ByteCounts{c.high + bits64(high & below), c.refs + bits64(refs & below),
                                              c.unsafe + bits64(unsafe & below)};
                        return;
                    }
                    matched(at, high & below, refs & below, unsafe & below);
                }
                c.high += bits64(high);
                c.refs += bits64(refs);
                c.unsafe += bits64(unsafe);
            }
        }
#else
        for (std::size_t i = a; i < b; ++i) {
            if (slot_[d[i]] >= 0) {
                if (!out.room()) {
                    r.at = i;
                    r.counts = c;
                    return;
                }
                matched(i, 0, 0, 0);
            }
            if (counting_.refs && d[i] == '&' && reference_at(d + i)) {
                ++c.refs;
                c.unsafe += unsafe_at(i);
            }
            if (counting_.high && d[i] >= 128) ++c.high;
        }
#endif
    }
    r.counts = c;
}

Offset MarkerScan::find(Offset from, std::string_view pattern) {
    const unsigned want = pattern == text1 ? 1 : 2;
    for (;;) {
        const std::vector<Found>& list = *list_;
        while (taken_ < list.size()) {
            const Found& f = list[taken_++];
            if (f.pos < from || (f.dir & want) == 0) continue;
            last_name_ = f.name();
            // The bytes that the directory reads a few occurrences on (a
            // name after each "<Tag>"), fetched while it works on this one:
            // a helper scanned them last, from another processor's cache.
            if (taken_ + 8 < list.size()) {
                const Chunk& c = *chunks_[current_];
                __builtin_prefetch(c.buf.data() + (list[taken_ + 8].pos - c.start));
            }
            return f.pos;
        }
        found_.clear();
        list_ = &found_;
        taken_ = 0;
        if (!next_chunk()) return -1;
    }
}

ByteSpan MarkerScan::bytes(Offset p, std::size_t n) const {
    const Chunk& c = *chunks_[current_];
    return ByteSpan(c.buf).subspan(static_cast<std::size_t>(p - c.start), n);
}

}  // namespace quelmix
