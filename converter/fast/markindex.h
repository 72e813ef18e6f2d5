// Where the configured markers occur in the original, found by the one forward
// scan that also finds the records (fastdir.h), so that the walk's searches
// need not read the bytes again.
//
// The scan (MarkerScan) reads the original once, front to back, in large
// chunks, and finds every occurrence of every pattern it was given at once:
// the directory's "<TEXT>" and "<Tag>", which it hands to the directory's
// search, and each marker, which goes into the index with the counts of the
// bytes before it that the conversion changes: bytes of value 128 or more,
// complete three-digit references, and references that decode to a byte of a
// marker. The converted length of the bytes between two occurrences follows
// from their counts.
//
// The index (MarkerIndex) keeps the occurrences in original order, a few
// bytes each, in blocks that go to the scratch file as they fill, and answers
// "the first occurrence of marker m at or after p", with a memo per marker so
// that the walk, which goes from the end of the file to its start, never looks
// at an occurrence twice.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fast/scratch.h"
#include "fast/source.h"

namespace quelmix {

// Counts of the original bytes before an offset.
struct ByteCounts {
    std::int64_t high = 0;    // bytes of value 128 or more
    std::int64_t refs = 0;    // complete three-digit references ("&#ddd;"), by where they start
    std::int64_t unsafe = 0;  // of those, the ones that decode to a byte of a marker
};

class MarkerIndex {
public:
    explicit MarkerIndex(const FastLimits& limits) : limits_(limits) {}

    static constexpr std::size_t max_markers = 8;

    // Building, in original order (ties in any order).
    bool add(Offset pos, unsigned marker, const ByteCounts& before) {
        if ((open_ == 0 || filled_ >= block_bytes) && !open_block(pos, before)) return false;
        filled_ = static_cast<std::size_t>(
            code(filling_.data() + filled_, static_cast<std::uint64_t>(pos - last_pos_) << 3 | marker,
                 static_cast<std::uint64_t>(before.high - last_.high),
                 static_cast<std::uint64_t>(before.refs - last_.refs),
                 static_cast<std::uint64_t>(before.unsafe - last_.unsafe)) -
            filling_.data());
        last_pos_ = pos;
        // (Count by count: a copy of the whole, made just after its parts
        // were stored one by one, would wait for those stores.)
        last_.high = before.high;
        last_.refs = before.refs;
        last_.unsafe = before.unsafe;
        --open_;
        Block& b = blocks_.back();
        ++b.count;
        b.last = pos;
        b.markers |= 1u << marker;
        return true;
    }
    // Occurrences coded into blocks away from the index, as add() codes them
    // into blocks of their own, with the counts of their chunk's own bytes:
    // the scan's, for one chunk (on a helper thread, or on the reading one
    // where no helper began it). The index then takes the blocks whole
    // (take()).
    class Batch {
    public:
        // Room for about `bytes` bytes of codes (full() says when they are
        // taken) and as many blocks as they fill.
        Batch(const MarkerIndex& index, std::size_t bytes)
            : per_block_(std::max<std::size_t>(index.limits_.index_events_per_block, 1)),
              room_(bytes),
              blocks_room_(bytes / (4 * per_block_) + bytes / block_bytes + 2) {}
        // Its buffers made ready for `slack` more occurrences past full(),
        // and emptied (where it allocates: before a helper takes it).
        void prepare(std::size_t slack) {
            if (bytes_.size() < room_ + 40 * slack) bytes_.resize(room_ + 40 * slack);
            if (heads_.capacity() < blocks_room_ + slack) heads_.reserve(blocks_room_ + slack);
            clear();
        }
        void clear() {
            used_ = 0;
            heads_.clear();
            open_ = 0;
        }
        bool full() const { return used_ >= room_ || heads_.size() >= blocks_room_; }
        // (Within what prepare() made room for.)
        void add(Offset pos, unsigned marker, const ByteCounts& before) {
            if (open_ == 0 || heads_.back().size >= block_bytes) {
                heads_.push_back(Head{pos, before, pos, 0, 0, used_, 0});
                open_ = per_block_;
                last_pos_ = pos;
                last_ = before;
            }
            std::byte* end = code(bytes_.data() + used_, static_cast<std::uint64_t>(pos - last_pos_) << 3 | marker,
                                  static_cast<std::uint64_t>(before.high - last_.high),
                                  static_cast<std::uint64_t>(before.refs - last_.refs),
                                  static_cast<std::uint64_t>(before.unsafe - last_.unsafe));
            const auto used = static_cast<std::size_t>(end - bytes_.data());
            Head& h = heads_.back();
            h.size += used - used_;
            used_ = used;
            ++h.count;
            h.last = pos;
            h.markers |= 1u << marker;
            --open_;
            last_pos_ = pos;
            last_ = before;
        }

    private:
        friend class MarkerIndex;
        // A block: as the index keeps it, its bytes at `at`.
        struct Head {
            Offset first = 0;
            ByteCounts base;
            Offset last = 0;
            std::uint32_t count = 0, markers = 0;
            std::size_t at = 0, size = 0;
        };
        std::size_t per_block_, room_, blocks_room_;
        Bytes bytes_;
        std::size_t used_ = 0;
        std::vector<Head> heads_;
        std::size_t open_ = 0;
        Offset last_pos_ = 0;
        ByteCounts last_;
    };
    // The batch's blocks after the last one, its counts taken against
    // `base` (those of the bytes before its chunk). Its first block goes on
    // in the open one where it fits there whole; its last block stays open
    // to add() and to the next batch.
    bool take(const Batch& batch, const ByteCounts& base);
    // After the last add.
    bool finish() { return !failed_; }

    struct Hit {
        Offset pos = -1;  // -1: none
        ByteCounts before;
    };
    struct Event {
        Offset pos = 0;
        ByteCounts before;
        unsigned marker = 0;
    };
    // The first occurrence of `marker` at or after `from`. False when the
    // index cannot be read back (the failure is recorded in the run state).
    bool next(unsigned marker, Offset from, Hit& out);
    // Every occurrence in [lo, hi), in order, where there are at most `most`
    // of them (`all` then true); where there are more, out is left empty and
    // `all` false, so that a stretch of any size costs no more memory than
    // `most` occurrences. Fastest when each call's range lies below the last
    // one's, as the records do from the last to the first.
    bool between(Offset lo, Offset hi, std::size_t most, std::vector<Event>& out, bool& all);
    // Gives the memory of the blocks read back; they are read again if asked for.
    void release() {
        for (Decoded& d : slots_) d = Decoded{};
        Bytes().swap(raw_);
    }

private:
    struct Block {
        Offset first = 0;        // the position of its first occurrence
        ByteCounts base;         // the counts its first occurrence's are stored against
        Offset last = 0;         // the position of its last occurrence
        std::uint32_t count = 0;
        std::uint32_t markers = 0;  // a bit for each marker that occurs in it
        Offset file_at = -1;     // where its bytes lie in the scratch file; -1: in `filling_`
        std::uint32_t size = 0;
    };
    // One block decoded.
    struct Decoded {
        std::size_t block = SIZE_MAX;
        std::uint64_t used = 0;
        std::vector<Event> events;
    };
    // An occurrence: its block and its place there; block SIZE_MAX: past the
    // last one.
    struct Cursor {
        std::size_t block = SIZE_MAX;
        std::size_t index = 0;
    };
    static constexpr std::size_t block_bytes = std::size_t{1} << 16;
    // A new block for the occurrence at pos (the last one written out).
    bool open_block(Offset pos, const ByteCounts& before);
    // Codes an occurrence at o: its distance from the one before (its
    // marker in the low bits) and its counts' growth since then, nearly
    // always four or five bytes, at most 40. Returns the end of its code.
    static std::byte* code(std::byte* o, std::uint64_t head, std::uint64_t high, std::uint64_t refs,
                           std::uint64_t unsafe) {
        if ((high | refs | unsafe) < 0x80 && head < 0x4000) {
            if (head < 0x80) {
                *o++ = static_cast<std::byte>(head);
            } else {
                *o++ = static_cast<std::byte>(head | 0x80);
                *o++ = static_cast<std::byte>(head >> 7);
            }
            o[0] = static_cast<std::byte>(high);
            o[1] = static_cast<std::byte>(refs);
            o[2] = static_cast<std::byte>(unsafe);
            return o + 3;
        }
        return code_long(o, head, high, refs, unsafe);
    }
    static std::byte* code_long(std::byte* o, std::uint64_t head, std::uint64_t high, std::uint64_t refs,
                                std::uint64_t unsafe);
    bool flush_block();
    const Decoded* decoded(std::size_t b);
    // The event at c; nullptr past the last, or when it cannot be read.
    const Event* at(const Cursor& c);
    // c moved to the occurrence before it, or after it (of `marker`, or of
    // any when marker is max_markers); false (c unchanged) when there is
    // none, or the index cannot be read (failed_).
    bool back(unsigned marker, Cursor& c);
    bool forward(unsigned marker, Cursor& c);
    // c moved to the first occurrence at or after its place (its index may
    // be its block's count); past the last one when there is none.
    bool up_from(unsigned marker, Cursor& c);
    // The first occurrence at or after from (of `marker`, or of any).
    bool search(unsigned marker, Offset from, Cursor& out);
    // Sets the marker's answer to the occurrence at c, and what lies before it.
    bool settle(unsigned marker, const Cursor& c);

    const FastLimits& limits_;
    ScratchFile file_;
    Offset file_end_ = 0;
    std::vector<Block> blocks_;
    Bytes filling_;  // the bytes of the last block, not yet written: filled_ of them
    std::size_t filled_ = 0;
    std::size_t open_ = 0;  // how many more occurrences the last block takes
    Offset last_pos_ = 0;
    ByteCounts last_;
    std::array<Decoded, 2> slots_;
    std::uint64_t tick_ = 0;
    Bytes raw_;
    bool failed_ = false;

    // Per marker: no occurrence starts in [lo, ans.pos) (up to the end of
    // the file when ans.pos is -1), ans is the first at or after lo, at
    // `at`, and the one before it starts at prev (-1: none). The walk's
    // searches go down the file, so that each moves the answer back by an
    // occurrence or two, without a search.
    struct Known {
        bool valid = false;
        Offset lo = 0;
        Hit ans;
        Cursor at;
        Offset prev = -1;
    };
    std::array<Known, max_markers> known_;
    Cursor down_;        // between(): just before the first occurrence at or after the last range's lo
    Offset down_hi_ = -1;  // that lo
};

// The directory's hash of a record's name, keyed by a seed drawn for each
// run so that no file can be made to fill one hash with many different
// names; its low `bits` bits.
inline std::uint64_t name_hash(std::string_view s, std::uint64_t seed, unsigned bits) {
    auto mix = [](std::uint64_t h) {
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        h *= 0xc4ceb9fe1a85ec53ULL;
        return h ^ (h >> 33);
    };
    std::uint64_t h = seed ^ (s.size() * 0x9E3779B97F4A7C15ULL);
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        h = mix(h ^ w);
    }
    std::uint64_t w = 0;
    if (i < s.size()) std::memcpy(&w, s.data() + i, s.size() - i);
    h = mix(h ^ w ^ 0xA5);
    return bits >= 64 ? h : h & ((std::uint64_t{1} << bits) - 1);
}

// What the directory keeps of a record (fastdir.h), 16 bytes; made by the
// scan's helpers for the records of their chunks.
struct DirEntry {
    Offset offset = 0;           // just past "<Tag>" (a record), or where "</Tag>" was missing
    std::uint32_t name_len = 0;  // a record's name length; missing for the "</Tag> not found" message
    std::uint32_t bucket = 0;    // a record's place in the duplicate filter

    static constexpr std::uint32_t missing = UINT32_MAX;
    bool missing_end() const { return name_len == missing; }
};

// Beside each entry, what the duplicate sort needs of its name, made by the
// scan (which holds the name): its full hash and, when it is short, the name
// itself (with the bytes that follow it).
struct NameKey {
    std::uint64_t hash = 0;
    std::uint16_t len = 0;
    char head[14] = {};
};

// What the scan counts (the direction decides which counts the walk needs).
struct Counting {
    bool high = false;
    bool refs = false;
    std::array<bool, 256> unsafe{};  // the decoded values that make `unsafe` references
};

// What the scan finds in a block of 64 bytes, as bit masks: the candidates
// by their first byte, the bytes of value 128 or more, the references, and
// the references to look at one by one (see markindex.cpp).
struct BlockMasks {
    std::uint64_t cand, high, refs, maybe;
};
// What the masks look for.
struct Masking {
    std::uint8_t first[16] = {};  // the patterns' distinct first bytes
    std::size_t firsts = 0;
    bool high = false, refs = false;  // whether they are counted
    bool unsafe_high = false;         // a decoded byte of 128 or more may be unsafe
};
using BlockMasker = void (*)(const std::uint8_t* p, std::size_t blocks, const Masking& m, BlockMasks* out);

class MarkerScan {
public:
    // markers: the distinct marker strings, indexed in `index` by their place
    // here (at most MarkerIndex::max_markers, none empty).
    MarkerScan(Source& source, const FastLimits& limits, const std::vector<std::string>& markers,
               const Counting& counting, MarkerIndex& index);
    ~MarkerScan();
    MarkerScan(const MarkerScan&) = delete;
    MarkerScan& operator=(const MarkerScan&) = delete;

    // The directory's search for "<TEXT>" or "<Tag>": the start of the first
    // occurrence at or after `from`, or -1 when there is none (the scan has
    // then reached the end of the file, or failed or was stopped: failed()).
    // Successive calls never search below the occurrence last returned, and
    // the occurrences they skip are never asked for again, which is how the
    // directory searches.
    Offset find(Offset from, std::string_view pattern);
    // The n bytes from p on, for a p no more than a few bytes past the
    // occurrence last returned and n at most name_window.
    ByteSpan bytes(Offset p, std::size_t n) const;
    // The name after the "<Tag>" last returned (by name_length: -1 when
    // none ends in its window) and its name_hash with the seed given here
    // before the first find; found where the "<Tag>" is, by the thread that
    // scans it.
    struct Name {
        std::int64_t len = -1;
        std::uint64_t hash = 0;
    };
    void hash_names(std::uint64_t seed) { seed_ = seed; }
    Name name() const { return last_name_; }
    // Has the helpers also list the records of each chunk they scan whole,
    // as the directory lists them from the chunk's start (scan_records),
    // with entries of `bits`-bit buckets (of the name hash's high bits) and
    // keys: the directory takes them at once where its own listing meets
    // theirs (listed_after). Before the first find.
    void list_records(unsigned bits) {
        bucket_bits_ = bits;
        listing_ = true;
    }
    struct Listed {
        std::span<const DirEntry> entries;
        std::span<const NameKey> keys;  // (one for each entry)
        Offset next = 0;                // where the directory's listing goes on after them
    };
    // Where the directory, having listed a record or a missing "</Tag>",
    // goes on from p: the entries that follow in the chunk that find() looks
    // at, if a helper listed them after the same record; find() then goes
    // on after them. False where none are known.
    bool listed_after(Offset p, Listed& out);
    bool failed() const { return failed_; }
    // How many threads scan beside the one that reads (0: it scans alone).
    unsigned helpers() const;
    // The ways to make the blocks' masks that the processor has, the widest
    // (the one the scan takes) first; none where the scan goes byte by byte.
    static std::vector<BlockMasker> block_maskers();
    // Gives its buffers back once the directory has all it needs.
    void release();

private:
    struct Pattern {
        std::string text;
        unsigned dir = 0;     // 1 "<TEXT>", 2 "<Tag>" (bits)
        int marker = -1;      // its marker number, or -1
        unsigned char head[16] = {};  // its first 16 bytes, compared at once
        unsigned care = 0;            // which of them it has
        std::size_t len = 0;
        bool matches(const std::uint8_t* at) const;
    };
    // An occurrence of "<TEXT>" or "<Tag>": its place, which (dir bits),
    // and after a "<Tag>" its name's length (-1: none) and hash.
    struct Found {
        Offset pos;
        std::uint64_t hash;
        std::int32_t len;
        unsigned dir;
        Name name() const { return Name{len, hash}; }
    };
    Found found_at(const std::uint8_t* at, Offset pos, unsigned dir) const;
    // A chunk of the original read into memory, with the bytes after it that
    // the patterns and references beginning in it reach into, and what its
    // scan found (see markindex.cpp).
    struct Chunk;
    class Helpers;
    struct IndexOut;
    struct ChunkOut;
    // Where the scan of a chunk's stretches of data stands: a stretch, a
    // place in it, and the counts of what lies before that place.
    struct Resume {
        std::size_t range = 0;
        std::size_t at = 0;
        ByteCounts counts;
    };
    bool next_chunk();
    // Reads the chunk after the last one read into c; false at the end of
    // the file (read_all_) or on a failure (failed_). With helpers, the
    // reads are only passed through the fault gate here, in order, and
    // listed in c for fill() to make.
    bool read_chunk(Chunk& c);
    // Makes the reads that read_chunk listed in c; false (c's error set)
    // when one fails.
    bool fill(Chunk& c) const;
    // Scans the chunk's stretches from r on, into what `out` takes (the
    // index, or the chunk's own lists); r is left where it stopped: at the
    // end unless `out` ran out of room.
    template <typename Out>
    void scan(const Chunk& c, Resume& r, Out& out) const;
    // c's lists emptied and made room for (they then take what scan_apart()
    // finds without allocating).
    void ready(Chunk& c);
    // Scans c from its start into its own lists, as far as they take: on a
    // helper, or here where no helper has begun it (its index blocks are
    // then the same whoever scans it).
    void scan_apart(Chunk& c) const;
    // With listing_, the records of c as the directory lists them from its
    // start, where scan_apart() scanned all of it (see list_records).
    void list_apart(Chunk& c) const;
    // What scan_apart() found in c, into the index and list_, and the rest
    // of c scanned here.
    bool join(Chunk& c);
    void scan_here(Chunk& c, Resume r);

    Source& source_;
    MarkerIndex& index_;
    Counting counting_;
    std::vector<Pattern> patterns_;
    std::array<int, 256> slot_{};  // per first byte: its place in the tables, or -1
    std::vector<std::array<std::uint16_t, 256>> second_, third_;  // patterns by their second and third byte
    std::vector<std::uint16_t> short_;                             // patterns of one byte, by slot
    bool skip_holes_ = true;  // no pattern holds a NUL, so none lies in a hole or reaches into one
    Masking masking_;  // what the blocks' masks look for
    BlockMasker block_masks_ = nullptr;

    std::size_t chunk_;
    std::size_t ahead_;  // bytes held past the chunk, for the names and the patterns that straddle its end
    std::vector<std::unique_ptr<Chunk>> chunks_;  // a ring: the one being looked at, then those being scanned
    std::size_t current_ = 0;  // the chunk that find() looks at (its bytes are those of bytes())
    std::size_t in_flight_ = 0;  // read and handed to the helpers, after the current one
    Offset next_ = 0;        // where the next chunk begins
    ByteCounts counts_;      // of the bytes before the chunks not yet joined
    std::vector<Found> found_;
    // What find() looks at: found_, or the list of a chunk that a helper
    // scanned whole (read where it lies); list_[taken_...] not yet looked at.
    const std::vector<Found>* list_ = &found_;
    std::size_t taken_ = 0;
    std::uint64_t seed_ = 0;
    unsigned bucket_bits_ = 1;
    bool listing_ = false;
    Name last_name_;
    bool started_ = false;   // a chunk has been looked at
    bool read_all_ = false;  // every chunk of the file read
    bool at_end_ = false;
    bool failed_ = false;
    std::unique_ptr<Helpers> helpers_;  // (the last member: they stop before the chunks go)
};

}  // namespace quelmix
