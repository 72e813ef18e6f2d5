// The Linux implementation of the platform layer: file calls by descriptor
// with 64-bit offsets, EINTR and short counts retried, the program path, the
// clock, the process identifier and the terminal key wait.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <termios.h>
#include <vector>
#include <unistd.h>

namespace platform {

namespace {

int g_last_error = 0;

// Records errno of a failed call and passes the failure value through.
template <typename T>
T fail(T value) {
    g_last_error = errno;
    return value;
}

// Chunk limit of one read or write call, well inside ssize_t on every system.
constexpr std::size_t max_io = std::size_t{1} << 30;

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
    if (::close(fd) != 0) return fail(false);
    return true;
}

int last_error() { return g_last_error; }

std::string error_text(int err) { return std::strerror(err); }

File open_rw(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) fail(0);
    return File(fd);
}

File create_rw(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail(0);
    return File(fd);
}

File open_append(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) fail(0);
    return File(fd);
}

File open_scratch_beside(const std::string& path) {
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    int fd = ::open(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd < 0) fail(0);
    return File(fd);
}

File open_read(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(0);
    return File(fd);
}

Offset seek(const File& f, Offset offset) {
    off_t r = ::lseek(f.get(), static_cast<off_t>(offset), SEEK_SET);
    if (r < 0) return fail(Offset{-1});
    return r;
}

std::int64_t read(const File& f, std::span<std::byte> buf) {
    std::size_t done = 0;
    while (done < buf.size()) {
        std::size_t want = std::min(buf.size() - done, max_io);
        ssize_t n = ::read(f.get(), buf.data() + done, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::int64_t{-1});
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

bool write(const File& f, std::span<const std::byte> buf) {
    std::size_t done = 0;
    while (done < buf.size()) {
        std::size_t want = std::min(buf.size() - done, max_io);
        ssize_t n = ::write(f.get(), buf.data() + done, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(false);
        }
        if (n == 0) {
            errno = EIO;
            return fail(false);
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::int64_t read_at(const File& f, Offset offset, std::span<std::byte> buf) {
    std::size_t done = 0;
    while (done < buf.size()) {
        std::size_t want = std::min(buf.size() - done, max_io);
        ssize_t n = ::pread(f.get(), buf.data() + done, want,
                            static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::int64_t{-1});
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

bool write_at(const File& f, Offset offset, std::span<const std::byte> buf) {
    std::size_t done = 0;
    while (done < buf.size()) {
        std::size_t want = std::min(buf.size() - done, max_io);
        ssize_t n = ::pwrite(f.get(), buf.data() + done, want,
                             static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(false);
        }
        if (n == 0) {
            errno = EIO;
            return fail(false);
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

Offset length(const File& f) {
    struct stat st;
    if (::fstat(f.get(), &st) != 0) return fail(Offset{-1});
    return st.st_size;
}

bool set_length(const File& f, Offset len) {
    while (::ftruncate(f.get(), static_cast<off_t>(len)) != 0) {
        if (errno != EINTR) return fail(false);
    }
    return true;
}

bool copy_data(const File& from, const File& to, Offset len) {
    bool kernel = true;
    std::vector<std::byte> buf;
    while (len > 0) {
        if (kernel) {
            auto want = static_cast<std::size_t>(std::min<Offset>(len, static_cast<Offset>(max_io)));
            ssize_t n = ::copy_file_range(from.get(), nullptr, to.get(), nullptr, want, 0);
            if (n > 0) {
                len -= n;
                continue;
            }
            if (n == 0) {  // the source ended early
                errno = EIO;
                return fail(false);
            }
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return fail(false);
            kernel = false;  // not offered here: copy through a buffer
            buf.resize(std::size_t{1} << 20);
        }
        auto want = static_cast<std::size_t>(std::min<Offset>(len, static_cast<Offset>(buf.size())));
        std::int64_t n = read(from, {buf.data(), want});
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return fail(false);
        }
        if (!write(to, {buf.data(), static_cast<std::size_t>(n)})) return false;
        len -= n;
    }
    return true;
}

bool sync(const File& f) {
    while (::fsync(f.get()) != 0) {
        if (errno != EINTR) return fail(false);
    }
    return true;
}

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

std::string program_path(const char* argv0) {
    std::string a = argv0 ? argv0 : "";
    if (a.find('/') != std::string::npos) {
        if (a.front() == '/') return a;
        std::string cwd;
        for (std::size_t size = 256;; size *= 2) {
            cwd.resize(size);
            if (::getcwd(cwd.data(), size) != nullptr) {
                cwd.resize(std::strlen(cwd.c_str()));
                break;
            }
            if (errno != ERANGE) return a;  // no working directory: keep it relative
        }
        if (a.starts_with("./")) a.erase(0, 2);
        return cwd == "/" ? "/" + a : cwd + "/" + a;
    }
    // Found on PATH (or started with an odd argv[0]): ask the kernel.
    std::string exe(PATH_MAX, '\0');
    ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
    if (n <= 0) return a;
    exe.resize(static_cast<std::size_t>(n));
    return exe;
}

int process_id() { return static_cast<int>(::getpid()); }

std::int64_t clock_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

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
