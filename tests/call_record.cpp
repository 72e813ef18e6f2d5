// A library for the tests only, loaded into a run of the program by
// LD_PRELOAD: it records the system calls that change what a disk holds, at
// the boundary of the kernel, so that a test can build every state a power
// loss may leave (tests/test_power_calls.cpp). Each call is passed on to the
// C library unchanged; the calls that succeed and concern the directory
// named by QUELMIX_RECORD_DIR, or a regular file on its file system, are
// appended to the file QUELMIX_RECORD, one line each, with the bytes a write
// left after the line:
//   I INODE NAME        a file of the directory when the program started
//   N INODE NAME        a name made for a new file (open with O_CREAT)
//   M INODE             a new file without a name (O_TMPFILE)
//   W INODE OFFSET LEN  LEN bytes written at OFFSET (write, pwrite, the
//                       destination of copy_file_range), then those bytes
//   Z INODE OFFSET LEN  a hole punched (zeros)
//   T INODE SIZE        the size set (ftruncate, truncate, O_TRUNC, an
//                       fallocate that grows the file)
//   A INODE             space reserved within the size (nothing changes)
//   S INODE / D INODE   fsync / fdatasync of a file returned 0
//   SD INODE            fsync or fdatasync of the directory returned 0
//   F INODE             sync_file_range (writeback started: no promise)
//   R INODE FROM TO     the file at FROM renamed to TO
//   L INODE NAME        a new name for a file (link, linkat)
//   U INODE NAME        a name removed (unlink, unlinkat)
//   X INODE NAME LEN    an extended attribute set, then its LEN bytes
//   XR INODE NAME       an extended attribute removed
// Names are those in the directory; a call on another directory is left
// out. The lock around each call keeps the lines in the order the calls
// took effect, also between threads.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

pthread_mutex_t g_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
int g_out = -1;
dev_t g_dev = 0;
ino_t g_dir = 0;
bool g_on = false;

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void put_raw(const char* p, size_t n) {
    while (n > 0) {
        long w = syscall(SYS_write, g_out, p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void put(const std::string& line, const char* data = nullptr, size_t n = 0) {
    put_raw(line.data(), line.size());
    if (data != nullptr) put_raw(data, n);
}

std::string num(unsigned long long v) { return std::to_string(v); }

// The inode of a regular file on the directory's file system, 0 for any
// other descriptor.
unsigned long long file_of(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != g_dev || !S_ISREG(st.st_mode)) return 0;
    return st.st_ino;
}

bool is_dir_fd(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_dev == g_dev && st.st_ino == g_dir;
}

// Whether dirfd and path name an entry of the directory; its name there.
bool in_dir(int dirfd, const char* path, std::string& name) {
    if (path == nullptr) return false;
    const char* slash = strrchr(path, '/');
    std::string parent = slash == nullptr ? "" : std::string(path, static_cast<size_t>(slash - path + 1));
    name = slash == nullptr ? path : slash + 1;
    if (name.empty() || name.find('/') != std::string::npos) return false;
    struct stat st;
    int r = parent.empty() ? (dirfd == AT_FDCWD ? stat(".", &st) : fstat(dirfd, &st))
                           : fstatat(dirfd, parent.c_str(), &st, 0);
    return r == 0 && st.st_dev == g_dev && st.st_ino == g_dir;
}

unsigned long long inode_at(int dirfd, const char* path) {
    struct stat st;
    return fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) ? st.st_ino : 0;
}

// The bytes now at [offset, offset + n) of the file, as a W line.
void put_written(int fd, unsigned long long ino, long long offset, long long n) {
    if (n <= 0) return;
    std::string bytes(static_cast<size_t>(n), '\0');
    ssize_t got = pread(fd, bytes.data(), bytes.size(), offset);
    if (got < 0) got = 0;
    bytes.resize(static_cast<size_t>(got));
    put("W " + num(ino) + " " + num(static_cast<unsigned long long>(offset)) + " " + num(bytes.size()) + "\n",
        bytes.data(), bytes.size());
}

struct Held {
    Held() { pthread_mutex_lock(&g_lock); }
    ~Held() { pthread_mutex_unlock(&g_lock); }
};

__attribute__((constructor)) void start() {
    const char* out = getenv("QUELMIX_RECORD");
    const char* dir = getenv("QUELMIX_RECORD_DIR");
    if (out == nullptr || dir == nullptr) return;
    auto real_open = next<int (*)(const char*, int, ...)>("open");
    g_out = real_open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    struct stat st;
    if (g_out < 0 || stat(dir, &st) != 0) return;
    g_dev = st.st_dev;
    g_dir = st.st_ino;
    // A descriptor above those the program uses at first, so that its
    // numbers are as they would be without this library.
    int high = fcntl(g_out, F_DUPFD_CLOEXEC, 900);
    if (high >= 0) {
        close(g_out);
        g_out = high;
    }
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) {
            struct stat fst;
            if (fstatat(dirfd(d), e->d_name, &fst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(fst.st_mode))
                put("I " + num(fst.st_ino) + " " + e->d_name + "\n");
        }
        closedir(d);
    }
    g_on = true;
}

int opened(int dirfd, const char* path, int flags, int fd, bool existed) {
    if (fd < 0 || !g_on) return fd;
    unsigned long long ino = file_of(fd);
    if (ino == 0) return fd;
    std::string name;
    if ((flags & O_TMPFILE) == O_TMPFILE) {  // a name comes with linkat, if any
        put("M " + num(ino) + "\n");
        return fd;
    }
    if ((flags & O_CREAT) && !existed && in_dir(dirfd, path, name)) put("N " + num(ino) + " " + name + "\n");
    if ((flags & O_TRUNC) && existed) put("T " + num(ino) + " 0\n");
    return fd;
}

int do_openat(int dirfd, const char* path, int flags, mode_t mode, const char* which) {
    Held h;
    const bool existed = g_on && faccessat(dirfd, path, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
    int fd;
    if (which[0] == 'o' && which[4] == '\0')
        fd = next<int (*)(const char*, int, ...)>("open")(path, flags, mode);
    else if (strcmp(which, "open64") == 0)
        fd = next<int (*)(const char*, int, ...)>("open64")(path, flags, mode);
    else
        fd = next<int (*)(int, const char*, int, ...)>(which)(dirfd, path, flags, mode);
    int saved = errno;
    opened(dirfd, path, flags, fd, existed);
    errno = saved;
    return fd;
}

mode_t mode_of(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_of(flags, ap);
    va_end(ap);
    return do_openat(AT_FDCWD, path, flags, m, "open");
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_of(flags, ap);
    va_end(ap);
    return do_openat(AT_FDCWD, path, flags, m, "open64");
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_of(flags, ap);
    va_end(ap);
    return do_openat(dirfd, path, flags, m, "openat");
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t m = mode_of(flags, ap);
    va_end(ap);
    return do_openat(dirfd, path, flags, m, "openat64");
}

ssize_t write(int fd, const void* buf, size_t n) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (!g_on) return real(fd, buf, n);
    Held h;
    unsigned long long ino = file_of(fd);
    ssize_t r = real(fd, buf, n);
    int saved = errno;
    if (r > 0 && ino != 0) {
        off_t end = lseek(fd, 0, SEEK_CUR);
        put("W " + num(ino) + " " + num(static_cast<unsigned long long>(end - r)) + " " + num(static_cast<size_t>(r)) + "\n",
            static_cast<const char*>(buf), static_cast<size_t>(r));
    }
    errno = saved;
    return r;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
    static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (!g_on) return real(fd, buf, n, offset);
    Held h;
    unsigned long long ino = file_of(fd);
    ssize_t r = real(fd, buf, n, offset);
    int saved = errno;
    if (r > 0 && ino != 0)
        put("W " + num(ino) + " " + num(static_cast<unsigned long long>(offset)) + " " + num(static_cast<size_t>(r)) + "\n",
            static_cast<const char*>(buf), static_cast<size_t>(r));
    errno = saved;
    return r;
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) { return pwrite(fd, buf, n, offset); }

ssize_t copy_file_range(int in, loff_t* in_off, int out, loff_t* out_off, size_t n, unsigned flags) {
    static auto real = next<ssize_t (*)(int, loff_t*, int, loff_t*, size_t, unsigned)>("copy_file_range");
    if (!g_on) return real(in, in_off, out, out_off, n, flags);
    Held h;
    unsigned long long ino = file_of(out);
    const loff_t at = out_off != nullptr ? *out_off : lseek(out, 0, SEEK_CUR);
    ssize_t r = real(in, in_off, out, out_off, n, flags);
    int saved = errno;
    if (r > 0 && ino != 0) put_written(out, ino, at, r);
    errno = saved;
    return r;
}

int ftruncate(int fd, off_t size) {
    static auto real = next<int (*)(int, off_t)>("ftruncate");
    if (!g_on) return real(fd, size);
    Held h;
    unsigned long long ino = file_of(fd);
    int r = real(fd, size);
    int saved = errno;
    if (r == 0 && ino != 0) put("T " + num(ino) + " " + num(static_cast<unsigned long long>(size)) + "\n");
    errno = saved;
    return r;
}

int ftruncate64(int fd, off_t size) { return ftruncate(fd, size); }

int truncate(const char* path, off_t size) {
    static auto real = next<int (*)(const char*, off_t)>("truncate");
    if (!g_on) return real(path, size);
    Held h;
    int r = real(path, size);
    int saved = errno;
    struct stat st;
    if (r == 0 && stat(path, &st) == 0 && st.st_dev == g_dev && S_ISREG(st.st_mode))
        put("T " + num(st.st_ino) + " " + num(static_cast<unsigned long long>(size)) + "\n");
    errno = saved;
    return r;
}

int fallocate(int fd, int mode, off_t offset, off_t len) {
    static auto real = next<int (*)(int, int, off_t, off_t)>("fallocate");
    if (!g_on) return real(fd, mode, offset, len);
    Held h;
    unsigned long long ino = file_of(fd);
    struct stat before;
    const bool known = fstat(fd, &before) == 0;
    int r = real(fd, mode, offset, len);
    int saved = errno;
    if (r == 0 && ino != 0) {
        struct stat after;
        if (mode & FALLOC_FL_PUNCH_HOLE)
            put("Z " + num(ino) + " " + num(static_cast<unsigned long long>(offset)) + " " +
                num(static_cast<unsigned long long>(len)) + "\n");
        else if (known && fstat(fd, &after) == 0 && after.st_size != before.st_size)
            put("T " + num(ino) + " " + num(static_cast<unsigned long long>(after.st_size)) + "\n");
        else
            put("A " + num(ino) + "\n");
    }
    errno = saved;
    return r;
}

int fallocate64(int fd, int mode, off_t offset, off_t len) { return fallocate(fd, mode, offset, len); }

namespace {
int flushed(int fd, int r, bool data_only) {
    if (r != 0) return r;
    int saved = errno;
    if (is_dir_fd(fd))
        put("SD " + num(g_dir) + "\n");
    else if (unsigned long long ino = file_of(fd); ino != 0)
        put(std::string(data_only ? "D " : "S ") + num(ino) + "\n");
    errno = saved;
    return r;
}
}  // namespace

int fsync(int fd) {
    static auto real = next<int (*)(int)>("fsync");
    if (!g_on) return real(fd);
    Held h;
    return flushed(fd, real(fd), false);
}

int fdatasync(int fd) {
    static auto real = next<int (*)(int)>("fdatasync");
    if (!g_on) return real(fd);
    Held h;
    return flushed(fd, real(fd), true);
}

int sync_file_range(int fd, off64_t offset, off64_t n, unsigned flags) {
    static auto real = next<int (*)(int, off64_t, off64_t, unsigned)>("sync_file_range");
    if (!g_on) return real(fd, offset, n, flags);
    Held h;
    int r = real(fd, offset, n, flags);
    int saved = errno;
    if (unsigned long long ino = file_of(fd); r == 0 && ino != 0) put("F " + num(ino) + "\n");
    errno = saved;
    return r;
}

int renameat2(int olddir, const char* from, int newdir, const char* to, unsigned flags) {
    static auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    if (!g_on) return real(olddir, from, newdir, to, flags);
    Held h;
    std::string a, b;
    const bool ours = in_dir(olddir, from, a) && in_dir(newdir, to, b);
    const unsigned long long ino = ours ? inode_at(olddir, from) : 0;
    int r = real(olddir, from, newdir, to, flags);
    int saved = errno;
    if (r == 0 && ours) put("R " + num(ino) + " " + a + " " + b + "\n");
    errno = saved;
    return r;
}

int renameat(int olddir, const char* from, int newdir, const char* to) { return renameat2(olddir, from, newdir, to, 0); }
int rename(const char* from, const char* to) { return renameat2(AT_FDCWD, from, AT_FDCWD, to, 0); }

int linkat(int olddir, const char* from, int newdir, const char* to, int flags) {
    static auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
    if (!g_on) return real(olddir, from, newdir, to, flags);
    Held h;
    std::string b;
    const bool ours = in_dir(newdir, to, b);
    int r = real(olddir, from, newdir, to, flags);
    int saved = errno;
    if (r == 0 && ours) put("L " + num(inode_at(newdir, to)) + " " + b + "\n");
    errno = saved;
    return r;
}

int link(const char* from, const char* to) { return linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }

int unlinkat(int dirfd, const char* path, int flags) {
    static auto real = next<int (*)(int, const char*, int)>("unlinkat");
    if (!g_on) return real(dirfd, path, flags);
    Held h;
    std::string a;
    const bool ours = (flags & AT_REMOVEDIR) == 0 && in_dir(dirfd, path, a);
    const unsigned long long ino = ours ? inode_at(dirfd, path) : 0;
    int r = real(dirfd, path, flags);
    int saved = errno;
    if (r == 0 && ours && ino != 0) put("U " + num(ino) + " " + a + "\n");
    errno = saved;
    return r;
}

int unlink(const char* path) { return unlinkat(AT_FDCWD, path, 0); }

int fsetxattr(int fd, const char* name, const void* value, size_t n, int flags) {
    static auto real = next<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
    if (!g_on) return real(fd, name, value, n, flags);
    Held h;
    int r = real(fd, name, value, n, flags);
    int saved = errno;
    if (unsigned long long ino = file_of(fd); r == 0 && ino != 0)
        put("X " + num(ino) + " " + name + " " + num(n) + "\n", static_cast<const char*>(value), n);
    errno = saved;
    return r;
}

int fremovexattr(int fd, const char* name) {
    static auto real = next<int (*)(int, const char*)>("fremovexattr");
    if (!g_on) return real(fd, name);
    Held h;
    int r = real(fd, name);
    int saved = errno;
    if (unsigned long long ino = file_of(fd); r == 0 && ino != 0) put("XR " + num(ino) + " " + name + "\n");
    errno = saved;
    return r;
}

}  // extern "C"
