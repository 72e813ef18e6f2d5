// The Linux implementation of the platform layer: file calls by descriptor
// with 64-bit offsets, EINTR and short counts retried, the program path, the
// clock, the process identifier and the terminal key wait.
#include "platform.h"

#include "fault.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <vector>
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

std::string error_text(int err) { return std::strerror(err); }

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

File open_scratch_beside(const std::string& path) {
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    int fd = open_gated(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd < 0) fail(0);
    return File(fd);
}

File open_read(const std::string& path) {
    int fd = open_gated(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(0);
    return File(fd);
}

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
    return transfer(buf.size(), true, [&](std::size_t done, std::size_t n) {
               return ::write(f.get(), buf.data() + done, n);
           }) >= 0;
}

std::int64_t read_at(const File& f, Offset offset, std::span<std::byte> buf) {
    return transfer(buf.size(), false, [&](std::size_t done, std::size_t n) {
        return ::pread(f.get(), buf.data() + done, n, static_cast<off_t>(offset) + static_cast<off_t>(done));
    });
}

bool write_at(const File& f, Offset offset, std::span<const std::byte> buf) {
    return transfer(buf.size(), true, [&](std::size_t done, std::size_t n) {
               return ::pwrite(f.get(), buf.data() + done, n, static_cast<off_t>(offset) + static_cast<off_t>(done));
           }) >= 0;
}

namespace {
FileInfo info_from(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_nlink), static_cast<unsigned>(st.st_mode & 07777),
            static_cast<Offset>(st.st_size), S_ISREG(st.st_mode)};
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

Offset length(const File& f) {
    FileInfo fi;
    if (!info(f, fi)) return -1;
    return fi.size;
}

bool set_length(const File& f, Offset len) {
    while (gated(Call::truncate, true, [&](bool) { return ::ftruncate(f.get(), static_cast<off_t>(len)); }) != 0)
        if (errno != EINTR) return fail(false);
    return true;
}

bool set_mode(const File& f, unsigned mode) {
    if (gated(Call::stat, true, [&](bool) { return ::fchmod(f.get(), static_cast<mode_t>(mode)); }) != 0)
        return fail(false);
    return true;
}

bool copy_file(const File& from, const File& to, Offset len, bool keep_holes) {
    std::vector<std::byte> buf;  // only where the kernel cannot copy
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
            auto want = static_cast<std::size_t>(std::min<Offset>(end - pos, static_cast<Offset>(max_io)));
            if (buf.empty()) {
                off_t in = static_cast<off_t>(pos), out = static_cast<off_t>(pos);
                ssize_t n = gated(Call::copy, true, [&](bool shorten) {
                    return ::copy_file_range(from.get(), &in, to.get(), &out, transfer_size(want, shorten), 0);
                });
                if (n > 0) {
                    pos += n;
                    continue;
                }
                if (n == 0) {  // the source ended early
                    errno = EIO;
                    return fail(false);
                }
                if (errno == EINTR) continue;
                if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return fail(false);
                buf.resize(std::size_t{1} << 20);  // not offered here: copy through a buffer
            }
            auto n = static_cast<std::size_t>(std::min<Offset>(end - pos, static_cast<Offset>(buf.size())));
            if (read_at(from, pos, {buf.data(), n}) != static_cast<std::int64_t>(n)) {
                if (errno == 0) errno = EIO;
                return fail(false);
            }
            if (!write_at(to, pos, {buf.data(), n})) return false;
            pos += static_cast<Offset>(n);
        }
    }
    return true;
}

bool reserve(const File& f, Offset from, Offset to) {
    if (to <= from) return true;
    for (;;) {
        int r = gated(Call::allocate, true, [&](bool) {
            return ::fallocate(f.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(to - from));
        });
        if (r == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EOPNOTSUPP || errno == ENOSYS) return true;  // nothing to reserve with
        return fail(false);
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
    for (;;) {
        int r = gated(Call::allocate, true, [&](bool) {
            return ::fallocate(f.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                               static_cast<off_t>(n));
        });
        if (r == 0) return true;
        if (errno != EINTR) return fail(false);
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

bool sync(const File& f) {
    while (gated(Call::sync, false, [&](bool) { return ::fsync(f.get()); }) != 0)
        if (errno != EINTR) return fail(false);
    return true;
}

namespace {
volatile std::sig_atomic_t g_stop_signal = 0;
void note_stop(int sig) { g_stop_signal = sig; }
}  // namespace

void install_stop_signals() {
    ::signal(SIGXFSZ, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = note_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

int stop_signal() { return g_stop_signal; }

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

namespace {

struct termios g_saved_tty;
volatile std::sig_atomic_t g_tty_changed = 0;

// An interrupt during the key wait: put the terminal back, then die of the
// same signal as the user asked.
void restore_tty_and_reraise(int sig) {
    if (g_tty_changed) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tty);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

void wait_key() {
    if (!::isatty(STDIN_FILENO)) return;  // scripts and pipes never wait
    if (::tcgetattr(STDIN_FILENO, &g_saved_tty) != 0) return;
    struct termios raw = g_saved_tty;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;

    struct sigaction sa {};
    sa.sa_handler = restore_tty_and_reraise;
    sigemptyset(&sa.sa_mask);
    struct sigaction old_int, old_term, old_hup, old_quit;
    ::sigaction(SIGINT, &sa, &old_int);
    ::sigaction(SIGTERM, &sa, &old_term);
    ::sigaction(SIGHUP, &sa, &old_hup);
    ::sigaction(SIGQUIT, &sa, &old_quit);

    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
        g_tty_changed = 1;
        char c;
        while (::read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) {
        }
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tty);
        g_tty_changed = 0;
    }

    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
}

}  // namespace platform
