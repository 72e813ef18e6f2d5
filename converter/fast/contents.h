// Contents that cannot be rebuilt from the original bytes (an element that
// overlapped other edits, or was converted more than once), and a small cache
// of recent contents of every kind.
//
// The store is append-only: a content that is replaced leaves garbage behind
// it, counted, and never read again. It is written through a buffer to the
// scratch file and read back by offset.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "fast/scratch.h"
#include "state/run_state.h"

namespace quelmix {

class ContentStore {
public:
    // Appends bytes; their offset in the store, or -1 on failure.
    std::int64_t put(std::span<const std::byte> bytes);
    // Exactly out.size() bytes stored at `at`.
    bool get(std::int64_t at, std::span<std::byte> out);
    // The content stored at `at`, n bytes long, is no longer used.
    void drop(std::int64_t n) { garbage_ += n; }
    std::int64_t size() const { return end_; }
    std::int64_t garbage() const { return garbage_; }
    // Whether the garbage outweighs what is still used, so that copying the
    // live contents to a fresh store pays: the store then stays within twice
    // its live size (and a floor), however often contents are replaced.
    bool worth_compacting(std::int64_t floor) const { return garbage_ > std::max(end_ - garbage_, floor); }

private:
    static constexpr std::size_t buffer_size = std::size_t{1} << 16;
    bool flush();
    bool read_file(std::int64_t at, std::span<std::byte> out);

    ScratchFile file_;
    Bytes buffer_;             // the bytes from written_ to end_
    Bytes window_;             // the file's bytes from window_at_ on, as last read back
    std::int64_t window_at_ = -1;
    std::int64_t last_read_ = 0;
    std::int64_t written_ = 0;  // what the file holds
    std::int64_t end_ = 0;
    std::int64_t garbage_ = 0;
};

// Recent contents by edit id, direct-mapped: a slot per id modulo the slot
// count. Keeps at most about `budget` bytes; one larger content is kept alone.
class ContentCache {
public:
    explicit ContentCache(std::size_t slots = 256, std::size_t budget = std::size_t{4} << 20)
        : slots_(std::max<std::size_t>(slots, 1)), budget_(budget) {}

    // The cached content of edit `id`, or nullptr.
    const Bytes* find(std::uint64_t id) const {
        const Slot& s = slots_[id % slots_.size()];
        return s.id == id && s.valid ? &s.data : nullptr;
    }
    // A buffer to fill with the content of edit `id`, replacing what the slot held.
    Bytes& fill(std::uint64_t id, std::size_t size);
    // Empties every slot and gives its memory back.
    void release() {
        for (Slot& s : slots_) s = Slot{};
        held_ = 0;
    }

private:
    struct Slot {
        std::uint64_t id = 0;
        bool valid = false;
        Bytes data;
    };
    std::vector<Slot> slots_;
    std::size_t budget_;
    std::size_t held_ = 0;  // bytes of capacity held by the slots
};

}  // namespace quelmix
