// limit: the least program that does floor's job (bench/floor.cpp) as fast as
// the machine allows, as the yardstick of what the hardware permits. Same
// arguments, same result byte for byte. The backup is a reflink where the
// file system has them, or else copy_file_range, made and flushed on a thread
// of its own while the rest runs; the file is read once, by every processor,
// into memory; it is cut into chunks just before a "<TEXT>" (a record's
// start), and every processor scans and converts chunks on its own, with
// floor's rules and quelmix's own byte loops; the main thread joins them in
// order, scanning again from the right place in the rare chunk whose start an
// element runs over, and writes the result in place from the first changed
// byte once the backup is flushed, chunk by chunk while later chunks are
// still being converted; then it sets the length and flushes the file. No
// memory bound: the whole file and its converted form are in memory.
//
//   limit -b|-c FILE LANGUAGE...     (LANGUAGE: "English" for <English>...</English>)
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bytes/entity.h"

namespace {

bool make_backup(int fd, const std::string& name, off_t size) {
    int bak = ::open((name + ".BAK").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (bak < 0) return false;
    if (::ioctl(bak, FICLONE, fd) != 0) {
        // In steps, each sent to the disk as soon as it is copied, so that
        // the flush at the end has little left to wait for.
        constexpr off_t step = off_t{16} << 20;
        off_t in = 0, out = 0;
        while (in < size) {
            const off_t from = out;
            ssize_t n = ::copy_file_range(fd, &in, bak, &out, static_cast<std::size_t>(std::min(step, size - in)), 0);
            if (n <= 0) return false;
            ::sync_file_range(bak, from, n, SYNC_FILE_RANGE_WRITE);
        }
    }
    return ::fsync(bak) == 0 && ::close(bak) == 0;
}

bool read_at(int fd, char* data, std::size_t size, off_t at) {
    for (std::size_t done = 0; done < size;) {
        ssize_t n = ::pread(fd, data + done, size - done, at + static_cast<off_t>(done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool write_at(int fd, const char* data, std::size_t size, off_t at) {
    for (std::size_t done = 0; done < size;) {
        ssize_t n = ::pwrite(fd, data + done, size - done, at + static_cast<off_t>(done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Sends the written pages before `to` that were not sent yet to the disk (the
// flush at the end waits for them). A page written in part is not sent: the
// next write into it would wait for its transfer.
void send_before(int fd, off_t& sent, off_t to) {
    to &= ~off_t{4095};
    if (to > sent) ::sync_file_range(fd, sent, to - sent, SYNC_FILE_RANGE_WRITE);
    sent = std::max(sent, to);
}

// The processors this run may use (taskset narrows them).
unsigned processors() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Memory of n bytes, mapped in huge pages where the system gives them (far
// fewer page faults for the file and its conversion), or nullptr.
char* map(std::size_t n, bool huge) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (huge) ::madvise(p, n, MADV_HUGEPAGE);
    return static_cast<char*>(p);
}

struct Markers {
    std::vector<std::string> open, close;
    bool encode = true;
};

// What the scan of one stretch of the file gives. It takes the elements that
// open in [start, to) and covers the input [start, stop): stop is past the
// last element's closing marker when that runs beyond `to`, and the end of the
// file when an element is left open there (floor stops converting there:
// `stopped`). Before `first` the output is the input; from `first` to stop it
// is out[0, used).
struct Piece {
    off_t start = 0, stop = 0, first = -1;
    bool stopped = false;
    char* out = nullptr;
    std::size_t used = 0, cap = 0;
    Piece() = default;
    Piece(const Piece&) = delete;
    Piece& operator=(const Piece&) = delete;
    Piece(Piece&& o) noexcept { *this = std::move(o); }
    Piece& operator=(Piece&& o) noexcept {
        std::swap(start, o.start), std::swap(stop, o.stop), std::swap(first, o.first);
        std::swap(stopped, o.stopped), std::swap(out, o.out), std::swap(used, o.used), std::swap(cap, o.cap);
        return *this;
    }
    ~Piece() { std::free(out); }
    // Room for n more bytes.
    char* room(std::size_t n) {
        if (used + n > cap) {
            const std::size_t want = std::max(used + n, 2 * cap);
            void* p = std::realloc(out, want);
            if (p == nullptr) return nullptr;
            out = static_cast<char*>(p), cap = want;
        }
        return out + used;
    }
    bool copy(const char* a, const char* b) {
        char* to = room(static_cast<std::size_t>(b - a));
        if (to == nullptr) return false;
        std::memcpy(to, a, static_cast<std::size_t>(b - a));
        used += static_cast<std::size_t>(b - a);
        return true;
    }
    // The length of the output for [start, stop).
    off_t length() const { return first < 0 ? stop - start : (first - start) + static_cast<off_t>(used); }
};

// Floor's scan from `from`, taking the elements that open before `to`, into
// piece (whose buffer may come from a piece written before).
bool scan(const char* begin, const char* end, off_t from, off_t to, const Markers& m, Piece& piece) {
    piece.start = piece.stop = from;
    if (piece.room(static_cast<std::size_t>(to - from) * (m.encode ? 6 : 1) + 64) == nullptr) return false;
    auto matches = [&](const char* p, const std::string& s) {
        return static_cast<std::size_t>(end - p) >= s.size() && std::memcmp(p, s.data(), s.size()) == 0;
    };
    const char* const limit = begin + to;
    const char* copied = nullptr;  // after the first change: the input bytes before it are in out
    const char* p = begin + from;
    while (p < limit && (p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(limit - p))))) {
        std::size_t k = 0;
        while (k < m.open.size() && !matches(p, m.open[k])) ++k;
        if (k == m.open.size()) {
            ++p;
            continue;
        }
        const char* c1 = p + m.open[k].size();
        const char* c2 = c1;
        while ((c2 = static_cast<const char*>(std::memchr(c2, '<', static_cast<std::size_t>(end - c2)))) &&
               !matches(c2, m.close[k]))
            ++c2;
        if (c2 == nullptr) {
            piece.stopped = true;
            break;
        }
        const auto l1 = static_cast<std::size_t>(c2 - c1);
        if (copied != nullptr && !piece.copy(copied, c1)) return false;
        char* out = piece.room((m.encode ? 6 : 1) * l1);
        if (out == nullptr) return false;
        const auto content = std::span(reinterpret_cast<const std::byte*>(c1), l1);
        const std::size_t l2 = m.encode ? quelmix::encode_bytes(content, reinterpret_cast<std::byte*>(out))
                                        : quelmix::decode_bytes(content, reinterpret_cast<std::byte*>(out));
        // (A conversion changes the bytes exactly when it changes their count.)
        if (copied != nullptr || l2 != l1) {
            if (copied == nullptr) piece.first = c1 - begin;
            piece.used += l2;
            copied = c2;
        }
        p = c2 + m.close[k].size();
        piece.stop = p - begin;
    }
    const off_t past = piece.stopped ? end - begin : std::max<off_t>(piece.stop, to);
    if (copied != nullptr && !piece.copy(copied, begin + past)) return false;
    piece.stop = past;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || (std::strcmp(argv[1], "-b") != 0 && std::strcmp(argv[1], "-c") != 0)) {
        std::fprintf(stderr, "usage: limit -b|-c FILE LANGUAGE...\n");
        return 2;
    }
    Markers m;
    m.encode = argv[1][1] == 'b';
    for (int i = 3; i < argc; ++i) {
        m.open.push_back("<" + std::string(argv[i]) + ">");
        m.close.push_back("</" + std::string(argv[i]) + ">");
    }
    const std::string name = argv[2];
    int fd = ::open(name.c_str(), O_RDWR);
    if (fd < 0) return 1;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0) return 1;
    auto backup = std::async(std::launch::async, make_backup, fd, name, size);

    // The read, in one slice per processor.
    const unsigned threads = processors();
    const std::unique_ptr<char, decltype([](char*) {})> in(map(static_cast<std::size_t>(size) + 1, true));
    if (in == nullptr) return 1;
    const char* const begin = in.get();
    const char* const end = begin + size;
    {
        std::vector<std::future<bool>> reads;
        const off_t slice = size / threads + 1;
        for (off_t at = 0; at < size; at += slice)
            reads.push_back(std::async(std::launch::async, read_at, fd, in.get() + at,
                                       static_cast<std::size_t>(std::min(slice, size - at)), at));
        bool ok = true;
        for (auto& r : reads) ok = r.get() && ok;
        if (!ok) return 1;
    }

    // The cuts: a few chunks per processor (so that the writes of the first
    // overlap the conversion of the last), of at least 1 MiB, each just before
    // a record's start.
    constexpr std::string_view record = "<TEXT>";
    const off_t chunks = std::clamp<off_t>(size >> 20, 1, 4 * static_cast<off_t>(threads));
    std::vector<off_t> cuts{0};
    for (off_t i = 1; i < chunks; ++i) {
        const off_t at = std::max(size * i / chunks, cuts.back() + 1);
        if (at >= size) break;
        const void* r = ::memmem(begin + at, static_cast<std::size_t>(size - at), record.data(), record.size());
        if (r == nullptr) break;
        cuts.push_back(static_cast<const char*>(r) - begin);
    }
    cuts.push_back(size);
    const std::size_t n = cuts.size() - 1;

    // The workers run at most two chunks per processor ahead of the writes,
    // and take the buffers of the pieces written: memory already mapped
    // costs no page faults.
    std::vector<Piece> pieces(n);
    std::vector<std::promise<bool>> done(n);
    std::vector<std::future<bool>> ready;
    for (auto& d : done) ready.push_back(d.get_future());
    std::mutex lock;
    std::condition_variable moved;
    std::size_t written = 0;    // the pieces before this one are written
    std::vector<Piece> spare;   // their buffers
    const std::size_t ahead = 2 * threads;
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < std::min<std::size_t>(threads, n); ++t)
        workers.emplace_back([&] {
            for (std::size_t i; (i = next++) < n;) {
                {
                    std::unique_lock hold(lock);
                    moved.wait(hold, [&] { return i < written + ahead; });
                    if (!spare.empty()) {
                        pieces[i] = std::move(spare.back());
                        spare.pop_back();
                        pieces[i].used = 0, pieces[i].first = -1, pieces[i].stopped = false;
                    }
                }
                done[i].set_value(scan(begin, end, cuts[i], cuts[i + 1], m, pieces[i]));
            }
        });
    auto give_back = [&](std::size_t i) {
        {
            std::lock_guard hold(lock);
            if (i < n && pieces[i].out != nullptr) spare.push_back(std::move(pieces[i]));
            written = i + 1;
        }
        moved.notify_all();
    };

    // The join, in order: each piece is written as soon as it is ready and
    // the backup is flushed.
    std::optional<bool> flushed;  // the backup's outcome, once waited for
    auto backed_up = [&] {
        if (!flushed) flushed = backup.get();
        return *flushed;
    };
    off_t pos = 0;         // the input up to here is accounted for
    off_t out_pos = 0;     // the output's offset for the input at pos
    bool changed = false;  // the output differs from the input from some byte before out_pos
    off_t sent = 0;        // the output before this is on its way to the disk
    bool ok = true;
    for (std::size_t i = 0; i < n && ok; ++i) {
        if (!ready[i].get()) {
            ok = false;
            break;
        }
        if (pos >= cuts[i + 1]) {  // covered by the piece before, whose last element ran over it
            give_back(i);
            continue;
        }
        Piece again;
        Piece& p = pieces[i].start == pos ? pieces[i] : again;
        if (&p == &again && !scan(begin, end, pos, cuts[i + 1], m, again)) {
            ok = false;
            break;
        }
        if (changed || p.first >= 0) {
            if (!backed_up()) {
                ok = false;
                break;
            }
            if (!changed)  // the first change: the output is the input up to it
                ok = write_at(fd, p.out, p.used, p.first);
            else
                ok = (p.first < 0 ? write_at(fd, begin + p.start, static_cast<std::size_t>(p.stop - p.start), out_pos)
                                  : write_at(fd, begin + p.start, static_cast<std::size_t>(p.first - p.start), out_pos) &&
                                        write_at(fd, p.out, p.used, out_pos + (p.first - p.start)));
            changed = true;
        }
        out_pos += p.length();
        if (changed) send_before(fd, sent, out_pos);
        pos = p.stop;
        give_back(i);
        if (p.stopped) break;
    }
    // Unwind the workers before any early return.
    give_back(n);  // (lets every worker on)
    for (std::size_t i = 0; i < n; ++i)
        if (ready[i].valid()) ready[i].wait();
    workers.clear();
    if (!backed_up()) return 1;
    if (!ok) return 1;
    if (!changed) return ::close(fd) == 0 ? 0 : 1;  // nothing changed
    if (::ftruncate(fd, out_pos) != 0 || ::fsync(fd) != 0) return 1;
    return ::close(fd) == 0 ? 0 : 1;
}
