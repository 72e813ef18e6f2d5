// The pending edits of the fast pass, in bounded memory. An edit says that the
// original bytes [orig_off, orig_off + orig_len) read, in the file as the
// pass sees it, as cur_len other bytes. Edits never overlap and are kept in
// order of their original offsets; the current offset of an edit is its
// original offset plus the sum of the length changes (deltas) of the edits
// below it.
//
// Invariant behind every current offset: edits are kept highest first, in
// blocks that are also kept highest first, and each edit and each block holds
// the sum of the deltas of what lies above it (within its block, and of the
// blocks above). The walk adds its edits near the start of the file, that is
// at the end of the last block, so these sums hardly ever change and the shift
// below any edit is the total minus two stored sums. Blocks beyond a few are
// kept in the scratch file and read back when needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "fast/scratch.h"
#include "state/run_state.h"

namespace quelmix {

struct Edit {
    Offset orig_off = 0;
    std::int64_t orig_len = 0;  // at least 1
    std::int64_t cur_len = 0;   // at least 1
    // Where the edit's content lies in the content store; -1 when the content
    // is the original bytes converted once in the run's direction.
    std::int64_t stored = -1;
    std::uint64_t id = 0;    // names its current content in caches: new on every change
    std::int64_t above = 0;  // kept by EditList: the deltas of the edits above it in its block

    Offset orig_end() const { return orig_off + orig_len; }
    std::int64_t delta() const { return cur_len - orig_len; }
};

class EditList {
public:
    static constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();

    // An edit's place (its block and its index there, both counted highest
    // first) and the shift below it: the sum of the deltas of the edits below.
    // block == npos: above the highest edit, and the shift is the total.
    struct Pos {
        std::size_t block = npos;
        std::size_t index = 0;
        std::int64_t shift = 0;
        bool at_end() const { return block == npos; }
    };

    EditList(std::size_t per_block, std::size_t resident_blocks);

    std::int64_t total_delta() const { return total_; }
    bool empty() const { return blocks_.empty(); }
    bool failed() const { return failed_; }

    // The lowest edit whose current end lies after p.
    Pos locate(Offset p);
    // The lowest edit whose original end lies after the original offset p.
    Pos locate_original(Offset p);
    // The lowest edit (at the end when there is none): replace(lowest(), 0,
    // e) adds e below every edit.
    Pos lowest() const {
        return blocks_.empty() ? Pos{npos, 0, total_} : Pos{blocks_.size() - 1, blocks_.back().count - 1, 0};
    }
    // replace(lowest(), 0, e), sooner: e lies below every edit.
    bool push_low(const Edit& e);
    // The edit at q; nullptr when its block cannot be read back.
    const Edit* get(const Pos& q);
    // The edit just above q's.
    Pos next(const Pos& q);

    // Replaces `count` edits, from q's upward, by e; with count 0, inserts e
    // just below q's edit (at the top when q is at the end). False on failure.
    bool replace(const Pos& q, std::size_t count, Edit e);

    // f(const Edit&) for every edit from the lowest to the highest; false as
    // soon as f returns false or a block cannot be read back.
    template <typename F>
    bool for_each(F&& f) {
        for (std::size_t b = blocks_.size(); b-- > 0;) {
            if (!resident(b)) return false;
            const std::vector<Edit>& edits = blocks_[b].edits;
            for (std::size_t i = edits.size(); i-- > 0;)
                if (!f(edits[i])) return false;
        }
        return true;
    }

    // f(Edit&) for every edit, lowest first, to change what only it holds
    // (its stored content's offset); never its offsets or lengths.
    template <typename F>
    bool for_each_stored(F&& f) {
        for (std::size_t b = blocks_.size(); b-- > 0;) {
            if (!resident(b)) return false;
            bool changed = false;
            for (Edit& e : blocks_[b].edits)
                if (e.stored >= 0) {
                    if (!f(e)) return false;
                    changed = true;
                }
            if (changed) blocks_[b].dirty = true;
        }
        return true;
    }

private:
    struct Block {
        std::int64_t delta_sum = 0;  // the deltas of its edits
        std::int64_t above = 0;      // the deltas of the blocks above it
        Offset top_end = 0;          // original end of its highest edit
        std::size_t count = 0;
        Offset region = -1;          // its place in the scratch file, once written
        std::size_t packed = 0;      // the bytes written there
        bool dirty = true;           // resident and changed since written
        std::uint64_t used = 0;
        std::vector<Edit> edits;     // highest first; empty while not resident
        bool in_memory = true;
    };

    Offset max_cur_end(std::size_t b) const { return blocks_[b].top_end + total_ - blocks_[b].above; }
    Offset cur_end(std::size_t b, const Edit& e) const { return e.orig_end() + total_ - blocks_[b].above - e.above; }
    std::int64_t shift(std::size_t b, const Edit& e) const { return total_ - blocks_[b].above - e.above - e.delta(); }

    template <bool Original>
    Pos find(Offset p);
    // A block's edits packed into packed_ (their count of bytes), and back.
    static constexpr std::size_t max_packed = 50;
    std::size_t pack(const std::vector<Edit>& edits);
    static bool unpack(std::span<const std::byte> bytes, std::vector<Edit>& edits);
    bool resident(std::size_t b);
    void touch(std::size_t b);
    bool evict_one(std::size_t keep);
    // Recomputes the sums of block b from index `from` on, and its totals.
    void rebuild_block(std::size_t b, std::size_t from);
    void rebuild_aboves(std::size_t from);
    bool split(std::size_t b);

    ScratchFile scratch_;
    std::size_t per_block_;
    std::size_t resident_limit_;
    std::vector<Block> blocks_;  // highest first
    std::int64_t total_ = 0;
    std::size_t resident_count_ = 0;
    std::uint64_t tick_ = 0;
    Offset next_region_ = 0;
    std::vector<Offset> free_regions_;
    Bytes packed_;
    std::size_t pinned_ = npos;  // a block that must stay in memory meanwhile
    bool failed_ = false;
};

}  // namespace quelmix
