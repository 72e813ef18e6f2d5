// The edit list's blocks: locating an edit by current offset (a binary search
// over the blocks, then within one), replacing a run of edits by one, and
// moving blocks between memory and the scratch file.
#include "fast/edits.h"

#include <algorithm>

namespace quelmix {

EditList::EditList(std::size_t per_block, std::size_t resident_blocks)
    : per_block_(std::max<std::size_t>(per_block, 2)), resident_limit_(std::max<std::size_t>(resident_blocks, 2)) {}

void EditList::touch(std::size_t b) { blocks_[b].used = ++tick_; }

namespace {

void put_varint(std::byte*& o, std::uint64_t v) {
    while (v >= 0x80) {
        *o++ = static_cast<std::byte>(v | 0x80);
        v >>= 7;
    }
    *o++ = static_cast<std::byte>(v);
}

bool get_varint(const std::byte*& p, const std::byte* end, std::uint64_t& v) {
    v = 0;
    for (unsigned shift = 0; p < end && shift < 64; shift += 7) {
        const auto b = static_cast<std::uint8_t>(*p++);
        v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        if (b < 0x80) return true;
    }
    return false;
}

std::uint64_t zigzag(std::int64_t v) { return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63); }
std::int64_t unzigzag(std::uint64_t v) { return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1); }

}  // namespace

// A block in the scratch file: each edit as a few varints, against the one
// above it (its sums are computed again when it is read back).
std::size_t EditList::pack(const std::vector<Edit>& edits) {
    packed_.resize(edits.size() * max_packed);
    std::byte* o = packed_.data();
    const Edit* prev = nullptr;
    for (const Edit& e : edits) {
        put_varint(o, prev == nullptr ? static_cast<std::uint64_t>(e.orig_off) : static_cast<std::uint64_t>(prev->orig_off - e.orig_off));
        put_varint(o, static_cast<std::uint64_t>(e.orig_len));
        put_varint(o, static_cast<std::uint64_t>(e.cur_len));
        put_varint(o, static_cast<std::uint64_t>(e.stored + 1));
        put_varint(o, zigzag(static_cast<std::int64_t>(e.id - (prev == nullptr ? 0 : prev->id))));
        prev = &e;
    }
    return static_cast<std::size_t>(o - packed_.data());
}

bool EditList::unpack(std::span<const std::byte> bytes, std::vector<Edit>& edits) {
    const std::byte* p = bytes.data();
    const std::byte* end = p + bytes.size();
    Edit* prev = nullptr;
    std::int64_t above = 0;
    for (Edit& e : edits) {
        std::uint64_t off, olen, clen, stored, id;
        if (!get_varint(p, end, off) || !get_varint(p, end, olen) || !get_varint(p, end, clen) || !get_varint(p, end, stored) || !get_varint(p, end, id))
            return false;
        e.orig_off = prev == nullptr ? static_cast<Offset>(off) : prev->orig_off - static_cast<Offset>(off);
        e.orig_len = static_cast<std::int64_t>(olen);
        e.cur_len = static_cast<std::int64_t>(clen);
        e.stored = static_cast<std::int64_t>(stored) - 1;
        e.id = (prev == nullptr ? 0 : prev->id) + static_cast<std::uint64_t>(unzigzag(id));
        e.above = above;
        above += e.delta();
        prev = &e;
    }
    return p == end;
}

bool EditList::evict_one(std::size_t keep) {
    // The least recently used block in memory, never the lowest (where the
    // walk adds its edits) nor the one about to be used.
    std::size_t victim = npos;
    for (std::size_t b = 0; b + 1 < blocks_.size(); ++b) {
        if (b == keep || b == pinned_ || !blocks_[b].in_memory) continue;
        if (victim == npos || blocks_[b].used < blocks_[victim].used) victim = b;
    }
    if (victim == npos) return true;
    Block& v = blocks_[victim];
    if (v.dirty || v.region < 0) {
        if (v.region < 0) {
            if (!free_regions_.empty()) {
                v.region = free_regions_.back();
                free_regions_.pop_back();
            } else {
                v.region = next_region_;
                next_region_ += static_cast<Offset>((per_block_ + 1) * max_packed);
            }
        }
        v.packed = pack(v.edits);
        if (!scratch_.write(v.region, std::span(packed_).first(v.packed))) {
            failed_ = true;
            return false;
        }
    }
    std::vector<Edit>().swap(v.edits);
    v.in_memory = false;
    v.dirty = false;
    --resident_count_;
    return true;
}

bool EditList::resident(std::size_t b) {
    if (failed_) return false;
    Block& k = blocks_[b];
    touch(b);
    if (k.in_memory) return true;
    k.edits.resize(k.count);
    packed_.resize(k.packed);
    if (!scratch_.read(k.region, packed_) || !unpack(packed_, k.edits)) {
        failed_ = true;
        run.note_failure(EIO);
        return false;
    }
    k.in_memory = true;
    k.dirty = false;
    ++resident_count_;
    while (resident_count_ > resident_limit_) {
        std::size_t before = resident_count_;
        if (!evict_one(b)) return false;
        if (resident_count_ == before) break;  // nothing else can go
    }
    return true;
}

template <bool Original>
EditList::Pos EditList::find(Offset p) {
    auto block_end = [&](std::size_t b) { return Original ? blocks_[b].top_end : max_cur_end(b); };
    // Blocks whose highest edit ends after p come first; the answer lies in
    // the last of them (the lowest such block). The walk asks about offsets
    // near the start of the file, so the search gallops from the lowest
    // block, and then from the lowest edit of the block.
    const std::size_t nb = blocks_.size();
    std::size_t lo = 0, hi = nb;  // the first block that fails lies in [lo, hi]
    for (std::size_t step = 1; hi > 0; step *= 2) {
        const std::size_t probe = hi > step ? hi - step : 0;
        if (block_end(probe) > p) {
            lo = probe + 1;
            break;
        }
        hi = probe;
        if (probe == 0) break;
    }
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (block_end(mid) > p)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0) return Pos{npos, 0, total_};
    const std::size_t b = lo - 1;
    if (!resident(b)) return Pos{npos, 0, total_};
    const std::vector<Edit>& edits = blocks_[b].edits;
    auto end = [&](const Edit& e) { return Original ? e.orig_end() : cur_end(b, e); };
    // Within it, the lowest edit (the largest index) that still ends after
    // p; edits[0] does.
    std::size_t a = 1, z = edits.size();  // the first index that fails lies in [a, z]
    for (std::size_t step = 1; z > a; step *= 2) {
        const std::size_t probe = z - a > step ? z - step : a;
        if (end(edits[probe]) > p) {
            a = probe + 1;
            break;
        }
        z = probe;
    }
    while (a < z) {
        const std::size_t mid = (a + z) / 2;
        if (end(edits[mid]) > p)
            a = mid + 1;
        else
            z = mid;
    }
    const std::size_t i = a - 1;
    return Pos{b, i, shift(b, edits[i])};
}

EditList::Pos EditList::locate(Offset p) { return find<false>(p); }

bool EditList::push_low(const Edit& e) {
    if (blocks_.empty() || !blocks_.back().in_memory || blocks_.back().count >= per_block_)
        return replace(lowest(), 0, e);
    // The lowest block's sum above it stays, and the edit's own is the sum
    // of all in its block.
    Block& k = blocks_.back();
    Edit& added = k.edits.emplace_back(e);
    added.above = k.delta_sum;
    k.delta_sum += e.delta();
    k.count = k.edits.size();
    k.dirty = true;
    total_ += e.delta();
    return !failed_;
}

EditList::Pos EditList::locate_original(Offset p) { return find<true>(p); }

const Edit* EditList::get(const Pos& q) {
    if (q.at_end() || q.block >= blocks_.size() || !resident(q.block)) return nullptr;
    return &blocks_[q.block].edits[q.index];
}

EditList::Pos EditList::next(const Pos& q) {
    const Edit* e = get(q);
    if (e == nullptr) return Pos{npos, 0, total_};
    const std::int64_t s = q.shift + e->delta();
    if (q.index > 0) return Pos{q.block, q.index - 1, s};
    if (q.block == 0) return Pos{npos, 0, total_};
    return Pos{q.block - 1, blocks_[q.block - 1].count - 1, s};
}

void EditList::rebuild_block(std::size_t b, std::size_t from) {
    Block& k = blocks_[b];
    std::vector<Edit>& edits = k.edits;
    std::int64_t sum = from == 0 ? 0 : edits[from - 1].above + edits[from - 1].delta();
    for (std::size_t i = from; i < edits.size(); ++i) {
        edits[i].above = sum;
        sum += edits[i].delta();
    }
    k.delta_sum = sum;
    k.count = edits.size();
    if (!edits.empty()) k.top_end = edits.front().orig_end();
    k.dirty = true;
}

void EditList::rebuild_aboves(std::size_t from) {
    std::int64_t sum = from == 0 ? 0 : blocks_[from - 1].above + blocks_[from - 1].delta_sum;
    for (std::size_t b = from; b < blocks_.size(); ++b) {
        blocks_[b].above = sum;
        sum += blocks_[b].delta_sum;
    }
    total_ = sum;
}

bool EditList::split(std::size_t b) {
    // The lower half moves into a new block just below.
    Block lower;
    {
        std::vector<Edit>& edits = blocks_[b].edits;
        const std::size_t half = edits.size() / 2;
        lower.edits.assign(edits.begin() + static_cast<std::ptrdiff_t>(half), edits.end());
        edits.resize(half);
    }
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b) + 1, std::move(lower));
    ++resident_count_;
    rebuild_block(b, 0);
    rebuild_block(b + 1, 0);
    touch(b + 1);
    rebuild_aboves(b);
    while (resident_count_ > resident_limit_) {
        std::size_t before = resident_count_;
        if (!evict_one(b + 1)) return false;
        if (resident_count_ == before) break;
    }
    return true;
}

bool EditList::replace(const Pos& q, std::size_t count, Edit e) {
    if (failed_) return false;
    if (blocks_.empty()) {  // the first edit
        blocks_.emplace_back();
        ++resident_count_;
        blocks_[0].edits.push_back(e);
        rebuild_block(0, 0);
        rebuild_aboves(0);
        touch(0);
        return true;
    }
    std::size_t b = 0, at = 0;   // e goes into block b at index `at`
    std::size_t changed_from = 0;  // the first block whose delta sum changes
    if (q.at_end()) {
        if (!resident(0)) return false;  // at the top of the highest block
    } else {
        b = changed_from = q.block;
        if (!resident(b)) return false;
        // The covered edits: in block b the indices up from q's, then the
        // lowest ones of the blocks above. Block b stays in memory meanwhile.
        const std::size_t first = q.index + 1;
        const std::size_t take = std::min(count, first);
        {
            std::vector<Edit>& edits = blocks_[b].edits;
            edits.erase(edits.begin() + static_cast<std::ptrdiff_t>(first - take),
                        edits.begin() + static_cast<std::ptrdiff_t>(first));
        }
        at = first - take;
        pinned_ = b;
        for (std::size_t left = count - take, c = b; left > 0 && c-- > 0;) {
            if (!resident(c)) {
                pinned_ = npos;
                return false;
            }
            std::vector<Edit>& up = blocks_[c].edits;
            const std::size_t n = std::min(left, up.size());
            up.erase(up.end() - static_cast<std::ptrdiff_t>(n), up.end());
            left -= n;
            rebuild_block(c, up.size());
            changed_from = c;
        }
        pinned_ = npos;
        for (std::size_t c = b; c-- > changed_from;) {  // blocks emptied above b go
            if (blocks_[c].count != 0) continue;
            if (blocks_[c].region >= 0) free_regions_.push_back(blocks_[c].region);
            if (blocks_[c].in_memory) --resident_count_;
            blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(c));
            --b;
        }
        changed_from = std::min(changed_from, b);
    }
    std::vector<Edit>& edits = blocks_[b].edits;
    if (edits.size() >= per_block_ && b + 1 == blocks_.size() && at == edits.size()) {
        // The lowest block is full: the edit opens a new one below it.
        blocks_.emplace_back();
        ++resident_count_;
        b = blocks_.size() - 1;
        // (Its room at once: the walk fills it an edit at a time.)
        blocks_[b].edits.reserve(per_block_);
        blocks_[b].edits.push_back(e);
        rebuild_block(b, 0);
        rebuild_aboves(std::min(changed_from, b));
        touch(b);
        while (resident_count_ > resident_limit_) {
            const std::size_t before = resident_count_;
            if (!evict_one(b)) return false;
            if (resident_count_ == before) break;
        }
        return true;
    }
    edits.insert(edits.begin() + static_cast<std::ptrdiff_t>(at), e);
    rebuild_block(b, at);
    rebuild_aboves(changed_from);
    if (blocks_[b].count > per_block_) return split(b);
    return true;
}

}  // namespace quelmix
