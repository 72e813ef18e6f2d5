// The fast pass's tag directory, in bounded memory: the same records and the
// same messages as get_dir, but each record is 16 bytes (its offset and the
// length of its name, which is read again from the original when needed),
// kept in blocks that go to the scratch file as they fill. Duplicate names
// are found in two steps: a filter of two bits per bucket of name hashes
// finds the buckets that more than one record falls in; only the records of
// those buckets are sorted by name hash and record number (in the scratch
// file when they are many), and the names of equal hashes are compared. The
// hashes (and short names) are kept beside the entries, so that the sort
// reads the original only for the long names of equal hashes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "fast/extsort.h"
#include "fast/markindex.h"
#include "fast/scratch.h"
#include "fast/source.h"

namespace quelmix {

// Fixed-size items in order, in blocks that go to the scratch file as they
// fill, read back by number a block at a time.
template <typename T>
class SpilledArray {
public:
    explicit SpilledArray(std::size_t per_block) : per_(std::max<std::size_t>(per_block, 1)) {}
    // Items that the block being filled has room for.
    std::size_t room() const { return per_ - filling_.size(); }
    // Several at once, no more than room(): the same blocks as one by one.
    bool push_all(std::span<const T> xs) {
        filling_.insert(filling_.end(), xs.begin(), xs.end());
        count_ += xs.size();
        return filling_.size() < per_ || spill();
    }
    bool push(const T& x) {
        filling_.push_back(x);
        ++count_;
        return filling_.size() < per_ || spill();
    }
    bool get(std::uint64_t i, T& out) {
        const std::uint64_t block = i / per_;
        if (block == written_) {
            out = filling_[i % per_];
            return true;
        }
        if (block != cache_block_) {
            cache_.resize(per_);
            auto bytes = std::span(reinterpret_cast<std::byte*>(cache_.data()), per_ * sizeof(T));
            if (!file_.read(static_cast<Offset>(block * per_ * sizeof(T)), bytes)) return false;
            cache_block_ = block;
        }
        out = cache_[i % per_];
        return true;
    }
    std::uint64_t size() const { return count_; }

private:
    // The full block to the scratch file.
    bool spill() {
        auto bytes = std::span(reinterpret_cast<const std::byte*>(filling_.data()), filling_.size() * sizeof(T));
        if (!file_.write(static_cast<Offset>(written_ * per_ * sizeof(T)), bytes)) return false;
        ++written_;
        filling_.clear();
        return true;
    }

    std::size_t per_;
    ScratchFile file_;
    std::vector<T> filling_, cache_;
    std::uint64_t cache_block_ = UINT64_MAX, count_ = 0, written_ = 0;
};

class Directory {
public:
    Directory(Source& source, const FastLimits& limits) : source_(source), limits_(limits) {}

    // Scans the original through `scan` (which indexes the markers on the
    // way) and logs the directory's messages in scan order. False on a
    // failure or a stop request. scanned, where given, is asked once the
    // scan has read all it reads (also when it failed or was stopped), before
    // anything is logged: false ends the build there.
    bool build(MarkerScan& scan, const std::function<bool()>& scanned = {});

    std::uint64_t size() const { return entries_.size(); }
    std::uint64_t records() const { return records_; }
    // Entry i (0 = the first in the file); false when it cannot be read back.
    bool entry(std::uint64_t i, DirEntry& out);
    // A record's name, read from the original.
    bool name(const DirEntry& e, std::string& out);
    // With log_lines=summary, at the end of the pass: one line for each name
    // that several records carry, in the order of their first records (kept
    // since build(), sorted in the scratch file when they are many).
    bool log_duplicate_names();

private:
    bool append(const DirEntry& e);
    bool log_messages();

    Source& source_;
    const FastLimits& limits_;
    SpilledArray<DirEntry> entries_{limits_.dir_entries_per_block};
    std::uint64_t records_ = 0;
    std::uint64_t seed_ = 0;
    // Beside each entry, its NameKey: the records of shared buckets are then
    // sorted without reading the original again.
    SpilledArray<NameKey> keys_{limits_.dir_entries_per_block};
    // A name that several records carry: its first two records and how many.
    struct Shared {
        Offset first = 0, second = 0;
        std::uint64_t records = 0, len = 0;
        bool operator<(const Shared& o) const { return first < o.first; }
    };
    RunSorter<Shared> shared_{limits_.sort_items / 16};
};

}  // namespace quelmix
