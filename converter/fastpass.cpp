// The fast pass: the same walk over records and marker pairs as the direct
// pass, with the same results and log lines, in time linear in the file's
// size. Instead of shifting the rest of the file after every element, each
// element's change is kept as a pending edit (its original range and how many
// times it was converted); searches read the file as it would be with the
// edits applied, regenerating converted contents from the original bytes; and
// one sweep at the end moves every byte once and writes every content.
//
// The rules that keep this equal to the direct pass:
// - An element found again exactly where a pending edit lies is converted once
//   more on that edit. Any other overlap of an element with pending edits
//   (rare: markers inside converted text) applies the edits first, and the
//   element is then handled on the real bytes.
// - Per marker, the position from which it is known to occur nowhere up to the
//   end of the file; each edit keeps it right by shifting it, or by looking for
//   new occurrences around the edited bytes. So a marker absent from the file
//   costs one scan, not one per record.
// - Pending edits beyond a bound are written to an unnamed scratch file (the
//   ones furthest from the walk first), so memory stays bounded; touching the
//   bytes they cover applies all edits first.
// - All edits of a run grow the file (encoding) or all shrink it (decoding),
//   so one sweep, back to front or front to back, never overwrites a byte
//   before it is read.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string_view>

#include "converter.h"
#include "entity.h"
#include "guard.h"
#include "report.h"
#include "tagscan.h"
#include "support/micro.h"

namespace quelmix {

namespace {

constexpr std::size_t block_size = std::size_t{1} << 16;  // read cache block
constexpr std::size_t cache_blocks = 8;
constexpr std::size_t search_chunk = std::size_t{1} << 16;
constexpr std::size_t sweep_chunk = std::size_t{1} << 20;
constexpr Offset unknown = std::numeric_limits<Offset>::max();
// A read of the file as the pass sees it returns at least this much before its
// end: more than any marker's length (configuration lines hold 255 bytes).
constexpr Offset min_read = 512;


using Reader = std::function<std::int64_t(Offset, std::span<std::byte>)>;

// The first start position in [from, limit) of pattern in the bytes that read
// gives, or -1. end is the length of what read reads; read may return fewer
// bytes than asked before it, but never fewer than a pattern's length.
Offset find_in(const Reader& read, Offset from, std::string_view pattern, Offset limit, Offset end_of_file,
               Bytes& buf) {
    const auto len = static_cast<std::int64_t>(pattern.size());
    if (len == 0 || static_cast<std::size_t>(len) > buf.size()) return -1;
    const auto first = static_cast<unsigned char>(pattern.front());
    // The first window is small, as a marker is usually near; each next one
    // doubles, up to the buffer.
    std::size_t window = std::min(buf.size(), std::max<std::size_t>(256, 4 * pattern.size()));
    for (Offset pos = from; pos < limit; window = std::min(buf.size(), 2 * window)) {
        std::int64_t n = read(pos, std::span(buf.data(), window));
        if (n < len) return -1;
        std::int64_t last = std::min<std::int64_t>(n - len, limit - 1 - pos);
        const std::byte* base = buf.data();
        const std::byte* p = base;
        const std::byte* stop = base + last;
        while (p <= stop) {
            p = static_cast<const std::byte*>(std::memchr(p, first, static_cast<std::size_t>(stop - p) + 1));
            if (p == nullptr) break;
            if (std::memcmp(p, pattern.data(), pattern.size()) == 0) return pos + (p - base);
            ++p;
        }
        if (pos + n >= end_of_file) return -1;
        pos += n - len + 1;
    }
    return -1;
}

// A read cache over the input's bytes on disk: a few 64 KiB blocks, least
// recently used replaced first. Reset whenever the file is written.
class FileCache {
public:
    void reset() {
        for (Block& b : blocks_) b.start = -1;
    }

    // Up to out.size() bytes at pos; short at the end of the file; -1 when a
    // read fails.
    std::int64_t read(Offset pos, std::span<std::byte> out) {
        std::size_t done = 0;
        while (done < out.size()) {
            Offset p = pos + static_cast<Offset>(done);
            const Block* b = fetch(p - p % static_cast<Offset>(block_size));
            if (b == nullptr) return -1;
            std::int64_t at = p - b->start;
            if (at >= b->size) break;
            auto n = std::min<std::size_t>(out.size() - done, static_cast<std::size_t>(b->size - at));
            std::memcpy(out.data() + done, b->data.data() + at, n);
            done += n;
        }
        return static_cast<std::int64_t>(done);
    }

private:
    struct Block {
        Offset start = -1;
        std::int64_t size = 0;
        std::uint64_t used = 0;
        Bytes data;
    };

    const Block* fetch(Offset start) {
        Block* victim = &blocks_[0];
        for (Block& b : blocks_) {
            if (b.start == start) {
                b.used = ++tick_;
                return &b;
            }
            if (b.used < victim->used) victim = &b;
        }
        if (victim->data.empty()) victim->data.resize(block_size);
        std::int64_t n = platform::read_at(run.f2, start, victim->data);
        if (n < 0) {
            run.note_failure(platform::last_error());
            victim->start = -1;
            return nullptr;
        }
        victim->start = start;
        victim->size = n;
        victim->used = ++tick_;
        return victim;
    }

    std::array<Block, cache_blocks> blocks_;
    std::uint64_t tick_ = 0;
};

// One pending edit: the original bytes [orig_off, orig_off + orig_len),
// converted `passes` times, now cur_len bytes long.
struct Edit {
    Offset orig_off = 0;
    std::int64_t orig_len = 0;
    std::int64_t cur_len = 0;
    std::int64_t passes = 0;

    std::int64_t delta() const { return cur_len - orig_len; }
};

// Converts in once in the run's direction into out (grown as needed);
// returns the converted length.
std::size_t convert_once(std::span<const std::byte> in, Bytes& out) {
    std::size_t need = in.size() * (run.dest_code == 1 ? 6 : 1);
    if (out.size() < need) out.resize(need);
    return run.dest_code == 1 ? encode_bytes(in, out.data()) : decode_bytes(in, out.data());
}

// The current content of an edit, rebuilt from its original bytes into out.
// False when they cannot be read.
bool regenerate(const Edit& e, const Reader& read, Bytes& out, Bytes& tmp, std::size_t& len) {
    if (tmp.size() < static_cast<std::size_t>(e.orig_len)) tmp.resize(static_cast<std::size_t>(e.orig_len));
    if (read(e.orig_off, {tmp.data(), static_cast<std::size_t>(e.orig_len)}) != e.orig_len) return false;
    len = static_cast<std::size_t>(e.orig_len);
    for (std::int64_t k = 0; k < e.passes; ++k) {
        len = convert_once({tmp.data(), len}, out);
        if (k + 1 < e.passes) std::swap(tmp, out);
    }
    if (e.passes == 0) out.assign(tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(len));
    return true;
}

// Pending edits that did not fit in memory, in an unnamed scratch file beside
// the input, in the order they left memory: from the end of the file
// backwards.
class Journal {
public:
    std::int64_t size() const { return written_ + static_cast<std::int64_t>(buf_.size()); }

    bool push(const Edit& e) {
        if (!file_.valid()) {
            if (failed_) return false;
            file_ = platform::open_scratch_beside(run.nm2);
            if (!file_.valid()) {
                failed_ = true;  // no scratch space: edits are applied instead
                return false;
            }
        }
        buf_.push_back(e);
        if (buf_.size() < batch || flush()) return true;
        buf_.pop_back();  // the edit stays in memory only
        return false;
    }

    // Edit number i (0 = the first written).
    bool read(std::int64_t i, std::span<Edit> out) {
        auto bytes = std::span(reinterpret_cast<std::byte*>(out.data()), out.size_bytes());
        return platform::read_at(file_, i * static_cast<std::int64_t>(sizeof(Edit)), bytes) ==
               static_cast<std::int64_t>(bytes.size());
    }

    bool flush() {
        if (buf_.empty()) return true;
        auto bytes = std::span(reinterpret_cast<const std::byte*>(buf_.data()), buf_.size() * sizeof(Edit));
        if (!platform::write_at(file_, written_ * static_cast<std::int64_t>(sizeof(Edit)), bytes)) return false;
        written_ += static_cast<std::int64_t>(buf_.size());
        buf_.clear();
        return true;
    }

    void clear() {
        buf_.clear();
        written_ = 0;
    }

    static constexpr std::size_t batch = 4096;

private:
    platform::File file_;
    std::vector<Edit> buf_;
    std::int64_t written_ = 0;
    bool failed_ = false;
};

// One record of the compact tag directory: the name is read again from the
// file when it is logged, so memory holds 16 bytes per record.
struct Rec {
    Offset offset = 0;
    std::uint32_t name_len = 0;
    std::uint32_t earlier_equal = 0;  // entries before it with the same name
};

class FastPass {
public:
    void run_all();

private:
    // --- the file as it is with the pending edits applied -----------------
    Offset vlength() const { return real_len_ + mem_delta_ + journal_delta_; }
    // Where the edits kept in the journal begin, in current offsets.
    Offset journal_floor() const { return journal_.size() > 0 ? floor_orig_ + mem_delta_ : unknown; }
    std::pair<std::size_t, std::int64_t> locate(Offset p);
    std::int64_t vread(Offset pos, std::span<std::byte> out);
    const Bytes& regen(std::size_t i, std::size_t& len);
    Offset vfind(Offset from, std::string_view pattern);
    void forget_positions() { cursor_ = {0, 0}; }

    // --- changes -----------------------------------------------------------
    bool convert_pair(const Rec& rec, const std::string& open, const std::string& close);
    void on_change(Offset s, std::int64_t old_len, std::int64_t new_len);
    void evict();
    bool apply_edits();
    bool sweep(Offset len, std::int64_t total);
    bool make_room(Offset len);
    template <typename F>
    bool for_each_edit(bool descending, F&& f);

    // --- the tag directory --------------------------------------------------
    void build_dir();
    std::string name_of(const Rec& r);

    Reader cache_reader() {
        return [this](Offset p, std::span<std::byte> out) { return cache_.read(p, out); };
    }

    FileCache cache_;
    Offset real_len_ = 0;
    std::deque<Edit> mem_;  // by original offset, all below the journal's
    std::int64_t mem_delta_ = 0;
    Journal journal_;
    Offset floor_orig_ = 0;  // original offset of the lowest edit in the journal
    std::int64_t journal_delta_ = 0;
    std::pair<std::size_t, std::int64_t> cursor_{0, 0};  // last locate: edit index, shift before it
    bool failed_ = false;  // a sweep failed: the pass stops

    struct Regen {
        Offset orig_off = -1;
        std::int64_t passes = 0;
        std::size_t len = 0;
        Bytes data;
    };
    std::array<Regen, 8> regen_;
    std::size_t regen_next_ = 0;
    Bytes regen_tmp_;

    // Per marker: from this current offset on it occurs nowhere.
    std::vector<std::pair<std::string, Offset>> absent_from_;

    Bytes search_buf_ = Bytes(search_chunk);
    Bytes sweep_in_, sweep_piece_, sweep_gather_;  // the sweep's windows
    Bytes sweep_out_, sweep_tmp_;                  // one edit's content
    std::deque<Rec> dir_;  // a deque grows without a spare half
};

// The first pending edit that ends after p, and the sum of the length changes
// of the edits before it. Walks on from the last answer when it can.
std::pair<std::size_t, std::int64_t> FastPass::locate(Offset p) {
    auto [i, shift] = cursor_;
    if (i > mem_.size() || (i > 0 && mem_[i - 1].orig_off + mem_[i - 1].orig_len + shift > p)) {
        i = 0;
        shift = 0;
    }
    while (i < mem_.size() && mem_[i].orig_off + shift + mem_[i].cur_len <= p) {
        shift += mem_[i].delta();
        ++i;
    }
    cursor_ = {i, shift};
    return cursor_;
}

const Bytes& FastPass::regen(std::size_t i, std::size_t& len) {
    const Edit& e = mem_[i];
    for (Regen& r : regen_) {
        if (r.orig_off == e.orig_off && r.passes == e.passes) {
            len = r.len;
            return r.data;
        }
    }
    Regen& r = regen_[regen_next_++ % regen_.size()];
    r.orig_off = -1;
    if (!regenerate(e, cache_reader(), r.data, regen_tmp_, r.len)) {
        run.note_failure(platform::last_error());
        r.len = 0;
    } else {
        r.orig_off = e.orig_off;
        r.passes = e.passes;
    }
    len = r.len;
    return r.data;
}

std::int64_t FastPass::vread(Offset pos, std::span<std::byte> out) {
    // Bytes covered by edits in the journal are only ever read after all the
    // edits have been applied. A read that starts well before them stops short.
    if (Offset floor = journal_floor(); pos + static_cast<Offset>(out.size()) > floor) {
        if (floor - pos >= min_read)
            out = out.first(static_cast<std::size_t>(floor - pos));
        else if (!apply_edits())
            return -1;
    }
    Offset vlen = vlength();
    if (pos >= vlen) return 0;
    auto want = static_cast<std::size_t>(std::min<Offset>(static_cast<Offset>(out.size()), vlen - pos));
    auto [i, shift] = locate(pos);
    std::size_t done = 0;
    while (done < want) {
        Offset p = pos + static_cast<Offset>(done);
        Offset gap_end = vlen;
        if (i < mem_.size()) {
            Offset start = mem_[i].orig_off + shift;
            if (p >= start) {  // inside edit i
                std::size_t len = 0;
                const Bytes& content = regen(i, len);
                if (static_cast<std::int64_t>(len) != mem_[i].cur_len) return -1;
                auto at = static_cast<std::size_t>(p - start);
                std::size_t n = std::min(want - done, len - at);
                std::memcpy(out.data() + done, content.data() + at, n);
                done += n;
                shift += mem_[i].delta();
                ++i;
                continue;
            }
            gap_end = start;
        }
        auto n = static_cast<std::size_t>(std::min<Offset>(static_cast<Offset>(want - done), gap_end - p));
        if (cache_.read(p - shift, out.subspan(done, n)) != static_cast<std::int64_t>(n)) return -1;
        done += n;
    }
    return static_cast<std::int64_t>(done);
}

// run_upto on the file with the pending edits applied: the offset just past
// the first occurrence at or after from, or -1.
Offset FastPass::vfind(Offset from, std::string_view pattern) {
    auto known = std::find_if(absent_from_.begin(), absent_from_.end(),
                              [&](const auto& a) { return a.first == pattern; });
    Offset limit = known == absent_from_.end() ? unknown : known->second;
    if (from >= limit) return -1;
    Reader read = [this](Offset p, std::span<std::byte> out) { return vread(p, out); };
    Offset at = find_in(read, from, pattern, limit, vlength(), search_buf_);
    if (at >= 0) return at + static_cast<Offset>(pattern.size());
    if (failed_) return -1;
    // Nothing from `from` up to the limit, and nothing beyond it either.
    if (known == absent_from_.end())
        absent_from_.emplace_back(std::string(pattern), from);
    else
        known->second = from;
    return -1;
}

// The current bytes [s, s + old_len) became new_len bytes: keeps every
// marker's "absent from" offset true.
void FastPass::on_change(Offset s, std::int64_t old_len, std::int64_t new_len) {
    Reader read = [this](Offset p, std::span<std::byte> out) { return vread(p, out); };
    for (auto& [pattern, from] : absent_from_) {
        if (from >= s + old_len) {  // the edit lies wholly before: shift
            from += new_len - old_len;
            continue;
        }
        // Starts that touch the edited bytes may now hold the marker; all
        // others are as they were.
        auto len = static_cast<Offset>(pattern.size());
        Offset limit = s + new_len;
        Offset last = -1;
        for (Offset q = std::max(from, s - len + 1); q < limit; ++q) {
            q = find_in(read, q, pattern, limit, vlength(), search_buf_);
            if (q < 0) break;
            last = q;
        }
        if (last >= 0) from = last + 1;
    }
}

bool FastPass::convert_pair(const Rec& rec, const std::string& open, const std::string& close) {
    Offset pp1 = vfind(rec.offset, open);
    if (failed_) return false;
    if (pp1 < 0) {
        log_not_found(open);
        return true;
    }
    Offset end = vfind(pp1, close);
    if (failed_) return false;
    if (end < 0) {
        log_not_found(close);
        return true;
    }
    Offset pp2 = end - static_cast<Offset>(close.size());
    std::int64_t l1 = pp2 - pp1;
    log_element(open, pp1, pp2, l1);

    // Where the content lies among the pending edits: exactly on one, clear
    // of all, or across some (then they are applied first).
    auto [i, shift] = locate(pp1);
    bool exact = i < mem_.size() && mem_[i].orig_off + shift == pp1 && mem_[i].cur_len == l1;
    if (!exact && i < mem_.size() && mem_[i].orig_off + shift < pp2) {
        if (!apply_edits()) return false;
        std::tie(i, shift) = locate(pp1);
    }

    if (!reserve_content(pp1, l1)) return false;
    auto content = std::span(run.buf3.data(), static_cast<std::size_t>(l1));
    if (exact) {
        std::size_t len = 0;
        const Bytes& cur = regen(i, len);
        if (static_cast<std::int64_t>(len) != l1) {
            skip_unread(pp1, l1, -1);
            return false;
        }
        std::memcpy(content.data(), cur.data(), len);
    } else if (std::int64_t got = cache_.read(pp1 - shift, content); got != l1) {
        skip_unread(pp1, l1, got);
        return false;
    }

    std::int64_t l2 = convert_loaded(pp1, l1);
    if (l2 < 0) return false;   // out of memory: logged, and the run stops
    if (l2 == l1) {  // nothing changed
        note_element_result(false);
        return true;
    }
    note_element_result(true);

    Edit* e = nullptr;
    if (exact) {
        e = &mem_[i];
        e->passes += 1;
        e->cur_len = l2;
    } else {
        e = &*mem_.insert(mem_.begin() + static_cast<std::ptrdiff_t>(i), Edit{pp1 - shift, l1, l2, 1});
    }
    mem_delta_ += l2 - l1;
    forget_positions();
    // The converted bytes are at hand: keep them as the edit's content.
    Regen& r = regen_[regen_next_++ % regen_.size()];
    r.orig_off = e->orig_off;
    r.passes = e->passes;
    r.len = static_cast<std::size_t>(l2);
    r.data.assign(run.buf4.begin(), run.buf4.begin() + l2);

    on_change(pp1, l1, l2);
    if (!failed_) evict();
    return !failed_;
}

// Keeps at most the tuned number of edits in memory: the ones furthest along
// the file go to the journal (or, without one, all are applied).
void FastPass::evict() {
    while (mem_.size() > run.max_pending_edits) {
        if (!journal_.push(mem_.back())) {
            apply_edits();
            return;
        }
        floor_orig_ = mem_.back().orig_off;
        journal_delta_ += mem_.back().delta();
        mem_delta_ -= mem_.back().delta();
        mem_.pop_back();
        forget_positions();
    }
}

template <typename F>
bool FastPass::for_each_edit(bool descending, F&& f) {
    std::vector<Edit> batch(Journal::batch);
    const std::int64_t n = journal_.size();
    if (descending) {
        for (std::int64_t i = 0; i < n; i += Journal::batch) {
            auto k = static_cast<std::size_t>(std::min<std::int64_t>(Journal::batch, n - i));
            if (!journal_.read(i, {batch.data(), k})) return false;
            for (std::size_t j = 0; j < k; ++j)
                if (!f(batch[j])) return false;
        }
        for (auto it = mem_.rbegin(); it != mem_.rend(); ++it)
            if (!f(*it)) return false;
    } else {
        for (const Edit& e : mem_)
            if (!f(e)) return false;
        for (std::int64_t hi = n; hi > 0; hi -= Journal::batch) {
            std::int64_t lo = std::max<std::int64_t>(0, hi - Journal::batch);
            auto k = static_cast<std::size_t>(hi - lo);
            if (!journal_.read(lo, {batch.data(), k})) return false;
            for (std::size_t j = k; j-- > 0;)
                if (!f(batch[j])) return false;
        }
    }
    return true;
}

// The sweep's input: the file's bytes as they were before the sweep, read
// through one large window. Every byte is read before the sweep's output
// reaches it: the output runs behind the input, in the same direction.
class SweepInput {
public:
    SweepInput(bool backward, Bytes& window) : backward_(backward), window_(window) {}

    // Copies the bytes [a, b) into dst.
    bool copy(Offset a, Offset b, std::byte* dst) {
        const auto size = static_cast<Offset>(window_.size());
        if (b - a > size) return platform::read_at(run.f2, a, {dst, static_cast<std::size_t>(b - a)}) == b - a;
        if (a < start_ || b > start_ + filled_) {
            start_ = backward_ ? std::max<Offset>(0, b - size) : a;
            filled_ = platform::read_at(run.f2, start_, window_);
            if (filled_ < b - start_) {
                start_ = filled_ = 0;
                return false;
            }
        }
        std::memcpy(dst, window_.data() + (a - start_), static_cast<std::size_t>(b - a));
        return true;
    }

private:
    bool backward_;
    Bytes& window_;
    Offset start_ = 0;
    std::int64_t filled_ = 0;
};

// The sweep's output: bytes for consecutive places of the file, gathered and
// written in large pieces, backwards (growing) or forwards (shrinking).
class SweepOutput {
public:
    SweepOutput(bool backward, Offset at, Bytes& buf) : backward_(backward), at_(at), buf_(buf) {}

    // Adds bytes just before (backward) or just after (forward) what was added.
    bool add(std::span<const std::byte> bytes) {
        while (!bytes.empty()) {
            if (used_ == buf_.size() && !flush()) return false;
            std::size_t n = std::min(bytes.size(), buf_.size() - used_);
            if (backward_) {
                std::memcpy(buf_.data() + buf_.size() - used_ - n, bytes.data() + bytes.size() - n, n);
                bytes = bytes.first(bytes.size() - n);
            } else {
                std::memcpy(buf_.data() + used_, bytes.data(), n);
                bytes = bytes.subspan(n);
            }
            used_ += n;
        }
        return true;
    }

    bool flush() {
        if (used_ == 0) return true;
        const auto n = static_cast<Offset>(used_);
        Offset dest = backward_ ? at_ - n : at_;
        const std::byte* from = backward_ ? buf_.data() + buf_.size() - used_ : buf_.data();
        if (!platform::write_at(run.f2, dest, {from, used_})) return false;
        at_ = backward_ ? dest : at_ + n;
        used_ = 0;
        return true;
    }

private:
    bool backward_;
    Offset at_;  // where the next flush ends (backward) or begins (forward)
    Bytes& buf_;
    std::size_t used_ = 0;
};

// Passes the original bytes [a, b) through from the sweep's input to its
// output, in pieces no larger than the input's window.
bool pass_through(SweepInput& in, SweepOutput& out, Offset a, Offset b, bool backward, Bytes& piece) {
    const auto size = static_cast<Offset>(piece.size());
    while (a < b) {
        if (platform::stop_signal() != 0) return false;  // the input is restored from its backup
        Offset n = std::min(size, b - a);
        Offset from = backward ? b - n : a;
        if (!in.copy(from, from + n, piece.data()) || !out.add({piece.data(), static_cast<std::size_t>(n)}))
            return false;
        if (backward)
            b -= n;
        else
            a += n;
    }
    return true;
}

// Writes every pending edit into the file: the bytes between edits move once,
// each edit's content is rebuilt from its original bytes on the way.
bool FastPass::sweep(Offset len, std::int64_t total) {
    const bool grow = total > 0;
    // Three windows of up to 1 MiB, no larger than the file needs.
    auto chunk = static_cast<std::size_t>(std::min<Offset>(sweep_chunk, std::max(len, len + total) + 1));
    for (Bytes* b : {&sweep_in_, &sweep_piece_, &sweep_gather_})
        if (b->size() != chunk) *b = Bytes(chunk);
    SweepInput in(grow, sweep_in_);
    Reader original = [&in](Offset p, std::span<std::byte> out) {
        return in.copy(p, p + static_cast<Offset>(out.size()), out.data()) ? static_cast<std::int64_t>(out.size())
                                                                            : -1;
    };
    std::size_t content_len = 0;
    auto add_edit = [&](SweepOutput& out, const Edit& e) {
        return regenerate(e, original, sweep_out_, sweep_tmp_, content_len) &&
               out.add({sweep_out_.data(), content_len});
    };
    bool ok = true;
    if (grow) {
        // Back to front, from the new end of the file. The bytes before the
        // lowest edit do not move.
        SweepOutput out(true, len + total, sweep_gather_);
        Offset hi = len;
        ok = for_each_edit(true, [&](const Edit& e) {
                 bool done = pass_through(in, out, e.orig_off + e.orig_len, hi, true, sweep_piece_) && add_edit(out, e);
                 hi = e.orig_off;
                 return done;
             }) && out.flush();
    } else {
        // Front to back, from the lowest edit, which stays where it is.
        std::optional<SweepOutput> out;
        Offset lo = 0;
        ok = for_each_edit(false, [&](const Edit& e) {
                 if (!out) out.emplace(false, lo = e.orig_off, sweep_gather_);
                 bool done = pass_through(in, *out, lo, e.orig_off, false, sweep_piece_) && add_edit(*out, e);
                 lo = e.orig_off + e.orig_len;
                 return done;
             }) && (!out || (pass_through(in, *out, lo, len, false, sweep_piece_) && out->flush()));
        if (ok && !platform::set_length(run.f2, len + total)) {
            micro::wrlog("chsize failed; md=%08" PRIX64 "\n", hex(len + total));
            run.note_failure(platform::last_error());
            return false;
        }
    }
    if (!ok) {
        micro::wrlog("Sweep failed: %s\n", platform::error_text(platform::last_error()).c_str());
        run.note_failure(platform::last_error());
    }
    return ok;
}

// Makes sure the file can grow to len bytes before a byte of it changes:
// within the size limit, and the disk space reserved.
bool FastPass::make_room(Offset len) {
    Offset limit = platform::file_size_limit();
    if (limit >= 0 && len > limit) {
        micro::wrlog("%s would grow to %" PRId64 " bytes, beyond the file size limit of %" PRId64 "\n",
                     run.nm2.c_str(), len, limit);
        run.note_failure(EFBIG);
        return false;
    }
    // From the first edit on: the bytes before it stay where they are, and
    // any holes among them stay holes.
    Offset first = mem_.empty() ? floor_orig_ : mem_.front().orig_off;
    if (len > real_len_ && !platform::reserve(run.f2, first, len)) {
        micro::wrlog("Unable to reserve %" PRId64 " bytes for %s: %s\n", len, run.nm2.c_str(),
                     platform::error_text(platform::last_error()).c_str());
        run.note_failure(platform::last_error());
        return false;
    }
    return true;
}

// Writes every pending edit into the file in one sweep; afterwards the file
// on disk is the file as the pass sees it.
bool FastPass::apply_edits() {
    if (failed_) return false;
    if (mem_.empty() && journal_.size() == 0) return true;
    const std::int64_t total = mem_delta_ + journal_delta_;
    bool ok = journal_.flush() && make_room(real_len_ + total);
    if (ok) {
        ok = (run.input_touched || begin_editing()) && sweep(real_len_, total);
    }
    if (!ok) {
        run.note_failure(platform::last_error());
        failed_ = true;
        return false;
    }
    real_len_ += total;
    mem_.clear();
    journal_.clear();
    mem_delta_ = journal_delta_ = 0;
    cache_.reset();
    for (Regen& r : regen_) r.orig_off = -1;
    forget_positions();
    return true;
}

// The tag directory of the file as it is before any edit, with the same
// records and the same messages as get_dir. Duplicate names are counted after
// the scan, by sorting hashes, so that no name is kept in memory.
void FastPass::build_dir() {
    Reader read = cache_reader();
    std::vector<std::pair<std::size_t, Offset>> errors;  // (records before it, offset)
    Bytes window(window_size);
    scan_records(
        [&](Offset from, std::string_view pattern) {
            Offset at = find_in(read, from, pattern, unknown, real_len_, search_buf_);
            return at < 0 ? at : at + static_cast<Offset>(pattern.size());
        },
        read, window,
        [&](std::string_view name, Offset p) { dir_.push_back(Rec{p, static_cast<std::uint32_t>(name.size()), 0}); },
        [&](Offset p) { errors.emplace_back(dir_.size(), p); });

    // Equal hashes, in file order; names with equal hashes are compared.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> hashes;
    hashes.reserve(dir_.size());
    for (std::size_t r = 0; r < dir_.size(); ++r)
        hashes.emplace_back(std::hash<std::string>{}(name_of(dir_[r])), static_cast<std::uint32_t>(r));
    std::sort(hashes.begin(), hashes.end());
    for (std::size_t a = 0; a < hashes.size();) {
        std::size_t b = a + 1;
        while (b < hashes.size() && hashes[b].first == hashes[a].first) ++b;
        if (b - a > 1) {
            // Usually all the names are equal; only a true hash collision
            // needs the names compared pairwise.
            const std::string first = name_of(dir_[hashes[a].second]);
            bool same = true;
            for (std::size_t k = a + 1; k < b && same; ++k) same = name_of(dir_[hashes[k].second]) == first;
            std::vector<std::string> names;
            if (!same)
                for (std::size_t k = a; k < b; ++k) names.push_back(name_of(dir_[hashes[k].second]));
            for (std::size_t k = a; k < b; ++k) {
                std::uint32_t equal = 0;
                if (same)
                    equal = static_cast<std::uint32_t>(k - a);
                else
                    for (std::size_t m = a; m < k; ++m) equal += names[m - a] == names[k - a];
                dir_[hashes[k].second].earlier_equal = equal;
            }
        }
        a = b;
    }
    std::vector<std::pair<std::uint64_t, std::uint32_t>>().swap(hashes);

    // The messages in the order the scan met them.
    auto error = errors.begin();
    for (std::size_t r = 0; r <= dir_.size(); ++r) {
        for (; error != errors.end() && error->first == r; ++error)
            log_missing_end(error->second);
        if (r == dir_.size()) break;
        if (dir_[r].earlier_equal == 0) continue;
        std::string name = name_of(dir_[r]);
        log_duplicates(name, dir_[r].earlier_equal);
    }
}

// A record's name, read again from the file: it lies before every byte that
// the pass has changed so far.
std::string FastPass::name_of(const Rec& r) {
    std::string name(r.name_len, '\0');
    auto out = std::span(reinterpret_cast<std::byte*>(name.data()), name.size());
    std::int64_t got = cache_.read(r.offset, out);
    name.resize(static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
    return name;
}

void FastPass::run_all() {
    real_len_ = platform::length(run.f2);
    if (real_len_ < 0) {
        run.note_failure(platform::last_error());
        return;
    }
    build_dir();
    if (dir_.empty()) log_no_records();
    start_phase("converting records", static_cast<std::int64_t>(dir_.size()));
    for (std::size_t r = dir_.size(); r-- > 0;) {
        note_progress(static_cast<std::int64_t>(dir_.size() - r), real_len_ - dir_[r].offset);
        log_tag(name_of(dir_[r]));
        for (std::size_t k = 0; k < 4; ++k) {
            const std::string& open = run.tar_lang[2 * k];
            const std::string& close = run.tar_lang[2 * k + 1];
            if (open.empty() || close.empty()) break;
            if (stop_requested() || !convert_pair(dir_[r], open, close)) {
                log_stopped();
                return;
            }
        }
    }
    if (!apply_edits()) log_stopped();
}

}  // namespace

void convert_records_fast() {
    // An allocation that fails (a huge directory, a huge element's edits)
    // stops the run like a failed write.
    try {
        FastPass pass;
        pass.run_all();
    } catch (const std::bad_alloc&) {
        micro::wrlog("Out of memory\n");
        run.note_failure(ENOMEM);
        log_stopped();
    }
}

}  // namespace quelmix
