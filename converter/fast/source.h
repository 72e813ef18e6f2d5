// The original bytes of a run (the input's backup, which nothing writes while
// the run lasts; or the input itself while the backup is still copied from
// it), read through a few cached blocks, and the byte search that
// the fast pass runs over spans of bytes: of the original, or of the file as
// it reads with the pending edits applied.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <span>
#include <string_view>

#include "fast/bytesearch.h"
#include "state/run_state.h"

namespace quelmix {

using ByteSpan = std::span<const std::byte>;

class Source {
public:
    // behind: the copy that is still making the file (the backup, copied on
    // its own thread while the pass scans it), or null. The bytes, holes and
    // stretches handed out are those of the complete file all the same:
    // each read and each question to the file system waits until the copy
    // holds what it asks about. Once it is complete, copied() is asked at
    // once (the checks of the copy); false fails the source. Where the copy
    // ends without the bytes asked for, the source fails too (failed()),
    // without a failure of the run's own: the copy's end (safety/backup.h:
    // backup_copied) says what ended the run.
    //
    // ahead: the file the copy is made from (the input, which is watched and
    // must not change until the copy is checked). While the copy is behind,
    // the source reads it instead, and waits for nothing: its bytes are the
    // copy's once the copy's checks pass, and a run whose checks fail ends
    // before anything it decided lasts (see Walk::scan_read).
    Source(const platform::File& file, Offset length, const platform::CopyBehind* behind = nullptr,
           std::function<bool()> copied = {}, const platform::File* ahead = nullptr)
        : file_(file), length_(length), behind_(behind), copied_(std::move(copied)),
          ahead_(behind != nullptr ? ahead : nullptr) {}

    Offset length() const { return length_; }
    const platform::File& file() const { return file_; }
    // The file that the source reads now: ahead while the copy is behind.
    const platform::File& reading() const { return ahead_ != nullptr ? *ahead_ : file_; }
    // The bytes from p up to the end of p's block, or of the stretch of data
    // or hole that holds p if it ends first; empty at or past the end of the
    // file, and when the read failed (then failed() is true).
    ByteSpan at(Offset p) {
        if (last_ != nullptr && p >= last_lo_ && p < last_hi_) {
            auto k = static_cast<std::size_t>(p - last_->start);
            return ByteSpan(last_->data).subspan(k, static_cast<std::size_t>(last_hi_ - p));
        }
        return fetch(p);
    }
    // Exactly out.size() bytes from p; false when they cannot be read.
    bool read(Offset p, std::span<std::byte> out);
    bool failed() const { return failed_; }
    // Holes of a sparse original read as zeros without a read: at() hands
    // out shared zero bytes for them.
    // The stretch of the original that holds p (0 <= p < length): whether it
    // is a hole, and where it ends. Asks the file system only when p lies
    // outside the stretches last found.
    struct Stretch {
        bool hole;
        Offset end;
    };
    Stretch stretch(Offset p);
    // The copy behind has ended (complete and checked, or not): nothing is
    // waited for any more, and what was learnt of the file while it was
    // made is asked again.
    void end_of_copy();

    static constexpr std::size_t block_size = std::size_t{1} << 16;

private:
    struct Block {
        Offset start = -1;
        std::size_t size = 0;
        std::uint64_t used = 0;
        Bytes data;
    };
    ByteSpan fetch(Offset p);
    // Waits until the copy behind holds the first `end` bytes (or has
    // ended); how many it holds (length_ once it is complete, after which
    // nothing waits). Short of end: the copy ended early, and the source
    // fails.
    Offset copied_to(Offset end);

    const platform::File& file_;
    Offset length_;
    std::array<Block, 8> blocks_;
    Block* last_ = nullptr;
    Offset last_lo_ = 0, last_hi_ = 0;  // the data of last_ that at() hands out
    std::uint64_t tick_ = 0;
    bool failed_ = false;
    Offset data_lo_ = 0, data_hi_ = 0;  // a stretch known to hold data
    Offset hole_lo_ = 0, hole_hi_ = 0;  // a hole known as such
    const platform::CopyBehind* behind_;
    std::function<bool()> copied_;
    const platform::File* ahead_;  // read instead of the copy while it is behind (null: wait for it)
    bool copy_failed_ = false;  // the copy behind ended without the bytes, or its checks failed
};

// Copies exactly out.size() bytes from p of what span_at(p) hands out piece
// by piece (see find_first); false when a piece cannot be had.
template <typename SpanAt>
bool read_pieces(SpanAt&& span_at, Offset p, std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ByteSpan s = span_at(p + static_cast<Offset>(done));
        if (s.empty()) return false;
        const std::size_t n = std::min(s.size(), out.size() - done);
        std::memcpy(out.data() + done, s.data(), n);
        done += n;
    }
    return true;
}

// The first occurrence of `pattern` in `hay`, or -1.
inline std::int64_t find_bytes(ByteSpan hay, std::string_view pattern) {
    const std::byte* hit = search_bytes(hay.data(), hay.size(), pattern);
    return hit ? hit - hay.data() : -1;
}

// The first start position in [from, limit) of `pattern` in a sequence of
// `end` bytes that span_at(p) hands out piece by piece (each call: the bytes
// from p on, at least one unless p is the end or a read failed). -1 when there
// is none. An occurrence that straddles pieces is looked for only where a
// piece ends in a beginning of the pattern.
template <typename SpanAt>
Offset find_first(SpanAt&& span_at, Offset from, Offset limit, Offset end, std::string_view pattern) {
    const auto len = static_cast<Offset>(pattern.size());
    if (len == 0) return -1;
    limit = std::min(limit, end - len + 1);
    for (Offset p = from; p < limit;) {
        ByteSpan s = span_at(p);
        if (s.empty()) return -1;
        const auto n = static_cast<Offset>(s.size());
        // Starts whose whole pattern lies in this piece.
        if (n >= len) {
            Offset last = std::min(p + n - len, limit - 1);  // the last such start that counts
            const std::int64_t i = find_bytes(s.first(static_cast<std::size_t>(last - p + len)), pattern);
            if (i >= 0) return p + i;
        }
        // Starts that run past the piece: only where the piece ends in a
        // beginning of the pattern do the next bytes need looking at.
        Offset q = std::max(p, p + n - len + 1);
        if (q >= limit) return -1;
        const Offset stop = std::min(p + n, limit);  // the straddling starts that count
        Offset next = p + n;                         // where the next piece begins
        for (; q < stop; ++q) {
            const void* hit = std::memchr(s.data() + (q - p), pattern[0], static_cast<std::size_t>(stop - q));
            if (hit == nullptr) break;
            q = p + (static_cast<const std::byte*>(hit) - s.data());
            const auto have = static_cast<std::size_t>(p + n - q);
            if (std::memcmp(s.data() + (q - p), pattern.data(), have) != 0) continue;
            // The rest of the pattern must follow in the next pieces.
            std::size_t got = have;
            while (got < pattern.size()) {
                ByteSpan t = span_at(q + static_cast<Offset>(got));
                if (t.empty()) break;
                const std::size_t k = std::min(t.size(), pattern.size() - got);
                if (std::memcmp(t.data(), pattern.data() + got, k) != 0) break;
                got += k;
            }
            if (got == pattern.size()) return q;
            s = span_at(p);  // the piece again: the reads ahead may have replaced it
            if (s.empty()) return -1;
            if (s.size() != static_cast<std::size_t>(n)) {
                // The same bytes, cut into pieces of another size (a hole of
                // the original reads as a block read from disk or as shared
                // zeros, as the block cache has it): every start up to q has
                // been tested, so the search goes on from q + 1.
                next = q + 1;
                break;
            }
        }
        p = next;
    }
    return -1;
}

}  // namespace quelmix
