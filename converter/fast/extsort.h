// Sorting more items than memory holds: items are gathered in memory, and
// each full batch is sorted and written to the scratch file as a run; the
// runs are then merged. With few items nothing is written at all.
#pragma once

#include <algorithm>
#include <functional>
#include <queue>
#include <vector>

#include "fast/scratch.h"

namespace quelmix {

// T: trivially copyable, ordered by operator<.
template <typename T>
class RunSorter {
public:
    explicit RunSorter(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 16)) {}

    bool push(const T& item) {
        // Past a few items, the whole batch at once: growing by doubling
        // would hold the old and the new buffer for a moment.
        if (buf_.size() == buf_.capacity() && buf_.size() >= 4096) buf_.reserve(capacity_);
        buf_.push_back(item);
        return buf_.size() < capacity_ || spill();
    }

    // f(const T&) for every item in order; false on a failure.
    template <typename F>
    bool drain(F&& f) {
        if (runs_.empty()) {
            std::sort(buf_.begin(), buf_.end());
            for (const T& x : buf_) f(x);
            std::vector<T>().swap(buf_);
            return true;
        }
        if (!buf_.empty() && !spill()) return false;
        std::vector<T>().swap(buf_);
        // Each run is read back through a share of the same memory.
        const std::size_t share = std::max<std::size_t>(64, capacity_ / runs_.size());
        std::vector<Reader> readers(runs_.size());
        using Head = std::pair<T, std::size_t>;
        auto later = [](const Head& a, const Head& b) { return b.first < a.first; };
        std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
        for (std::size_t r = 0; r < runs_.size(); ++r) {
            readers[r].at = runs_[r].first;
            readers[r].left = runs_[r].second;
            T x;
            if (!next(readers[r], share, x)) return false;
            heads.emplace(x, r);
        }
        while (!heads.empty()) {
            auto [x, r] = heads.top();
            heads.pop();
            f(x);
            if (readers[r].left == 0 && readers[r].pos == readers[r].chunk.size()) continue;
            T y;
            if (!next(readers[r], share, y)) return false;
            heads.emplace(y, r);
        }
        return true;
    }

private:
    struct Reader {
        Offset at = 0;
        std::size_t left = 0;  // items not yet read from the file
        std::vector<T> chunk;
        std::size_t pos = 0;
    };

    bool next(Reader& r, std::size_t share, T& out) {
        if (r.pos == r.chunk.size()) {
            const std::size_t n = std::min(share, r.left);
            r.chunk.resize(n);
            if (!file_.read(r.at, std::span(reinterpret_cast<std::byte*>(r.chunk.data()), n * sizeof(T))))
                return false;
            r.at += static_cast<Offset>(n * sizeof(T));
            r.left -= n;
            r.pos = 0;
        }
        out = r.chunk[r.pos++];
        return true;
    }

    bool spill() {
        std::sort(buf_.begin(), buf_.end());
        auto bytes = std::span(reinterpret_cast<const std::byte*>(buf_.data()), buf_.size() * sizeof(T));
        if (!file_.write(end_, bytes)) return false;
        runs_.emplace_back(end_, buf_.size());
        end_ += static_cast<Offset>(bytes.size());
        buf_.clear();
        return true;
    }

    std::size_t capacity_;
    ScratchFile file_;
    std::vector<T> buf_;
    std::vector<std::pair<Offset, std::size_t>> runs_;  // offset and item count
    Offset end_ = 0;
};

}  // namespace quelmix
