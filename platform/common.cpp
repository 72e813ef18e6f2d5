// The platform layer's code that is the same on every system, on top of the
// system calls of posix.cpp or windows_*.cpp: the error of the last failed
// call, the watch that tells this process's changes of the input from other
// processes' (only evidence counts: the size and the modification time), the
// copy of a file that keeps, skips or makes holes and stops when asked (also
// on a thread of its own, telling how far it has come), the read of a small
// file, and the split of a path into directory and name.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include "fault.h"
#include "layer.h"

namespace platform {

using namespace detail;

namespace {
thread_local int g_last_error = 0;
}  // namespace

void detail::set_error(int err) { g_last_error = err; }

int last_error() { return g_last_error; }

void set_last_error(int err) { g_last_error = err; }

// --- the watch on the input --------------------------------------------

namespace {

struct Watched {
    int fd = -1;           // the watched file; -1 when none
    FileInfo left;         // the file as this process last left it
    bool unknown = false;  // an own call could not record it: the next check takes it as it is
    bool changed = false;
    unsigned ids_cleared = 0;  // setuid and setgid bits that this process's own changes cleared
};
Watched g_watch;

// The evidence of a change: what a write changes. The change time is not
// looked at: it also moves when another program only changes the file's
// mode, owner, links or attributes, which leave its bytes as they are.
bool same_state(const FileInfo& a, const FileInfo& b) {
    return a.same_file(b) && a.size == b.size && a.modified_ns == b.modified_ns;
}

}  // namespace

bool detail::watched(const File& f) { return f.valid() && f.get() == g_watch.fd; }

int detail::watched_file() { return g_watch.fd; }

Offset detail::grown_to(Offset end) { return std::max(g_watch.left.size, end); }

Offset detail::left_size() { return g_watch.left.size; }

bool detail::watch_knows() { return !g_watch.changed && !g_watch.unknown; }

void detail::note_changed() { g_watch.changed = true; }

bool detail::before_change(const File& f) { return !watched(f) || as_left(f); }

// After a failed change the failure's error is kept. When the file cannot be
// examined afterwards, that is this process's failure, never another
// program's change: the call fails with the examination's error, and the
// next check takes the file as it is.
bool detail::after_change(const File& f, bool done, Offset expected) {
    if (!watched(f)) return done;
    const int err = errno, last = g_last_error;
    FileInfo now;
    const bool seen = info(f, now);
    if (seen) {
        if (!g_watch.unknown) g_watch.ids_cleared |= g_watch.left.mode & ~now.mode & 06000u;
        g_watch.left = now;
        g_watch.unknown = false;
    } else {
        g_watch.unknown = true;
    }
    if (!done) {
        errno = err;
        g_last_error = last;
        return false;
    }
    if (!seen) return false;
    if (expected >= 0 && now.size != expected) g_watch.changed = true;
    if (g_watch.changed) return failed(changed_elsewhere, false);
    return true;
}

void watch(const File& f) {
    g_watch = Watched{};
    g_watch.fd = f.get();
    if (!info(f, g_watch.left)) g_watch.unknown = true;
}

void stop_watching() { g_watch = Watched{}; }

bool as_left(const File& f) {
    if (!watched(f)) return true;
    if (!g_watch.changed) {
        FileInfo now;
        if (!info(f, now)) return false;  // an own failure: nothing is concluded
        if (g_watch.unknown) {
            g_watch.left = now;
            g_watch.unknown = false;
        } else if (!same_state(now, g_watch.left)) {
            g_watch.changed = true;
        } else {
            g_watch.left.mode = now.mode;  // another's chmod is no change, but it is not this process's either
        }
    }
    if (g_watch.changed) return failed(changed_elsewhere, false);
    return true;
}

bool changed_by_others() { return g_watch.changed; }

unsigned set_ids_cleared(const File& f) { return detail::watched(f) ? g_watch.ids_cleared : 0; }

// What a File holds passes to its caller; how it is closed is each
// system's own.
int File::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

std::string detail::folder_or_below_home(const std::string& value, const char* below_home) {
    if (is_absolute(value)) return value;
    std::string home = home_directory();
    return home.empty() ? std::string() : join_path(home, below_home);
}

// --- copies ---------------------------------------------------------------

namespace {

// The buffer of a copy where the kernel cannot copy: static, so that a
// restore needs no memory.
std::byte g_copy_buffer[std::size_t{1} << 20];
// One kernel copy call moves at most this much when a stop request must be
// noticed: a few milliseconds of work on any disk.
constexpr Offset stoppable_chunk = Offset{4} << 20;
constexpr Offset unstoppable_chunk = Offset{1} << 30;

// Makes [at, at + n) of to read as zeros: a hole where the file system can
// punch one, written zeros elsewhere.
bool zero_range(const File& to, Offset at, Offset n) {
    if (n <= 0 || punch_hole(to, at, n)) return true;
    if (last_error() == changed_elsewhere) return false;
    std::memset(g_copy_buffer, 0, sizeof g_copy_buffer);
    for (Offset done = 0; done < n;) {
        auto k = static_cast<std::size_t>(std::min<Offset>(n - done, static_cast<Offset>(sizeof g_copy_buffer)));
        if (!write_at(to, at + done, {g_copy_buffer, k})) return false;
        done += static_cast<Offset>(k);
    }
    return true;
}

// copy_file's loop, in steps of at most `chunk` bytes: stop() is asked
// before each step (true: the copy ends, EINTR), and copied(pos) is told
// after each one that every byte below pos is in `to`.
template <class Stop, class Copied>
bool copy_steps(const File& from, const File& to, Offset len, Holes holes, Offset chunk, Stop&& stop,
                Copied&& copied) {
    bool kernel = true;  // false once the system declined: copy through the buffer
    for (Offset pos = 0; pos < len;) {
        Offset end = len;
        if (holes != Holes::write) {
            // The next stretch of data; a hole before it stays a hole (or is
            // made one).
            const Offset data = std::min(len, next_data(from, pos));
            if (data < len) end = std::min(len, std::max(data + 1, next_hole(from, data)));
            if (data > pos && holes == Holes::punch && !zero_range(to, pos, data - pos)) return false;
            pos = data;
            if (pos >= len) break;
        }
        while (pos < end) {
            if (stop()) return failed(EINTR, false);
            if (kernel) {
                if (!before_change(to)) return false;
                std::int64_t n = kernel_copy(from, to, pos, std::min(end - pos, chunk));
                if (n > 0) {
                    if (!after_change(to, true, watched(to) ? grown_to(pos + n) : -1)) return false;
                    pos += n;
                    copied(pos);
                    continue;
                }
                after_change(to, false, -1);
                if (n < 0) return false;
                kernel = false;  // not offered here: copy through the buffer
            }
            auto n = static_cast<std::size_t>(std::min<Offset>(end - pos, static_cast<Offset>(sizeof g_copy_buffer)));
            const std::int64_t got = read_at(from, pos, {g_copy_buffer, n});
            if (got != static_cast<std::int64_t>(n)) return got < 0 ? false : failed(EIO, false);  // ended early
            if (!write_at(to, pos, {g_copy_buffer, n})) return false;
            pos += static_cast<Offset>(n);
            copied(pos);
        }
    }
    return true;
}

}  // namespace

bool copy_file(const File& from, const File& to, Offset len, Holes holes, bool stoppable) {
    const int requests = stop_requests();
    return copy_steps(
        from, to, len, holes, stoppable ? stoppable_chunk : unstoppable_chunk,
        [&] { return stoppable && stop_requests() != requests; }, [](Offset) {});
}

// --- a copy made behind --------------------------------------------------

struct CopyBehind::State {
    std::mutex mutex;
    std::condition_variable moved;  // copied grew, or the copy ended
    Offset len = 0;
    Offset copied = 0;  // (under mutex)
    bool ended = false;
    bool made = false;
    int error = 0;
    std::atomic<bool> cancelled{false};
    std::jthread thread;  // the last member: it ends before the rest goes

    // behind: on its own thread, where each step's bytes also start for the
    // disk at once, so that the flush before the first edit finds them there.
    void run(const File& from, const File& to, int requests, bool behind) {
        auto stop = [&] { return cancelled.load(std::memory_order_relaxed) || stop_requests() != requests; };
        Offset told = 0;
        auto tell = [&](Offset pos) {
            if (behind) start_writeback(to, told, pos - told);
            told = pos;
            std::lock_guard lock(mutex);
            copied = pos;
            moved.notify_all();
        };
        // (Its trailing hole is in `to` only once its length is set.)
        const bool ok = copy_steps(from, to, len, Holes::skip, stoppable_chunk, stop, tell) && set_length(to, len);
        const int err = ok ? 0 : last_error();
        std::lock_guard lock(mutex);
        if (ok) copied = len;
        made = ok;
        error = ok ? 0 : (err != 0 ? err : EIO);
        if (!ok && cancelled.load()) error = EINTR;
        ended = true;
        moved.notify_all();
    }
};

CopyBehind::CopyBehind() = default;

CopyBehind::~CopyBehind() { cancel(); }

CopyBehind::CopyBehind(CopyBehind&&) noexcept = default;

CopyBehind& CopyBehind::operator=(CopyBehind&& o) noexcept {
    if (this != &o) {
        cancel();
        state_ = std::move(o.state_);
    }
    return *this;
}

void CopyBehind::start(const File& from, const File& to, Offset len) {
    cancel();
    state_ = std::make_unique<State>();
    State* s = state_.get();
    s->len = len;
    const int requests = stop_requests();
#ifndef QUELMIX_FAULT_INJECTION
    try {
        s->thread = std::jthread([s, &from, &to, requests] {
            block_signals_in_this_thread();  // stop signals belong to the run
            s->run(from, to, requests, true);
        });
        return;
    } catch (const std::system_error&) {  // no thread to be had: the copy is made here
    }
#endif
    s->run(from, to, requests, false);
}

bool CopyBehind::behind() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->ended;
}

Offset CopyBehind::wait_for(Offset end) const {
    if (!state_) return 0;
    std::unique_lock lock(state_->mutex);
    state_->moved.wait(lock, [&] { return state_->copied >= end || state_->ended; });
    return state_->copied;
}

bool CopyBehind::finish() {
    if (!state_) return failed(EINVAL, false);
    if (state_->thread.joinable()) state_->thread.join();
    return state_->made || failed(state_->error, false);
}

void CopyBehind::cancel() {
    if (!state_ || !state_->thread.joinable()) return;
    state_->cancelled = true;
    state_->thread.join();
}

// --- small files ------------------------------------------------------------

bool read_small_file(const std::string& path, std::size_t limit, std::string& out) {
    out.clear();
    File f = open_to_read(path);
    if (!f.valid()) return false;
    FileInfo fi;
    if (!info(f, fi)) return false;
    if (!fi.regular || fi.size < 0) return failed(EINVAL, false);
    if (static_cast<std::uint64_t>(fi.size) > limit) return failed(EFBIG, false);
    const int requests = stop_requests();
    // One byte more than the limit is read, so that a file that grew since
    // its size was taken is still caught.
    constexpr std::size_t chunk = std::size_t{1} << 16;
    std::vector<std::byte> buf(chunk);
    for (;;) {
        if (stop_requests() != requests) return failed(EINTR, false);
        std::int64_t n = read(f, buf);
        if (n < 0) return false;
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
        if (out.size() > limit) return failed(EFBIG, false);
        if (static_cast<std::size_t>(n) < chunk) break;
    }
    return true;
}

// --- names ------------------------------------------------------------------

namespace {
// The position just after the last separator of path (its root counted as
// one), or 0 when it has none.
std::size_t name_start(const std::string& path) {
    for (std::size_t i = path.size(); i > 0; --i)
        if (is_separator(path[i - 1])) return i;
    return root_length(path);
}
}  // namespace

std::string name_in_directory(const std::string& path) { return path.substr(name_start(path)); }

std::string directory_prefix(const std::string& path) { return path.substr(0, name_start(path)); }

std::string join_path(const std::string& folder, const std::string& name) {
    if (folder.empty() || is_separator(folder.back())) return folder + name;
    return folder + separator() + name;
}

std::string folder_of(const std::string& path) {
    const std::size_t start = name_start(path);
    if (start == 0) return ".";
    std::string folder = path.substr(0, start);
    // "a/" is "a"; a root ("/", "C:\") stays whole.
    if (folder.size() > root_length(folder) + 1 && is_separator(folder.back())) folder.pop_back();
    return folder;
}

// --- reads made on another thread -------------------------------------------

namespace {
// The most that read_at asks of the system in one call.
constexpr std::size_t max_read = std::size_t{1} << 30;
}  // namespace

PassedRead pass_read(std::size_t n) {
    // The gate's calls of read_at's loop: one for each piece it asks for, the
    // rest after a short one asked for again, an interrupted one made again.
    PassedRead how;
    for (std::size_t done = 0; done < n;) {
        std::size_t want = std::min(n - done, max_read);
        const fault::Gate g = fault::enter(fault::Call::read, false);
        fault::leave(g);
        if (g.err == EINTR) continue;
        if (g.err != 0) {
            how.err = g.err;
            return failed(g.err, how);
        }
        if (g.shorten && want > 1) {
            want /= 2;
            if (how.calls < 64) how.shortened |= std::uint64_t{1} << how.calls;
        }
        ++how.calls;
        done += want;
    }
    return how;
}

std::int64_t read_passed(const File& f, Offset offset, std::span<std::byte> buf, const PassedRead& how) {
    if (how.err != 0) return failed(how.err, std::int64_t{-1});
    const bool was = fault::pass_this_thread();
    std::size_t done = 0;
    bool ended = false;
    // The pieces that the plan made of it, then (only where the file was
    // shorter than they say) what is left.
    for (unsigned i = 0; i <= how.calls && done < buf.size() && !ended; ++i) {
        std::size_t want = std::min(buf.size() - done, max_read);
        if (i < how.calls && i < 64 && ((how.shortened >> i) & 1) != 0 && want > 1) want /= 2;
        const std::int64_t n = read_at(f, offset + static_cast<Offset>(done), buf.subspan(done, want));
        if (n < 0) {
            fault::pass_this_thread(was);
            return -1;
        }
        done += static_cast<std::size_t>(n);
        ended = static_cast<std::size_t>(n) < want;
    }
    fault::pass_this_thread(was);
    return static_cast<std::int64_t>(done);
}

// --- writes made behind ----------------------------------------------------

// A ring of a few slots, each holding the bytes of one write (or of a piece
// of a longer one, so that the copies stay small): the caller fills them in
// turn, the thread writes them in the same order.
struct WriteBehind::Queue {
    static constexpr std::size_t slot_bytes = std::size_t{1} << 16;
    struct Slot {
        std::vector<std::byte> bytes;
        std::size_t size = 0;
        Offset at = 0;
        const File* file = nullptr;
        bool full = false;
    };
    std::mutex mutex;
    std::condition_variable filled, emptied;
    std::array<Slot, 4> slots;
    std::size_t next_fill = 0, next_write = 0;
    std::size_t pending = 0;  // full slots
    int error = 0;            // of the first write that failed
    bool stopping = false;
    std::jthread thread;  // the last member: it ends before the slots go

    void work() {
        block_signals_in_this_thread();  // stop signals belong to the run
        fault::pass_this_thread();       // the caller's thread passed these writes through the gate
        std::unique_lock lock(mutex);
        for (;;) {
            filled.wait(lock, [&] { return stopping || slots[next_write].full; });
            Slot& s = slots[next_write];
            if (!s.full) return;  // stopping, and every write made
            lock.unlock();
            const int err = write_at(*s.file, s.at, std::span(s.bytes).first(s.size)) ? 0 : last_error();
            lock.lock();
            if (err != 0 && error == 0) error = err;
            s.full = false;
            --pending;
            next_write = (next_write + 1) % slots.size();
            emptied.notify_all();
        }
    }

    bool put(const File& f, Offset at, std::span<const std::byte> bytes) {
        std::unique_lock lock(mutex);
        emptied.wait(lock, [&] { return !slots[next_fill].full; });
        if (error != 0) return failed(error, false);
        Slot& s = slots[next_fill];
        lock.unlock();  // (the thread leaves a slot that is not full alone)
        if (s.bytes.size() < bytes.size()) s.bytes.resize(bytes.size());
        std::memcpy(s.bytes.data(), bytes.data(), bytes.size());
        s.size = bytes.size();
        s.at = at;
        s.file = &f;
        lock.lock();
        s.full = true;
        ++pending;
        next_fill = (next_fill + 1) % slots.size();
        // The thread is woken for half the ring at once (a wake-up costs the
        // caller more than a copy): finish and stop wake it for the rest.
        if (pending >= slots.size() / 2) filled.notify_one();
        return true;
    }
};

WriteBehind::WriteBehind() = default;

WriteBehind::~WriteBehind() { stop(); }

WriteBehind::WriteBehind(WriteBehind&&) noexcept = default;

WriteBehind& WriteBehind::operator=(WriteBehind&& o) noexcept {
    if (this != &o) {
        stop();
        queue_ = std::move(o.queue_);
    }
    return *this;
}

void WriteBehind::stop() {
    if (!queue_ || !queue_->thread.joinable()) return;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->stopping = true;
    }
    queue_->filled.notify_one();
    queue_->thread.join();
}

bool WriteBehind::write(const File& f, Offset at, std::span<const std::byte> bytes) {
    if (!queue_) {
        // The thread on the first write; a queue without one (no thread to
        // be had) stays, and the writes are made at once.
        try {
            queue_ = std::make_unique<Queue>();
            Queue* q = queue_.get();
            q->thread = std::jthread([q] { q->work(); });
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
    }
    if (!queue_ || !queue_->thread.joinable()) return write_at(f, at, bytes);
    // Through the gate here, as write_at's calls go (a short write becomes
    // two), so that the plan of a test meets the same calls.
    for (std::size_t done = 0; done < bytes.size();) {
        std::size_t want = bytes.size() - done;
        fault::writing(want);
        const fault::Gate g = fault::enter(fault::Call::write, true);
        if (g.err == EINTR) {
            fault::leave(g);
            continue;
        }
        if (g.err != 0) {
            fault::leave(g);
            return failed(g.err, false);
        }
        if (g.shorten && want > 1) want /= 2;
        bool queued = true;
        for (std::size_t k = 0; k < want && queued; k += Queue::slot_bytes)
            queued = queue_->put(f, at + static_cast<Offset>(done + k),
                                 bytes.subspan(done + k, std::min(Queue::slot_bytes, want - k)));
        fault::leave(g);
        if (!queued) return false;
        done += want;
    }
    return true;
}

bool WriteBehind::finish() {
    if (!queue_) return true;
    std::unique_lock lock(queue_->mutex);
    if (queue_->pending > 0) queue_->filled.notify_one();  // (the rest of a half ring)
    queue_->emptied.wait(lock, [&] { return queue_->pending == 0; });
    return queue_->error == 0 || failed(queue_->error, false);
}

}  // namespace platform
