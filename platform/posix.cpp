// The Linux implementation of the platform layer: file calls by descriptor
// with 64-bit offsets, EINTR and short counts retried, names relative to an
// open directory, tags as extended attributes, the watch on the input that
// tells this process's changes from other processes' changes, the program
// path, the clock, the process identifier, the stop signals and the terminal
// key wait.
#include "fault.h"
#include "layer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <cstdlib>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/xattr.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>
#include <termios.h>

#include <vector>
#include <unistd.h>

namespace platform {

using fault::Call;
using namespace detail;

namespace {

// Records errno of a failed call and passes the failure value through.
template <typename T>
T fail(T value) {
    set_error(errno);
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

std::string error_text(int err) {
    if (err == changed_elsewhere) return "changed by another program";
    return std::strerror(err);
}

File open_rw(const std::string& path) {
    int fd = open_gated(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) fail(0);
    return File(fd);
}

File open_append(const std::string& path) {
    const bool root = ::geteuid() == 0;
    const bool privileged = root || ::geteuid() != ::getuid() || ::getegid() != ::getgid();
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    const unsigned mode = root ? 0600 : 0644;
    File f;
    struct stat folder {};
    bool shared = false;  // a folder that others can write, for a privileged process
    if (privileged) {
        const std::string dir = folder_of(path), leaf = name_in_directory(path);
        File d(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!d.valid() || ::fstat(d.get(), &folder) != 0) return fail(File());
        shared = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (shared) {
            for (;;) {
                int fd = gated(Call::open, true, [&](bool) {
                    return ::openat(d.get(), leaf.c_str(), flags | O_NOFOLLOW, static_cast<mode_t>(mode));
                });
                if (fd >= 0 || errno != EINTR) {
                    f = File(fd);
                    break;
                }
            }
        }
    }
    if (!shared) f = File(open_gated(path.c_str(), flags, mode));
    if (!f.valid()) return fail(File());
    struct stat st {}, err {};
    if (::fstat(f.get(), &st) != 0) return fail(File());
    const bool ok = S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(f.get())) ||
                    (S_ISFIFO(st.st_mode) && ::fstat(STDERR_FILENO, &err) == 0 && err.st_dev == st.st_dev &&
                     err.st_ino == st.st_ino);
    if (!ok) return failed(EINVAL, File());
    if (shared && ((st.st_uid != ::geteuid() && st.st_uid != folder.st_uid) || st.st_nlink != 1))
        return failed(EACCES, File());
    // Blocking again from here on: a write waits for a slow disk or reader.
    const int now = ::fcntl(f.get(), F_GETFL);
    if (now < 0 || ::fcntl(f.get(), F_SETFL, now & ~O_NONBLOCK) != 0) return fail(File());
    return f;
}

std::string untrusted_config(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};  // no INI to read at all
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return "owned by uid " + std::to_string(st.st_uid) + ", not by you or root";
    if ((st.st_mode & S_IWOTH) != 0) return "writable by every user";
    if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid() && st.st_gid != 0)
        return "writable by the users of group " + std::to_string(st.st_gid);
    return {};
}

namespace {

// The free bytes of the log's file system, looked at again after every
// this many bytes appended: near a full disk, appends reserve their space
// first.
constexpr std::int64_t free_space_recheck = std::int64_t{1} << 20;
constexpr std::int64_t low_free_space = std::int64_t{4} << 20;

struct AppendState {
    int fd = -1;
    std::int64_t until_recheck = 0;
    bool low = false;
};
thread_local AppendState g_append;

}  // namespace

bool append_whole(const File& f, std::span<const std::byte> bytes) {
    const auto n = static_cast<std::int64_t>(bytes.size());
    if (g_append.fd != f.get() || (g_append.until_recheck -= n) <= 0) {
        struct statvfs vfs;
        g_append.fd = f.get();
        g_append.until_recheck = free_space_recheck;
        g_append.low = ::fstatvfs(f.get(), &vfs) == 0 &&
                       static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize) < low_free_space;
    }
    if (g_append.low) {
        // Near a full disk: the space behind the end first, so that the
        // write cannot stop half-way for want of it.
        struct stat st;
        if (::fstat(f.get(), &st) == 0 &&
            gated(Call::allocate, true, [&](bool) {
                return ::fallocate(f.get(), FALLOC_FL_KEEP_SIZE, st.st_size, static_cast<off_t>(n));
            }) != 0 &&
            errno == ENOSPC)
            return fail(false);
    }
    fault::writing(bytes.size());
    ssize_t w = gated(Call::write, true, [&](bool shorten) {
        return ::write(f.get(), bytes.data(), transfer_size(bytes.size(), shorten));
    });
    if (w == n) return true;
    const int err = w < 0 ? errno : ENOSPC;
    if (w > 0) {
        // A part went in: it is cut off again where it is still the end of
        // the file (with O_APPEND the position is the end of what was written).
        off_t end = ::lseek(f.get(), 0, SEEK_CUR);
        struct stat st;
        if (end >= w && ::fstat(f.get(), &st) == 0 && st.st_size == end)
            (void)gated(Call::truncate, true, [&](bool) { return ::ftruncate(f.get(), end - w); });
    }
    errno = err;
    return fail(false);
}

std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

File detail::open_to_read(const std::string& path) {
    int fd = open_gated(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) fail(0);
    return File(fd);
}

bool detail::is_separator(char c) { return c == '/'; }

char detail::separator() { return '/'; }

std::size_t detail::root_length(const std::string&) { return 0; }

namespace {


// The path the kernel gives an open descriptor (its name now), or fallback.
std::string path_of_descriptor(int fd, const std::string& fallback) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    std::string p(PATH_MAX, '\0');
    ssize_t n = ::readlink(self, p.data(), p.size());
    if (n <= 0 || p[0] != '/') return fallback;
    p.resize(static_cast<std::size_t>(n));
    return p;
}

}  // namespace

Dir open_directory(const std::string& path) {
    Dir d;
    int fd = open_gated(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that may be searched but not listed can still be used by
    // name; only its flush then fails.
    if (fd < 0 && errno == EACCES) {
        fd = open_gated(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        d.flushable_ = false;
    }
    if (fd < 0) return fail(Dir());
    d.handle_ = File(fd);
    FileInfo fi;
    if (!info(d.handle_, fi)) return Dir();
    d.device_ = fi.device;
    d.inode_ = fi.inode;
    d.path_ = path_of_descriptor(fd, absolute_path(path));
    return d;
}

Dir open_directory_of(const std::string& path) { return open_directory(folder_of(path)); }

namespace {
int dir_fd(const Dir& dir) { return dir.valid() ? dir.handle().get() : AT_FDCWD; }
}  // namespace

File open_input(const Dir& dir, const std::string& name) {
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer.
    File f(gated(Call::open, false, [&](bool) {
        return ::openat(dir_fd(dir), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    if (!f.valid()) return fail(File());
    FileInfo fi;
    if (!info(f, fi)) return File();
    if (!fi.regular) {
        errno = fi.directory ? EISDIR : EINVAL;
        return fail(File());
    }
    return f;
}

std::string name_as_stored(const File&, const std::string& leaf) { return leaf; }

File reopen_writable(const File& f, const Dir& dir, const std::string& name) {
    // Through the open file itself, so that no name can lead elsewhere
    // meanwhile; without /proc, by its name, which must still lead to it.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", f.get());
    File w(open_gated(self, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!w.valid()) fail(0);
    if (!w.valid() && last_error() == ENOENT) {
        w = File(gated(Call::open, false, [&](bool) {
            return ::openat(dir_fd(dir), name.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        }));
        if (!w.valid()) return fail(File());
    }
    if (!w.valid()) return File();
    FileInfo a, b;
    if (!info(f, a) || !info(w, b)) return File();
    if (!a.same_file(b)) {
        errno = name_moved;
        return fail(File());
    }
    int flags = ::fcntl(w.get(), F_GETFL);
    if (flags < 0 || ::fcntl(w.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) return fail(File());
    return w;
}

File create_new_in(const Dir& dir, const std::string& name, unsigned mode) {
    int fd = gated(Call::open, true, [&](bool) {
        return ::openat(dir_fd(dir), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
    });
    if (fd < 0) fail(0);
    return File(fd);
}

bool no_unnamed_files(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOENT; }

File create_unnamed_in(const Dir& dir, unsigned mode) {
    int fd = gated(Call::open, false, [&](bool) {
        return ::openat(dir_fd(dir), ".", O_RDWR | O_TMPFILE | O_CLOEXEC, static_cast<mode_t>(mode));
    });
    if (fd < 0) fail(0);
    return File(fd);
}

bool link_unnamed_in(const File& f, const Dir& dir, const std::string& name) {
    // Through /proc, which needs no privilege; without /proc, AT_EMPTY_PATH,
    // which needs it.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", f.get());
    if (gated(Call::rename, true, [&](bool) {
            return ::linkat(AT_FDCWD, self, dir_fd(dir), name.c_str(), AT_SYMLINK_FOLLOW);
        }) == 0)
        return true;
    if (errno == ENOENT && gated(Call::rename, true, [&](bool) {
                               return ::linkat(f.get(), "", dir_fd(dir), name.c_str(), AT_EMPTY_PATH);
                           }) == 0)
        return true;
    return fail(false);
}

File duplicate(const File& f) {
    int fd = gated(Call::open, false, [&](bool) { return ::fcntl(f.get(), F_DUPFD_CLOEXEC, 0); });
    if (fd < 0) fail(0);
    return File(fd);
}

File open_scratch_in(const Dir& dir) {
    File f = create_unnamed_in(dir, 0600);
    if (f.valid()) return f;
    if (!no_unnamed_files(last_error())) return File();
    // No unnamed files here: a new file of our own, whose name goes at once.
    for (int k = 0; k < 100; ++k) {
        std::string name = ".quelmix-scratch-" + std::to_string(::getpid()) + "-" + std::to_string(k);
        f = create_new_in(dir, name, 0600);
        if (!f.valid()) {
            if (last_error() == EEXIST) continue;
            return File();
        }
        if (!remove_in(dir, name)) return File();
        return f;
    }
    errno = EEXIST;
    return fail(File());
}

std::string scratch_folder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && tmp[0] == '/' ? std::string(tmp) : std::string("/tmp");
}

File standard_input() { return File(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)); }
File standard_output() { return File(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)); }

File open_read_nofollow_in(const Dir& dir, const std::string& name) {
    int fd = gated(Call::open, false, [&](bool) {
        return ::openat(dir_fd(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    });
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
        if (is_write) fault::writing(want);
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
    const bool extends = expected >= 0 && expected > left_size();
    bool done = transfer(buf.size(), true, [&](std::size_t done, std::size_t n) -> ssize_t {
                    if (extends && done == 0) {
                        struct stat st;
                        if (::fstat(f.get(), &st) == 0 && static_cast<Offset>(st.st_size) != left_size()) {
                            note_changed();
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

bool info_in(const Dir& dir, const std::string& name, FileInfo& out) {
    struct stat st;
    if (gated(Call::stat, false, [&](bool) {
            return ::fstatat(dir_fd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        }) != 0)
        return fail(false);
    out = info_from(st);
    return true;
}

bool info_of_target_in(const Dir& dir, const std::string& name, FileInfo& out) {
    struct stat st;
    if (gated(Call::stat, false, [&](bool) { return ::fstatat(dir_fd(dir), name.c_str(), &st, 0); }) != 0)
        return fail(false);
    out = info_from(st);
    return true;
}

bool may_have_other_mounts(const File& f, const Dir& dir, const std::string& name) {
    // The mount of each by its identifier: a file bound over a name in the
    // directory is on a mount of its own.
    struct statx of_file {}, of_dir {};
    if (::statx(f.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &of_file) != 0 ||
        ::statx(dir_fd(dir), "", AT_EMPTY_PATH, STATX_MNT_ID, &of_dir) != 0 ||
        (of_file.stx_mask & of_dir.stx_mask & STATX_MNT_ID) == 0)
        return true;
    if (of_file.stx_mnt_id != of_dir.stx_mnt_id) return true;
    // The mounts: "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ..." a line each,
    // with spaces and the like in names as octal escapes.
    File info(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!info.valid()) return true;
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(info.get(), buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            return true;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    struct Mount {
        std::uint64_t id = 0;
        std::string device, root, point;
    };
    auto unescape = [](std::string_view field) {
        std::string out;
        for (std::size_t i = 0; i < field.size(); ++i) {
            if (field[i] == '\\' && i + 3 < field.size()) {
                out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
                i += 3;
            } else {
                out += field[i];
            }
        }
        return out;
    };
    std::vector<Mount> mounts;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        std::string_view fields[5];
        int k = 0;
        for (; k < 5 && !line.empty(); ++k) {
            const std::size_t space = line.find(' ');
            fields[k] = line.substr(0, space);
            line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
        }
        if (k < 5) return true;
        Mount m;
        m.id = std::strtoull(std::string(fields[0]).c_str(), nullptr, 10);
        m.device = std::string(fields[2]);
        m.root = unescape(fields[3]);
        m.point = unescape(fields[4]);
        mounts.push_back(std::move(m));
    }
    const std::string device = std::to_string(of_file.stx_dev_major) + ":" + std::to_string(of_file.stx_dev_minor);
    // The directory's path within its file system: its mount's root and its
    // path below the mount's point.
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir_fd(dir));
    char path[PATH_MAX + 1];
    const ssize_t len = ::readlink(link, path, PATH_MAX);
    if (len <= 0) return true;
    const std::string seen(path, static_cast<std::size_t>(len));
    std::string inside;
    for (const Mount& m : mounts) {
        if (m.id != of_dir.stx_mnt_id) continue;
        if (m.point != "/" && seen != m.point && !seen.starts_with(m.point + "/")) return true;
        inside = (m.root == "/" ? std::string() : m.root) + (m.point == "/" ? seen : seen.substr(m.point.size()));
        if (inside.empty()) inside = "/";
    }
    if (inside.empty()) return true;
    // Another mount of the same file system whose root holds the file (a
    // folder above it, or the file itself) reaches it by another name.
    const std::string file = (inside == "/" ? std::string() : inside) + "/" + name;
    for (const Mount& m : mounts) {
        if (m.id == of_dir.stx_mnt_id || m.device != device) continue;
        if (m.root == "/" || file == m.root || file.starts_with(m.root + "/")) return true;
    }
    return false;
}

bool is_link_in(const Dir& dir, const std::string& name) {
    struct stat st;
    return gated(Call::stat, false, [&](bool) {
               return ::fstatat(dir_fd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
           }) == 0 &&
           S_ISLNK(st.st_mode);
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
    // The size after the call is the one asked for, whatever another program
    // did to it just before (a cut, then zeros where it cut, or an append
    // cut off): the size is looked at once more at the last moment.
    const bool look = watched(f) && watch_knows();
    bool done = true;
    while (gated(Call::truncate, true, [&](bool) {
               if (look) {
                   struct stat st;
                   if (::fstat(f.get(), &st) == 0 && static_cast<Offset>(st.st_size) != left_size()) {
                       note_changed();
                       errno = changed_elsewhere;
                       return -1;
                   }
               }
               return ::ftruncate(f.get(), static_cast<off_t>(len));
           }) != 0) {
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
    return after_change(f, done, watched(f) ? left_size() : -1);
}

bool set_owner(const File& f, std::int64_t owner, std::int64_t group) {
    if (!before_change(f)) return false;
    bool done = gated(Call::stat, true, [&](bool) {
                    return ::fchown(f.get(), static_cast<uid_t>(owner), static_cast<gid_t>(group));
                }) == 0;
    if (!done) fail(false);
    return after_change(f, done, watched(f) ? left_size() : -1);
}

std::uint32_t user_id() { return static_cast<std::uint32_t>(::geteuid()); }

std::int64_t detail::kernel_copy(const File& from, const File& to, Offset pos, Offset n) {
    off_t in = static_cast<off_t>(pos), out = static_cast<off_t>(pos);
    ssize_t r = gated(Call::copy, true, [&](bool shorten) {
        return ::copy_file_range(from.get(), &in, to.get(), &out, transfer_size(static_cast<std::size_t>(n), shorten), 0);
    });
    if (r > 0) return r;
    if (r == 0) {  // nothing copied: the source ended early
        errno = EIO;
        return fail(std::int64_t{-1});
    }
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) return 0;  // not offered here
    return fail(std::int64_t{-1});
}

bool reserve(const File& f, Offset from, Offset to) {
    if (to <= from) return true;
    if (!before_change(f)) return false;
    const Offset expected = watched(f) ? left_size() : -1;
    for (;;) {
        int r = gated(Call::allocate, true, [&](bool) {
            return ::fallocate(f.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(to - from));
        });
        if (r == 0) return after_change(f, true, expected);
        if (errno == EINTR) continue;
        // Nothing to reserve with. The call is the run's own all the same:
        // ext2 and ext3 move the file's times before they refuse it.
        if (errno == EOPNOTSUPP || errno == ENOSYS) return after_change(f, true, expected);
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
    const Offset expected = watched(f) ? left_size() : -1;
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

bool rename_in(const Dir& dir, const std::string& from, const std::string& to) {
    if (gated(Call::rename, true, [&](bool) {
            return ::renameat(dir_fd(dir), from.c_str(), dir_fd(dir), to.c_str());
        }) != 0)
        return fail(false);
    return true;
}

bool remove_in(const Dir& dir, const std::string& name) {
    if (gated(Call::unlink, true, [&](bool) { return ::unlinkat(dir_fd(dir), name.c_str(), 0); }) != 0)
        return fail(false);
    return true;
}

bool sync_directory(const Dir& dir) {
    if (!dir.valid()) {
        errno = EBADF;
        return fail(false);
    }
    return sync(dir.handle());
}

namespace {
// Tags are extended attributes of the user namespace.
std::string tag_attribute(const std::string& name) { return "user." + name; }
}  // namespace

int read_tag(const File& f, const std::string& name, std::string& value) {
    const std::string attr = tag_attribute(name);
    // A tag of any size: its size asked for first, and again where it grew.
    for (int tries = 0; tries < 4; ++tries) {
        ssize_t size = gated(Call::tag, false, [&](bool) { return ::fgetxattr(f.get(), attr.c_str(), nullptr, 0); });
        if (size < 0) return errno == ENODATA ? 0 : fail(-1);
        value.resize(static_cast<std::size_t>(size));
        ssize_t n = ::fgetxattr(f.get(), attr.c_str(), value.data(), value.size());
        if (n >= 0) {
            value.resize(static_cast<std::size_t>(n));
            return 1;
        }
        if (errno == ENODATA) return 0;
        if (errno != ERANGE) return fail(-1);
    }
    errno = ERANGE;
    return fail(-1);
}

bool write_tag(const File& f, const std::string& name, std::string_view value, bool even_if_changed) {
    if (!even_if_changed && !before_change(f)) return false;
    const std::string attr = tag_attribute(name);
    bool done = gated(Call::tag, true, [&](bool) {
                    return ::fsetxattr(f.get(), attr.c_str(), value.data(), value.size(), 0);
                }) == 0;
    if (!done) return fail(false);
    if (even_if_changed && (!watched(f) || !watch_knows())) return true;
    return after_change(f, done, watched(f) ? left_size() : -1);
}

bool remove_tag(const File& f, const std::string& name) {
    // Taking a tag off touches no byte of the file: it is done also once
    // another process has changed the file.
    const std::string attr = tag_attribute(name);
    bool done = gated(Call::tag, true, [&](bool) { return ::fremovexattr(f.get(), attr.c_str()); }) == 0;
    if (!done && errno == ENODATA) done = true;  // gone already
    if (!done) return fail(false);
    if (watched(f) && watch_knows()) return after_change(f, true, left_size());
    return true;
}

int read_capabilities(const File& f, std::string& value) {
    char buf[256];  // a capability set is 20 or 24 bytes; read as a look at the file
    const ssize_t n =
        gated(Call::stat, false, [&](bool) { return ::fgetxattr(f.get(), "security.capability", buf, sizeof buf); });
    if (n >= 0) {
        value.assign(buf, static_cast<std::size_t>(n));
        return 1;
    }
    if (errno == ENODATA || no_tags(errno)) return 0;
    return fail(-1);
}

bool write_capabilities(const File& f, const std::string& value) {
    if (gated(Call::tag, true, [&](bool) {
            return ::fsetxattr(f.get(), "security.capability", value.data(), value.size(), 0);
        }) != 0)
        return fail(false);
    return true;
}

bool no_tags(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

int try_lock(const File& f) {
    // A lock that only runs take: one byte far beyond any file's end (the
    // byte that the Windows program locks), as an open-file-description lock,
    // which goes with the descriptor and only with it. A reader's flock, or
    // its fcntl lock on what it reads, never meets it. The descriptor may be
    // open for reading only, so the run's lock is a shared one; a run sees
    // another by asking what would stand in the way of an exclusive lock on
    // that byte: a run's lock of just that byte. Two runs that lock at once
    // both see the other and both stop, never both go on. Anything else in
    // the way (a lock of the whole file) may hide a run: taken as one.
    constexpr off_t far = off_t{1} << 62;
    struct flock mine {};
    mine.l_type = F_RDLCK;
    mine.l_whence = SEEK_SET;
    mine.l_start = far;
    mine.l_len = 1;
    for (;;) {
        if (gated(Call::lock, false, [&](bool) { return ::fcntl(f.get(), F_OFD_SETLK, &mine); }) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) return fail(EWOULDBLOCK);
        return fail(errno);
    }
    struct flock other = mine;
    other.l_type = F_WRLCK;
    if (::fcntl(f.get(), F_OFD_GETLK, &other) != 0) {
        const int err = errno;
        mine.l_type = F_UNLCK;
        (void)::fcntl(f.get(), F_OFD_SETLK, &mine);
        return failed(err, err);
    }
    if (other.l_type == F_UNLCK) return 0;
    mine.l_type = F_UNLCK;
    (void)::fcntl(f.get(), F_OFD_SETLK, &mine);
    return failed(EWOULDBLOCK, EWOULDBLOCK);
}

void start_writeback(const File& f, Offset from, Offset length) {
    (void)gated(Call::sync, false,
                [&](bool) { return ::sync_file_range(f.get(), from, length, SYNC_FILE_RANGE_WRITE); });
}

void read_ahead(const File& f, Offset from, Offset length) {
    (void)gated(Call::read, false, [&](bool) {
        (void)::posix_fadvise(f.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        return ::posix_fadvise(f.get(), from, length, POSIX_FADV_WILLNEED) == 0 ? 0 : -1;
    });
}

std::int64_t cache_memory() {
    // The system's own estimate (MemAvailable), else its free memory. Read
    // as information about the machine, like the processors: not through the
    // gate, as no file of the run is touched.
    int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[4096];
        ssize_t n = ::read(fd, text, sizeof text - 1);
        (void)::close(fd);
        if (n > 0) {
            text[n] = '\0';
            if (const char* at = std::strstr(text, "MemAvailable:")) {
                std::int64_t kib = 0;
                for (at += 13; *at == ' '; ++at) {
                }
                for (; *at >= '0' && *at <= '9'; ++at) kib = kib * 10 + (*at - '0');
                if (kib > 0) return kib * 1024;
            }
        }
    }
    struct sysinfo si;
    if (::sysinfo(&si) != 0) return -1;
    return static_cast<std::int64_t>(si.freeram + si.bufferram) * static_cast<std::int64_t>(si.mem_unit);
}

std::jthread start_writeback_behind(const File& f) {
    // The thread's own descriptor, so that it outlives nothing of the caller's.
    int fd = gated(Call::sync, false, [&](bool) { return ::fcntl(f.get(), F_DUPFD_CLOEXEC, 0); });
    if (fd < 0) return {};
    auto start = [fd] {
        (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        (void)::close(fd);
    };
    try {
        return std::jthread([start] {
            block_signals_in_this_thread();  // stop signals belong to the run
            start();
        });
    } catch (...) {  // no thread to be had: started here instead
        start();
        return {};
    }
}

// One range waiting for the thread: the ranges given meanwhile join it.
struct WritebackBehind::State {
    std::mutex mutex;
    std::condition_variable given;
    Offset lo = 0, hi = 0;
    bool stopping = false;
    std::jthread thread;  // the last member: it ends before the rest goes
};

WritebackBehind::WritebackBehind(const File& f) : file_(f) {}

WritebackBehind::~WritebackBehind() {
    if (!state_ || !state_->thread.joinable()) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->given.notify_one();
    state_->thread.join();
}

void WritebackBehind::send(Offset from, Offset length) {
    // Through the gate here, as start_writeback's call goes (an interrupted
    // call is made again; a failed one is a hint not taken).
    fault::Gate g;
    do {
        g = fault::enter(Call::sync, false);
        fault::leave(g);
    } while (g.err == EINTR);
    if (g.err != 0 || length <= 0) return;
    if (!state_) {
        try {
            auto s = std::make_unique<State>();
            State* p = s.get();
            const int fd = file_.get();
            s->thread = std::jthread([p, fd] {
                block_signals_in_this_thread();  // stop signals belong to the run
                fault::pass_this_thread();       // the caller's thread passed these calls through the gate
                std::unique_lock lock(p->mutex);
                for (;;) {
                    p->given.wait(lock, [&] { return p->stopping || p->lo < p->hi; });
                    if (p->lo >= p->hi) return;  // stopping, and every range started
                    const Offset lo = p->lo, hi = p->hi;
                    p->lo = p->hi = 0;
                    lock.unlock();
                    (void)::sync_file_range(fd, lo, hi - lo, SYNC_FILE_RANGE_WRITE);
                    lock.lock();
                }
            });
            state_ = std::move(s);
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
    }
    if (!state_) {
        (void)::sync_file_range(file_.get(), from, length, SYNC_FILE_RANGE_WRITE);
        return;
    }
    {
        std::lock_guard lock(state_->mutex);
        if (state_->lo >= state_->hi) {
            state_->lo = from;
            state_->hi = from + length;
        } else {
            state_->lo = std::min(state_->lo, from);
            state_->hi = std::max(state_->hi, from + length);
        }
    }
    state_->given.notify_one();
}

bool sync(const File& f) {
    while (gated(Call::sync, false, [&](bool) { return ::fsync(f.get()); }) != 0)
        if (errno != EINTR) return fail(false);
    fault::synced(f.get());
    return true;
}

namespace {
// Set by the handler on whichever thread the signal comes to, read by every
// thread of the run (the copy's, the scan's): lock-free atomics, which a
// signal handler may use, where a volatile flag would be a data race.
std::atomic<int> g_stop_signal{0};
std::atomic<int> g_stop_requests{0};
static_assert(std::atomic<int>::is_always_lock_free);
void note_stop(int sig) {
    const int saved = errno;
    int none = 0;
    (void)g_stop_signal.compare_exchange_strong(none, sig, std::memory_order_relaxed);
    g_stop_requests.fetch_add(1, std::memory_order_relaxed);
    errno = saved;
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

int stop_signal() { return g_stop_signal.load(std::memory_order_relaxed); }

int stop_requests() { return g_stop_requests.load(std::memory_order_relaxed); }

void die_by_signal(int sig) {
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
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

int usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

void trim_heap() { ::malloc_trim(0); }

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

bool console_is_own() { return false; }

bool is_help_switch(std::string_view) { return false; }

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

// An XDG folder variable where it holds an absolute path, else the home
// folder with the default below it.
std::string xdg_folder(const char* variable, const char* below_home) {
    return detail::folder_or_below_home(environment(variable), below_home);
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

std::string stop_text(int sig) { return "Stopped by signal " + std::to_string(sig); }

std::string user_path(const std::string& value, bool in_ini) {
    if (!in_ini || !value.starts_with("~/")) return value;
    std::string home = home_directory();
    return home.empty() ? std::string() : join_path(home, value.substr(2));
}

Places places() {
    return {"~/.config/quelmix/quelmix.ini, or $XDG_CONFIG_HOME/quelmix/quelmix.ini when that is set",
            "~/.local/state/quelmix/quelmix.log, or $XDG_STATE_HOME/quelmix/quelmix.log", "man quelmix"};
}

}  // namespace platform
