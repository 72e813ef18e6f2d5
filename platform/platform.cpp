// The Linux implementation of the platform layer: file calls by descriptor
// with 64-bit offsets, EINTR and short counts retried, the watch on the input
// that tells this process's changes from other processes' changes, the
// program path, the clock, the process identifier, the stop signals and the
// terminal key wait.
#include "platform.h"

#include "fault.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

using fault::Call;

namespace {

// Per thread: the log's flusher thread must not overwrite the main thread's.
thread_local int g_last_error = 0;

// Records errno of a failed call and passes the failure value through.
template <typename T>
T fail(T value) {
    g_last_error = errno;
    return value;
}

// Chunk limit of one read or write call, well inside ssize_t on every system.
constexpr std::size_t max_io = std::size_t{1} << 30;

// Every system call goes through here: the fault gate may fail it (errno set,
// -1 returned), or ask for a short transfer. An interrupted call is made
// again, except where that is wrong (close).
template <typename F>
auto gated(Call call, bool mutating, F&& f, bool retry_eintr = true) {
    using R = decltype(f(false));
    for (;;) {
        fault::Gate g = fault::enter(call, mutating);
        R r;
        if (g.err != 0) {
            errno = g.err;
            r = R(-1);
        } else {
            r = f(g.shorten);
        }
        int saved = errno;
        fault::leave(g);
        errno = saved;
        if (r == R(-1) && errno == EINTR && retry_eintr) continue;
        return r;
    }
}

std::size_t transfer_size(std::size_t want, bool shorten) { return shorten && want > 1 ? want / 2 : want; }

int open_gated(const char* path, int flags, unsigned mode = 0) {
    bool creates = (flags & O_CREAT) != 0;
    for (;;) {
        int fd = gated(Call::open, creates, [&](bool) { return ::open(path, flags, mode); });
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

}  // namespace

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

int File::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

bool File::close() {
    if (fd_ < 0) return true;
    int fd = release();
    // On Linux the descriptor is gone even when close fails; never retry.
    if (gated(Call::close, false, [&](bool) { return ::close(fd); }, false) != 0) {
        if (errno == EINTR) return true;
        return fail(false);
    }
    return true;
}

int last_error() { return g_last_error; }

std::string error_text(int err) {
    if (err == changed_elsewhere) return "changed by another program";
    return std::strerror(err);
}

File open_rw(const std::string& path) {
    int fd = open_gated(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) fail(0);
    return File(fd);
}

File open_input(const std::string& path) {
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer.
    File f(open_gated(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!f.valid()) return fail(File());
    FileInfo fi;
    if (!info(f, fi)) return File();
    if (!fi.regular) {
        errno = EINVAL;
        return fail(File());
    }
    int flags = ::fcntl(f.get(), F_GETFL);
    if (flags < 0 || ::fcntl(f.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) return fail(File());
    return f;
}

File create_new(const std::string& path, unsigned mode) {
    int fd = open_gated(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) fail(0);
    return File(fd);
}

File open_append(const std::string& path) {
    int fd = open_gated(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) fail(0);
    return File(fd);
}

namespace {

std::string directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

// Errors of an O_TMPFILE open that say the file system has no unnamed files.
bool no_unnamed_files(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOENT; }

}  // namespace

File create_unnamed_beside(const std::string& path, unsigned mode) {
    int fd = open_gated(directory_of(path).c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, mode);
    if (fd < 0) fail(0);
    return File(fd);
}

bool link_unnamed(const File& f, const std::string& path) {
    // Through /proc, which needs no privilege; without /proc, AT_EMPTY_PATH,
    // which needs it.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", f.get());
    if (gated(Call::rename, true, [&](bool) {
            return ::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
        }) == 0)
        return true;
    if (errno == ENOENT &&
        gated(Call::rename, true, [&](bool) { return ::linkat(f.get(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH); }) == 0)
        return true;
    return fail(false);
}

File duplicate(const File& f) {
    int fd = gated(Call::open, false, [&](bool) { return ::fcntl(f.get(), F_DUPFD_CLOEXEC, 0); });
    if (fd < 0) fail(0);
    return File(fd);
}

File open_scratch_beside(const std::string& path) {
    const std::string dir = directory_of(path);
    int fd = open_gated(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd >= 0) return File(fd);
    if (!no_unnamed_files(errno)) return fail(File());
    // No unnamed files here: a new file of our own, whose name goes at once.
    for (int k = 0; k < 100; ++k) {
        std::string name = dir + ".quelmix-scratch-" + std::to_string(::getpid()) + "-" + std::to_string(k);
        File f = create_new(name, 0600);
        if (!f.valid()) {
            if (last_error() == EEXIST) continue;
            return File();
        }
        if (!remove_file(name)) return File();
        return f;
    }
    errno = EEXIST;
    return fail(File());
}

File open_read(const std::string& path) {
    int fd = open_gated(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(0);
    return File(fd);
}

File open_read_nofollow(const std::string& path) {
    int fd = open_gated(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) fail(0);
    return File(fd);
}

// --- the watch on the input --------------------------------------------

namespace {

struct Watched {
    int fd = -1;       // the watched descriptor; -1 when none
    FileInfo left;     // the file as this process last left it
    File notify;       // inotify on it, where the system offers it
    bool changed = false;
};
Watched g_watch;

bool watched(const File& f) { return f.valid() && f.get() == g_watch.fd; }

bool same_state(const FileInfo& a, const FileInfo& b) {
    return a.same_file(b) && a.size == b.size && a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

// 1 when inotify reported a closing writer (or lost events), 0 when not, -1
// when the queue could not be read.
int foreign_events() {
    if (!g_watch.notify.valid()) return 0;
    alignas(inotify_event) char buf[4096];
    ssize_t n = gated(Call::read, false, [&](bool) { return ::read(g_watch.notify.get(), buf, sizeof buf); });
    if (n > 0) return 1;
    if (n < 0 && errno == EAGAIN) return 0;
    return n == 0 ? 0 : -1;
}

// The size a change leaves the watched file with, when the change explains
// it: a write ending at end makes it at least that long.
Offset grown_to(Offset end) { return std::max(g_watch.left.size, end); }

// Before a change: the file is as this process left it.
bool before_change(const File& f) { return !watched(f) || as_left(f); }

// After a change (done: it succeeded; expected: the size it leaves, or -1):
// records the file as this process leaves it. False (changed_elsewhere) when
// the size is not the one the change explains. After a failed change the
// failure's error is kept.
bool after_change(const File& f, bool done, Offset expected) {
    if (!watched(f)) return done;
    const int err = errno, last = g_last_error;
    FileInfo now;
    bool seen = info(f, now);
    if (!done) {
        if (seen) g_watch.left = now;
        errno = err;
        g_last_error = last;
        return false;
    }
    if (!seen) return false;
    if (expected >= 0 && now.size != expected) g_watch.changed = true;
    g_watch.left = now;
    if (g_watch.changed) {
        errno = changed_elsewhere;
        return fail(false);
    }
    return true;
}

}  // namespace

void watch(const File& f, const std::string& path) {
    g_watch = Watched{};
    g_watch.fd = f.get();
    if (!info(f, g_watch.left)) g_watch.changed = true;  // cannot tell: assume the worst
    int fd = gated(Call::open, false, [&](bool) { return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); });
    if (fd < 0) return;  // no inotify: size and times alone tell
    g_watch.notify = File(fd);
    // Writers that close the file, and the file renamed: never this process.
    if (gated(Call::open, false, [&](bool) {
            return ::inotify_add_watch(fd, path.c_str(), IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF);
        }) < 0)
        g_watch.notify = File();
}

bool as_left(const File& f) {
    if (!watched(f)) return true;
    if (!g_watch.changed) {
        int events = foreign_events();
        if (events < 0) return fail(false);
        FileInfo now;
        if (!info(f, now)) return false;
        if (events > 0 || !same_state(now, g_watch.left)) g_watch.changed = true;
    }
    if (g_watch.changed) {
        errno = changed_elsewhere;
        return fail(false);
    }
    return true;
}

bool changed_by_others() { return g_watch.changed; }

Offset seek(const File& f, Offset offset) {
    off_t r = gated(Call::seek, false, [&](bool) { return ::lseek(f.get(), static_cast<off_t>(offset), SEEK_SET); });
    if (r < 0) return fail(Offset{-1});
    return r;
}

namespace {

// The loops shared by the four transfers: retry EINTR and short counts; a
// read ends at the end of the file, a write that moves nothing fails.
template <typename Op>
std::int64_t transfer(std::size_t size, bool is_write, Op&& op) {
    std::size_t done = 0;
    while (done < size) {
        std::size_t want = std::min(size - done, max_io);
        ssize_t n = gated(is_write ? Call::write : Call::read, is_write,
                          [&](bool shorten) { return op(done, transfer_size(want, shorten)); });
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::int64_t{-1});
        }
        if (n == 0) {
            if (!is_write) break;
            errno = EIO;
            return fail(std::int64_t{-1});
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

}  // namespace

std::int64_t read(const File& f, std::span<std::byte> buf) {
    return transfer(buf.size(), false, [&](std::size_t done, std::size_t n) {
        return ::read(f.get(), buf.data() + done, n);
    });
}

bool write(const File& f, std::span<const std::byte> buf) {
    Offset expected = -1;
    if (watched(f)) {
        if (!before_change(f)) return false;
        off_t at = gated(Call::seek, false, [&](bool) { return ::lseek(f.get(), 0, SEEK_CUR); });
        if (at < 0) return fail(false);
        expected = grown_to(at + static_cast<Offset>(buf.size()));
    }
    bool done = transfer(buf.size(), true, [&](std::size_t done, std::size_t n) {
                    return ::write(f.get(), buf.data() + done, n);
                }) >= 0;
    return after_change(f, done, expected);
}

std::int64_t read_at(const File& f, Offset offset, std::span<std::byte> buf) {
    return transfer(buf.size(), false, [&](std::size_t done, std::size_t n) {
        return ::pread(f.get(), buf.data() + done, n, static_cast<off_t>(offset) + static_cast<off_t>(done));
    });
}

bool write_at(const File& f, Offset offset, std::span<const std::byte> buf) {
    if (!before_change(f)) return false;
    const Offset expected = watched(f) ? grown_to(offset + static_cast<Offset>(buf.size())) : -1;
    // A write that makes the file longer would hide a cut made just before it
    // (the size after it is the one it explains): the size is looked at once
    // more at the last moment.
    const bool extends = expected >= 0 && expected > g_watch.left.size;
    bool done = transfer(buf.size(), true, [&](std::size_t done, std::size_t n) -> ssize_t {
                    if (extends && done == 0) {
                        struct stat st;
                        if (::fstat(f.get(), &st) == 0 && static_cast<Offset>(st.st_size) != g_watch.left.size) {
                            g_watch.changed = true;
                            errno = changed_elsewhere;
                            return -1;
                        }
                    }
                    return ::pwrite(f.get(), buf.data() + done, n,
                                    static_cast<off_t>(offset) + static_cast<off_t>(done));
                }) >= 0;
    return after_change(f, done, expected);
}

namespace {
std::int64_t nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

FileInfo info_from(const struct stat& st) {
    FileInfo fi;
    fi.device = static_cast<std::uint64_t>(st.st_dev);
    fi.inode = static_cast<std::uint64_t>(st.st_ino);
    fi.links = static_cast<std::uint64_t>(st.st_nlink);
    fi.mode = static_cast<unsigned>(st.st_mode & 07777);
    fi.size = static_cast<Offset>(st.st_size);
    fi.regular = S_ISREG(st.st_mode);
    fi.directory = S_ISDIR(st.st_mode);
    fi.owner = static_cast<std::uint32_t>(st.st_uid);
    fi.group = static_cast<std::uint32_t>(st.st_gid);
    fi.modified_ns = nanoseconds(st.st_mtim);
    fi.changed_ns = nanoseconds(st.st_ctim);
    return fi;
}
}  // namespace

bool info(const File& f, FileInfo& out) {
    struct stat st;
    if (gated(Call::stat, false, [&](bool) { return ::fstat(f.get(), &st); }) != 0) return fail(false);
    out = info_from(st);
    return true;
}

bool info_of_path(const std::string& path, FileInfo& out) {
    struct stat st;
    if (gated(Call::stat, false, [&](bool) { return ::lstat(path.c_str(), &st); }) != 0) return fail(false);
    out = info_from(st);
    return true;
}

bool info_of_target(const std::string& path, FileInfo& out) {
    struct stat st;
    if (gated(Call::stat, false, [&](bool) { return ::stat(path.c_str(), &st); }) != 0) return fail(false);
    out = info_from(st);
    return true;
}

namespace {
// Whether descriptor fd is open on the file described by in.
bool is_open_on(int fd, const FileInfo& in) {
    struct stat st;
    return gated(Call::stat, false, [&](bool) { return ::fstat(fd, &st); }) == 0 && info_from(st).same_file(in);
}
}  // namespace

bool is_console_file(const File& f) {
    FileInfo in;
    return info(f, in) && (is_open_on(STDOUT_FILENO, in) || is_open_on(STDERR_FILENO, in));
}

void detach_console_from(const File& f) {
    FileInfo in;
    if (!info(f, in)) return;
    const bool out_is = is_open_on(STDOUT_FILENO, in), err_is = is_open_on(STDERR_FILENO, in);
    if (!out_is && !err_is) return;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out_is) ::dup2(err_is ? null : STDERR_FILENO, STDOUT_FILENO);
    if (err_is) ::dup2(null, STDERR_FILENO);
    if (null >= 0) ::close(null);
}

Offset length(const File& f) {
    FileInfo fi;
    if (!info(f, fi)) return -1;
    return fi.size;
}

bool set_length(const File& f, Offset len) {
    if (!before_change(f)) return false;
    bool done = true;
    while (gated(Call::truncate, true, [&](bool) { return ::ftruncate(f.get(), static_cast<off_t>(len)); }) != 0) {
        if (errno != EINTR) {
            done = fail(false);
            break;
        }
    }
    return after_change(f, done, len);
}

bool set_mode(const File& f, unsigned mode) {
    if (!before_change(f)) return false;
    bool done = gated(Call::stat, true, [&](bool) { return ::fchmod(f.get(), static_cast<mode_t>(mode)); }) == 0;
    if (!done) fail(false);
    return after_change(f, done, watched(f) ? g_watch.left.size : -1);
}

bool set_owner(const File& f, std::int64_t owner, std::int64_t group) {
    if (!before_change(f)) return false;
    bool done = gated(Call::stat, true, [&](bool) {
                    return ::fchown(f.get(), static_cast<uid_t>(owner), static_cast<gid_t>(group));
                }) == 0;
    if (!done) fail(false);
    return after_change(f, done, watched(f) ? g_watch.left.size : -1);
}

std::uint32_t user_id() { return static_cast<std::uint32_t>(::geteuid()); }

namespace {
// The buffer of a copy where the kernel cannot copy: static, so that a
// restore needs no memory.
std::byte g_copy_buffer[std::size_t{1} << 20];
// One kernel copy call moves at most this much when a stop request must be
// noticed: a few milliseconds of work on any disk.
constexpr Offset stoppable_chunk = Offset{4} << 20;
}  // namespace

bool copy_file(const File& from, const File& to, Offset len, bool keep_holes, bool stoppable) {
    const int requests = stop_requests();
    const Offset chunk = stoppable ? stoppable_chunk : static_cast<Offset>(max_io);
    auto stopped = [&] { return stoppable && stop_requests() != requests; };
    bool kernel = true;  // false once the kernel declined: copy through the buffer
    for (Offset pos = 0; pos < len;) {
        Offset end = len;
        if (keep_holes) {
            // The next stretch of data; a hole before it stays a hole.
            off_t data = ::lseek(from.get(), static_cast<off_t>(pos), SEEK_DATA);
            if (data < 0 && errno == ENXIO) break;  // only a hole is left
            if (data >= 0) {
                pos = data;
                off_t hole = ::lseek(from.get(), data, SEEK_HOLE);
                if (hole > data) end = std::min<Offset>(len, hole);
            }
            if (pos >= len) break;
        }
        while (pos < end) {
            if (stopped()) {
                errno = EINTR;
                return fail(false);
            }
            if (kernel) {
                auto want = static_cast<std::size_t>(std::min(end - pos, chunk));
                off_t in = static_cast<off_t>(pos), out = static_cast<off_t>(pos);
                if (!before_change(to)) return false;
                ssize_t n = gated(Call::copy, true, [&](bool shorten) {
                    return ::copy_file_range(from.get(), &in, to.get(), &out, transfer_size(want, shorten), 0);
                });
                if (n > 0) {
                    if (!after_change(to, true, watched(to) ? grown_to(pos + n) : -1)) return false;
                    pos += n;
                    continue;
                }
                after_change(to, false, -1);
                if (n == 0) {  // the source ended early
                    errno = EIO;
                    return fail(false);
                }
                if (errno == EINTR) continue;
                if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return fail(false);
                kernel = false;  // not offered here: copy through the buffer
            }
            auto n = static_cast<std::size_t>(std::min<Offset>(end - pos, static_cast<Offset>(sizeof g_copy_buffer)));
            if (read_at(from, pos, {g_copy_buffer, n}) != static_cast<std::int64_t>(n)) {
                if (errno == 0) errno = EIO;
                return fail(false);
            }
            if (!write_at(to, pos, {g_copy_buffer, n})) return false;
            pos += static_cast<Offset>(n);
        }
    }
    return true;
}

bool reserve(const File& f, Offset from, Offset to) {
    if (to <= from) return true;
    if (!before_change(f)) return false;
    const Offset expected = watched(f) ? g_watch.left.size : -1;
    for (;;) {
        int r = gated(Call::allocate, true, [&](bool) {
            return ::fallocate(f.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(to - from));
        });
        if (r == 0) return after_change(f, true, expected);
        if (errno == EINTR) continue;
        if (errno == EOPNOTSUPP || errno == ENOSYS) return true;  // nothing to reserve with
        fail(false);
        return after_change(f, false, -1);
    }
}

Offset next_data(const File& f, Offset from) {
    off_t r = gated(Call::seek, false, [&](bool) { return ::lseek(f.get(), static_cast<off_t>(from), SEEK_DATA); });
    if (r >= 0) return r;
    if (errno == ENXIO) {  // only a hole from here on
        struct stat st;
        if (::fstat(f.get(), &st) == 0) return std::max<Offset>(from, st.st_size);
    }
    return from;  // no answer: take it as data
}

Offset next_hole(const File& f, Offset from) {
    off_t r = gated(Call::seek, false, [&](bool) { return ::lseek(f.get(), static_cast<off_t>(from), SEEK_HOLE); });
    if (r >= 0) return r;
    struct stat st;
    if (::fstat(f.get(), &st) == 0) return std::max<Offset>(from, st.st_size);
    return from;
}

bool punch_hole(const File& f, Offset at, Offset n) {
    if (n <= 0) return true;
    if (!before_change(f)) return false;
    const Offset expected = watched(f) ? g_watch.left.size : -1;
    for (;;) {
        int r = gated(Call::allocate, true, [&](bool) {
            return ::fallocate(f.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                               static_cast<off_t>(n));
        });
        if (r == 0) return after_change(f, true, expected);
        if (errno != EINTR) {
            fail(false);
            return after_change(f, false, -1);
        }
    }
}

Offset file_size_limit() {
    struct rlimit rl;
    if (::getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return -1;
    return static_cast<Offset>(rl.rlim_cur);
}

bool rename_file(const std::string& from, const std::string& to) {
    if (gated(Call::rename, true, [&](bool) { return ::rename(from.c_str(), to.c_str()); }) != 0) return fail(false);
    return true;
}

bool remove_file(const std::string& path) {
    if (gated(Call::unlink, true, [&](bool) { return ::unlink(path.c_str()); }) != 0) return fail(false);
    return true;
}

bool sync_directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    File d(open_gated(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d.valid()) return fail(false);
    return sync(d);
}

int try_lock(const File& f) {
    for (;;) {
        if (gated(Call::lock, false, [&](bool) { return ::flock(f.get(), LOCK_EX | LOCK_NB); }) == 0) return 0;
        if (errno != EINTR) return fail(errno);
    }
}

void start_writeback(const File& f, Offset from, Offset length) {
    (void)gated(Call::sync, false,
                [&](bool) { return ::sync_file_range(f.get(), from, length, SYNC_FILE_RANGE_WRITE); });
}

bool sync(const File& f) {
    while (gated(Call::sync, false, [&](bool) { return ::fsync(f.get()); }) != 0)
        if (errno != EINTR) return fail(false);
    return true;
}

namespace {
volatile std::sig_atomic_t g_stop_signal = 0;
volatile std::sig_atomic_t g_stop_requests = 0;
void note_stop(int sig) {
    if (g_stop_signal == 0) g_stop_signal = sig;
    g_stop_requests = g_stop_requests + 1;
}
}  // namespace

void install_stop_signals() {
    fault::arm();
    ::signal(SIGXFSZ, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = note_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

int stop_signal() { return g_stop_signal; }

int stop_requests() { return g_stop_requests; }

namespace {
void write_fd(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere left to report a console failure
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}
}  // namespace

void write_stdout(std::string_view text) { write_fd(STDOUT_FILENO, text); }
void write_stderr(std::string_view text) { write_fd(STDERR_FILENO, text); }

namespace {
// The working directory, or the empty string when it cannot be read.
std::string working_directory() {
    std::string cwd;
    for (std::size_t size = 256;; size *= 2) {
        cwd.resize(size);
        if (::getcwd(cwd.data(), size) != nullptr) {
            cwd.resize(std::strlen(cwd.c_str()));
            return cwd;
        }
        if (errno != ERANGE) return {};
    }
}
}  // namespace

std::string absolute_path(const std::string& path) {
    if (path.starts_with('/')) return path;
    std::string cwd = working_directory();
    if (cwd.empty()) return path;  // no working directory: keep it relative
    std::string rel = path.starts_with("./") ? path.substr(2) : path;
    return cwd == "/" ? "/" + rel : cwd + "/" + rel;
}

std::string program_path(const char* argv0) {
    std::string a = argv0 ? argv0 : "";
    if (a.find('/') != std::string::npos) return absolute_path(a);
    // Found on PATH (or started with an odd argv[0]): ask the kernel.
    std::string exe(PATH_MAX, '\0');
    ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
    if (n <= 0) return a;
    exe.resize(static_cast<std::size_t>(n));
    return exe;
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

bool stderr_info(FileInfo& out) {
    struct stat st;
    if (gated(Call::stat, false, [&](bool) { return ::fstat(STDERR_FILENO, &st); }) != 0) return fail(false);
    out = info_from(st);
    return true;
}

void block_signals_in_this_thread() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

int process_id() { return static_cast<int>(::getpid()); }

std::int64_t clock_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::int64_t monotonic_ns() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

LocalTime local_time(std::int64_t seconds) {
    auto now = static_cast<std::time_t>(seconds);
    struct tm tm {};
    ::localtime_r(&now, &tm);
    return {tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

void wait_key() {
    if (!::isatty(STDIN_FILENO)) return;  // scripts and pipes never wait
    struct termios saved;
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) return;
    struct termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;

    // The stop signals are held back except inside ppoll, which they then
    // interrupt: a signal that comes just before the wait still ends it.
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    sigset_t block, before, during;
    sigemptyset(&block);
    for (int sig : signals) sigaddset(&block, sig);
    ::sigprocmask(SIG_BLOCK, &block, &before);
    during = before;
    for (int sig : signals) sigdelset(&during, sig);
    struct sigaction sa {};
    sa.sa_handler = note_stop;
    sigemptyset(&sa.sa_mask);
    struct sigaction old[4];
    for (int k = 0; k < 4; ++k) ::sigaction(signals[k], &sa, &old[k]);

    const int requests = g_stop_requests;
    if (g_stop_signal == 0 && ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        while (g_stop_requests == requests) {
            int r = ::ppoll(&p, 1, nullptr, &during);
            if (r > 0) {
                char c;
                (void)!::read(STDIN_FILENO, &c, 1);
                break;
            }
            if (r < 0 && errno != EINTR) break;
        }
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }

    for (int k = 0; k < 4; ++k) ::sigaction(signals[k], &old[k], nullptr);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace platform

// --- a program installed for many users --------------------------------
// (Its headers are here, with the section, rather than at the top.)

#include <pwd.h>
#include <sys/ioctl.h>

#include <cstdlib>
#include <vector>

namespace platform {

namespace {

// The value of an environment variable; empty when unset.
std::string environment(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

// An XDG folder variable where it holds an absolute path (a relative one
// is to be ignored), else the home folder with the default below it.
std::string xdg_folder(const char* variable, const char* below_home) {
    std::string v = environment(variable);
    if (is_absolute(v)) return v;
    std::string home = home_directory();
    return home.empty() ? std::string() : join_path(home, below_home);
}

}  // namespace

std::string home_directory() {
    if (std::string home = environment("HOME"); !home.empty()) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr)
        return {};
    return found->pw_dir;
}

std::string user_config_directory() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }
std::string user_state_directory() { return xdg_folder("XDG_STATE_HOME", ".local/state"); }

std::string join_path(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

std::string folder_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool is_absolute(const std::string& path) { return path.starts_with('/'); }

bool make_private_folders(const std::string& path) {
    // Each level from the top: what exists is left as it is.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        std::string level = path.substr(0, end);
        if (!level.empty() && !level.ends_with('/')) {
            int made = gated(Call::open, true, [&](bool) { return ::mkdir(level.c_str(), 0700); });
            if (made == 0) {
                // The umask may have taken bits away: the folder is the user's, whole.
                if (gated(Call::stat, true, [&](bool) { return ::chmod(level.c_str(), 0700); }) != 0) return fail(false);
            } else if (errno != EEXIST) {
                return fail(false);
            }
        }
        if (end == std::string::npos) break;
    }
    FileInfo fi;
    if (!info_of_target(path, fi)) return false;
    if (!fi.directory) {
        errno = ENOTDIR;
        return fail(false);
    }
    return true;
}

bool folder_writable(const std::string& path) {
    return gated(Call::stat, false, [&](bool) {
               return ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS);
           }) == 0;
}

int stderr_columns() {
    struct winsize ws {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

}  // namespace platform
