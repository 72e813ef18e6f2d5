// The content store's buffer and the content cache's budget.
#include "fast/contents.h"

#include <algorithm>
#include <cstring>

namespace quelmix {

bool ContentStore::flush() {
    if (buffer_.empty()) return true;
    if (!file_.write(written_, buffer_)) return false;
    written_ += static_cast<std::int64_t>(buffer_.size());
    buffer_.clear();
    return true;
}

std::int64_t ContentStore::put(std::span<const std::byte> bytes) {
    const std::int64_t at = end_;
    if (buffer_.size() + bytes.size() > buffer_size && !flush()) return -1;
    if (bytes.size() >= buffer_size) {
        if (!file_.write(written_, bytes)) return -1;
        written_ += static_cast<std::int64_t>(bytes.size());
    } else {
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    }
    end_ += static_cast<std::int64_t>(bytes.size());
    return at;
}

bool ContentStore::get(std::int64_t at, std::span<std::byte> out) {
    const auto n = static_cast<std::int64_t>(out.size());
    if (at < 0 || at + n > end_) return false;
    std::int64_t from_file = std::clamp<std::int64_t>(written_ - at, 0, n);
    if (from_file > 0 && !read_file(at, out.first(static_cast<std::size_t>(from_file)))) return false;
    if (from_file < n)
        std::memcpy(out.data() + from_file, buffer_.data() + (at + from_file - written_),
                    static_cast<std::size_t>(n - from_file));
    return true;
}

// Short contents through a window of the file. They are read back in runs
// of either order (the walk stores them from the end of the file to its
// start; the final write and the compaction read them from the start on),
// so a new window reaches forward from what is asked when the last read
// was below it, else back.
bool ContentStore::read_file(std::int64_t at, std::span<std::byte> out) {
    const auto n = static_cast<std::int64_t>(out.size());
    const auto size = static_cast<std::int64_t>(buffer_size);
    const bool forward = at >= last_read_;
    last_read_ = at;
    if (n > size / 4) return file_.read(at, out);
    if (window_at_ < 0 || at < window_at_ || at + n > window_at_ + static_cast<std::int64_t>(window_.size())) {
        window_at_ = forward ? at : std::max<std::int64_t>(0, at + n - size);
        window_.resize(static_cast<std::size_t>(std::min(written_, window_at_ + size) - window_at_));
        if (!file_.read(window_at_, window_)) {
            window_at_ = -1;
            return false;
        }
    }
    std::memcpy(out.data(), window_.data() + (at - window_at_), static_cast<std::size_t>(n));
    return true;
}

Bytes& ContentCache::fill(std::uint64_t id, std::size_t size) {
    Slot& s = slots_[id % slots_.size()];
    held_ -= s.data.capacity();
    if (s.data.capacity() > size && held_ + size > budget_) Bytes().swap(s.data);  // give back a large buffer
    s.data.resize(size);
    held_ += s.data.capacity();
    // Over the budget: other large slots give their memory back.
    for (std::size_t k = 0; held_ > budget_ && k < slots_.size(); ++k) {
        Slot& t = slots_[k];
        if (&t == &s || t.data.capacity() == 0) continue;
        held_ -= t.data.capacity();
        Bytes().swap(t.data);
        t.valid = false;
    }
    s.id = id;
    s.valid = true;
    return s.data;
}

}  // namespace quelmix
