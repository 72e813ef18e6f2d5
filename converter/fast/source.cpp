// The block cache over the original bytes: eight blocks of 64 KiB, the least
// recently used one replaced first.
#include "fast/source.h"

namespace quelmix {

namespace {
const std::array<std::byte, Source::block_size> zero_block{};
}  // namespace

ByteSpan Source::fetch(Offset p) {
    if (p < 0 || p >= length_ || failed_) return {};
    const Offset start = p - p % static_cast<Offset>(block_size);
    // (Behind the copy, its whole block first: what the stretch finds
    // stays true while the block is read.)
    if (behind_ != nullptr && ahead_ == nullptr) {
        const Offset block_end = std::min(length_, start + static_cast<Offset>(block_size));
        if (copied_to(block_end) < block_end) return {};
    }
    const bool hole = stretch(p).hole;
    if (failed_) return {};
    if (hole) {
        auto n = static_cast<std::size_t>(std::min(hole_hi_, start + static_cast<Offset>(block_size)) - p);
        last_ = nullptr;
        return ByteSpan(zero_block.data(), n);
    }
    Block* victim = &blocks_[0];
    for (Block& b : blocks_) {
        if (b.start == start) {
            victim = &b;
            break;
        }
        if (b.used < victim->used) victim = &b;
    }
    if (victim->start != start) {
        if (victim->data.empty()) victim->data.resize(block_size);
        auto want = static_cast<std::size_t>(std::min<Offset>(static_cast<Offset>(block_size), length_ - start));
        std::int64_t n = platform::read_at(reading(), start, {victim->data.data(), want});
        if (n != static_cast<std::int64_t>(want)) {
            // The backup is shorter than it was, or unreadable: the run stops.
            failed_ = true;
            run.note_failure(n < 0 ? platform::last_error() : EIO);
            victim->start = -1;
            last_ = nullptr;
            return {};
        }
        victim->start = start;
        victim->size = want;
    }
    victim->used = ++tick_;
    // Only the stretch of data: the zeros of a hole that begins inside the
    // block are handed out as a hole, which the final write keeps one.
    last_ = victim;
    last_lo_ = std::max(start, data_lo_);
    last_hi_ = std::min(start + static_cast<Offset>(victim->size), data_hi_);
    return ByteSpan(victim->data).subspan(static_cast<std::size_t>(p - start), static_cast<std::size_t>(last_hi_ - p));
}

Source::Stretch Source::stretch(Offset p) {
    // (Once the copy behind failed, nothing is asked of the file any more.)
    if (copy_failed_) return {true, length_};
    if (p >= data_lo_ && p < data_hi_) return {false, data_hi_};
    if (p < hole_lo_ || p >= hole_hi_) {
        // Behind the copy only what it holds is asked about: its data and
        // holes are final there, while past it the file is still short. (A
        // hole below it ends below it, at data copied; a stretch of data is
        // cut where it is, and asked about again further on.)
        Offset known = length_;
        const bool waits = behind_ != nullptr && ahead_ == nullptr;
        if (waits) {
            known = copied_to(std::min(length_, p + static_cast<Offset>(block_size)));
            if (copy_failed_) return {true, length_};
        }
        const platform::File& f = reading();
        const Offset data = std::min(platform::next_data(f, p), known);
        if (data <= p) {
            // Where the stretch begins, once no copy grows the file: from the
            // end of the hole known below p, or from the start, so that the
            // searches that go down the file (the walk's, the caches emptied
            // at the copy's end) find it known.
            Offset lo = p;
            if (!waits) {
                const Offset from = hole_hi_ <= p ? hole_hi_ : 0;
                if (from < p) {
                    const Offset d = platform::next_data(f, from);
                    if (d >= from && d <= p && platform::next_hole(f, d) > p) lo = d;
                }
            }
            data_lo_ = lo;
            data_hi_ = std::max(p + 1, std::min(platform::next_hole(f, p), known));
            return {false, data_hi_};
        }
        hole_lo_ = p;
        hole_hi_ = data;
    }
    return {true, hole_hi_};
}

Offset Source::copied_to(Offset end) {
    const Offset got = behind_->wait_for(end);
    if (got >= length_) {
        end_of_copy();
        if (copied_ && !copied_()) {
            failed_ = copy_failed_ = true;  // (the copy's checks failed: the file may be gone)
            return 0;
        }
        return length_;
    }
    if (got < end) {
        failed_ = copy_failed_ = true;  // the copy ended early: its end says why
        behind_ = nullptr;
    }
    return got;
}

void Source::end_of_copy() {
    if (behind_ == nullptr) return;
    behind_ = nullptr;
    ahead_ = nullptr;
    data_lo_ = data_hi_ = hole_lo_ = hole_hi_ = 0;
}

bool Source::read(Offset p, std::span<std::byte> out) {
    // A long stretch of data goes straight to out: through the blocks it
    // would be read in pieces and copied twice.
    const auto n = static_cast<Offset>(out.size());
    if (out.size() >= block_size && !failed_ && p >= 0 && p + n <= length_) {
        const Stretch st = stretch(p);
        if (!st.hole && st.end >= p + n) {
            const std::int64_t got = platform::read_at(reading(), p, out);
            if (got == n) return true;
            failed_ = true;  // (as in fetch)
            run.note_failure(got < 0 ? platform::last_error() : EIO);
            return false;
        }
    }
    return read_pieces([this](Offset q) { return at(q); }, p, out);
}

}  // namespace quelmix
