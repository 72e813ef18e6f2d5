// The system's side of the fault plan on Linux: stop signals raised, SIGKILL,
// the standard error stream, a pause that SIGCONT or a stop signal ends, and
// the record of what a disk holds for the plan's power losses: the names of
// the tracked directory and the bytes of its files, as of their last flush.
#include "fault_os.h"

#ifdef QUELMIX_FAULT_INJECTION

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "platform.h"

namespace platform::fault::os {

namespace {

volatile std::sig_atomic_t g_woken = 0;
void wake(int) { g_woken = 1; }

sigset_t g_before;
struct sigaction g_old_cont;
int g_requests_at_pause = 0;

// Allocations of the record itself are neither counted nor failed.
thread_local bool g_recording = false;
struct Recording {
    Recording() { g_recording = true; }
    ~Recording() { g_recording = false; }
};

struct Disk {
    bool on = false;
    std::string tracked, out;
    dev_t device = 0;
    ino_t inode = 0;
    std::map<std::string, ino_t> names;      // the names of the tracked directory on disk
    std::map<ino_t, std::string> contents;   // the bytes on disk of the files known
    // A descriptor of each file known, kept open, so that its inode number
    // cannot come back for another file while the run lasts.
    std::map<ino_t, int> kept;
};
Disk& disk() {
    static Disk d;
    return d;
}

std::string bytes_of(int fd) {
    std::string s;
    char buf[1 << 16];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        s.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return s;
}

// The names of the directory open as fd, and (with files) the bytes of its
// regular files.
void read_directory(int fd, bool files) {
    int d = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = d >= 0 ? ::fdopendir(d) : nullptr;
    if (dir == nullptr) return;
    disk().names.clear();
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        if (::fstatat(d, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        disk().names[e->d_name] = st.st_ino;
        if (files && S_ISREG(st.st_mode)) {
            int f = ::openat(d, e->d_name, O_RDONLY | O_CLOEXEC);
            if (f >= 0) {
                disk().contents[st.st_ino] = bytes_of(f);
                if (!disk().kept.emplace(st.st_ino, f).second) ::close(f);
            }
        }
    }
    ::closedir(dir);
}

}  // namespace

void start_recording() {
    const char* setting = std::getenv("QUELMIX_POWER");
    if (setting == nullptr) return;
    Recording r;
    std::string s = setting;
    std::size_t bar = s.find('|');
    if (bar == std::string::npos) return;
    Disk& d = disk();
    d.tracked = s.substr(0, bar);
    d.out = s.substr(bar + 1);
    int fd = ::open(d.tracked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) return;
    d.device = st.st_dev;
    d.inode = st.st_ino;
    read_directory(fd, true);
    ::close(fd);
    d.on = true;
}

namespace {
void write_out(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, bytes.data(), bytes.size());
    ::close(fd);
}
}  // namespace

// What the disk holds, written out.
void write_disk() {
    Recording r;
    Disk& d = disk();
    if (!d.on) return;
    std::string names;
    for (const auto& [name, ino] : d.names) names += std::to_string(ino) + " " + name + "\n";
    write_out(d.out + "/names", names);
    for (const auto& [ino, bytes] : d.contents) write_out(d.out + "/" + std::to_string(ino), bytes);
}

void synced(int fd) {
    Disk& d = disk();
    if (!d.on) return;
    Recording r;
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (st.st_dev == d.device && st.st_ino == d.inode) read_directory(fd, false);
    } else if (S_ISREG(st.st_mode)) {
        d.contents[st.st_ino] = bytes_of(fd);
        if (!d.kept.count(st.st_ino)) d.kept[st.st_ino] = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
}

bool recording() { return g_recording; }

void raise_stop(Stop kind) {
    ::raise(kind == Stop::terminate ? SIGTERM : kind == Stop::hangup ? SIGHUP : SIGINT);
}

[[noreturn]] void kill_now() {
    ::raise(SIGKILL);
    std::abort();
}

void write_error(const char* text, std::size_t n) { (void)!::write(2, text, n); }

void begin_pause() {
    sigset_t wait_for;
    sigemptyset(&wait_for);
    for (int sig : {SIGCONT, SIGINT, SIGTERM, SIGHUP}) sigaddset(&wait_for, sig);
    ::pthread_sigmask(SIG_BLOCK, &wait_for, &g_before);  // none is lost before the wait
    struct sigaction sa {};
    sa.sa_handler = wake;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGCONT, &sa, &g_old_cont);
    g_woken = 0;
    g_requests_at_pause = stop_requests();
}

void wait_in_pause() {
    sigset_t during = g_before;
    for (int sig : {SIGCONT, SIGINT, SIGTERM, SIGHUP}) sigdelset(&during, sig);
    // Ends once one of them was handled. The handler may run on another
    // thread (one just started, which has not blocked signals yet), and this
    // one is then not woken: it looks again at what the handlers left every
    // 10 ms.
    while (g_woken == 0 && stop_requests() == g_requests_at_pause) {
        const timespec again{0, 10'000'000};
        (void)::ppoll(nullptr, 0, &again, &during);
    }
    ::sigaction(SIGCONT, &g_old_cont, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &g_before, nullptr);
}

}  // namespace platform::fault::os

#endif  // QUELMIX_FAULT_INJECTION
