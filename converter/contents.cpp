// The content store's buffer and the content cache's budget.
#include "contents.h"

#include <algorithm>
#include <cstring>

namespace quelmix {

// A failed write leaves buffer_ and written_ unchanged, so a later call writes the same bytes at
// the same offset.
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
    // The buffer is empty here, since even one byte in it would have pushed the sum above past
    // buffer_size and forced a flush; so written_ equals at.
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
    // With written_ 100, 30 bytes at 90 come as 10 from the file and 20 from the start of buffer_.
    std::int64_t from_file = std::clamp<std::int64_t>(written_ - at, 0, n);
    if (from_file > 0 && !file_.read(at, out.first(static_cast<std::size_t>(from_file)))) return false;
    if (from_file < n)
        std::memcpy(out.data() + from_file, buffer_.data() + (at + from_file - written_),
                    static_cast<std::size_t>(n - from_file));
    return true;
}

Bytes& ContentCache::fill(std::uint64_t id, std::size_t size) {
    Slot& s = slots_[id % slots_.size()];
    held_ -= s.data.capacity();
    // A smaller resize would keep the old capacity, which is what held_ counts.
    if (s.data.capacity() > size && held_ + size > budget_) Bytes().swap(s.data);  // give back a large buffer
    s.data.resize(size);
    held_ += s.data.capacity();
    // Over the budget: other large slots give their memory back.
    for (std::size_t k = 0; held_ > budget_ && k < slots_.size(); ++k) {
        Slot& t = slots_[k];
        // The slot being filled is spared, so held_ stays above budget_ if that slot alone exceeds
        // it.
        if (&t == &s || t.data.capacity() == 0) continue;
        held_ -= t.data.capacity();
        Bytes().swap(t.data);
        t.valid = false;
    }
    s.id = id;
    // Set before the caller stores the content; until then data may hold an earlier id's bytes.
    s.valid = true;
    return s.data;
}

}  // namespace quelmix
