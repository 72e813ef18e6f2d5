// The fault plan of the fault-injection build: parsed once from
// QUELMIX_FAULTS, consulted by every system call of the platform layer and,
// through the replaced global operator new, by every allocation. The plan is
// parsed without allocating, as the allocator itself consults it. Also the
// record of what a disk holds, for the power losses of the plan.
#include "fault.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <unistd.h>

#ifdef QUELMIX_FAULT_INJECTION

namespace platform::fault {

namespace {

enum class Mode { none, count, fail, kill, signal, memory, pause, mark, power };

struct Clause {
    Mode mode = Mode::none;
    bool any = false;
    Call call = Call::read;
    long n = 0;
    int err = 0;  // 0 with shorten: a short transfer
    bool shorten = false;
    bool always = false;
    bool after = false;
    int sig = SIGINT;
    long matching = 0;
};

struct Plan {
    Clause clauses[4];
    int size = 0;
    long calls = 0, mutating = 0, allocations = 0;
    std::size_t largest_write = 0;
    long by_kind[call_kinds] = {};
    bool armed = false;
};

constexpr const char* kinds[] = {"open", "read", "write", "seek", "stat", "truncate", "sync",
                                 "copy", "allocate", "rename", "unlink", "lock", "close", "tag"};

// Field i (0-based, separated by ":") of the clause [begin, end) equals text.
bool field_is(const char* begin, const char* end, int i, const char* text) {
    const char* p = begin;
    for (int k = 0; k < i; ++k) {
        p = static_cast<const char*>(std::memchr(p, ':', static_cast<std::size_t>(end - p)));
        if (p == nullptr) return false;
        ++p;
    }
    const char* q = static_cast<const char*>(std::memchr(p, ':', static_cast<std::size_t>(end - p)));
    if (q == nullptr) q = end;
    std::size_t n = std::strlen(text);
    return static_cast<std::size_t>(q - p) == n && std::memcmp(p, text, n) == 0;
}

long field_number(const char* begin, const char* end, int i) {
    const char* p = begin;
    for (int k = 0; k < i; ++k) {
        p = static_cast<const char*>(std::memchr(p, ':', static_cast<std::size_t>(end - p)));
        if (p == nullptr) return 0;
        ++p;
    }
    long v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) v = v * 10 + (*p - '0');
    return v;
}

void parse_kind(Clause& c, const char* b, const char* e, int field) {
    c.any = field_is(b, e, field, "any");
    for (int k = 0; k < call_kinds; ++k)
        if (field_is(b, e, field, kinds[k])) c.call = static_cast<Call>(k);
}

Clause parse(const char* b, const char* e) {
    Clause c;
    if (field_is(b, e, 0, "count")) {
        c.mode = Mode::count;
    } else if (field_is(b, e, 0, "fail")) {
        c.mode = Mode::fail;
        parse_kind(c, b, e, 1);
        c.n = field_number(b, e, 2);
        c.err = field_is(b, e, 3, "EIO")      ? EIO
                : field_is(b, e, 3, "ENOSPC") ? ENOSPC
                : field_is(b, e, 3, "EFBIG")  ? EFBIG
                : field_is(b, e, 3, "EINTR")  ? EINTR
                : field_is(b, e, 3, "ENOTSUP") ? ENOTSUP
                                              : 0;
        c.shorten = field_is(b, e, 3, "SHORT");
        c.always = field_is(b, e, 4, "always");
    } else if (field_is(b, e, 0, "kill")) {
        c.mode = Mode::kill;
        c.n = field_number(b, e, 1);
        c.after = field_is(b, e, 2, "after");
    } else if (field_is(b, e, 0, "signal")) {
        c.mode = Mode::signal;
        parse_kind(c, b, e, 1);
        c.n = field_number(b, e, 2);
        c.sig = field_is(b, e, 3, "TERM") ? SIGTERM : field_is(b, e, 3, "HUP") ? SIGHUP : SIGINT;
    } else if (field_is(b, e, 0, "pause") || field_is(b, e, 0, "mark")) {
        c.mode = field_is(b, e, 0, "pause") ? Mode::pause : Mode::mark;
        parse_kind(c, b, e, 1);
        c.n = field_number(b, e, 2);
    } else if (field_is(b, e, 0, "power")) {
        c.mode = Mode::power;
        c.n = field_number(b, e, 1);
        c.after = field_is(b, e, 2, "after");
    } else if (field_is(b, e, 0, "memory")) {
        c.mode = Mode::memory;
        c.n = field_number(b, e, 1);
        c.always = field_is(b, e, 2, "always");
    }
    return c;
}

void print_counts();

Plan& plan() {
    static Plan p = [] {
        Plan q;
        const char* text = std::getenv("QUELMIX_FAULTS");
        if (text == nullptr) return q;
        for (const char* b = text; *b != '\0' && q.size < 4;) {
            const char* e = std::strchr(b, ',');
            if (e == nullptr) e = b + std::strlen(b);
            q.clauses[q.size] = parse(b, e);
            if (q.clauses[q.size].mode == Mode::count) std::atexit(print_counts);
            ++q.size;
            b = *e == ',' ? e + 1 : e;
        }
        return q;
    }();
    return p;
}

void print_counts() {
    char line[512];
    int n = std::snprintf(line, sizeof line, "calls=%ld mutating=%ld allocations=%ld largest_write=%zu",
                          plan().calls, plan().mutating, plan().allocations, plan().largest_write);
    for (int k = 0; k < call_kinds && n > 0 && static_cast<std::size_t>(n) < sizeof line; ++k)
        n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " %s=%ld", kinds[k],
                           plan().by_kind[k]);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof line - 1) {
        line[n++] = '\n';
        (void)!::write(2, line, static_cast<std::size_t>(n));
    }
}

volatile std::sig_atomic_t g_woken = 0;
void wake(int) { g_woken = 1; }

// The line of a pause or a mark point: the calls of each kind so far, this
// one included, so that a test can find the calls just before it.
void say_point(const char* what, const Clause& c, Call call) {
    char line[512];
    int n = std::snprintf(line, sizeof line, "%s %s %ld:", what, kinds[static_cast<int>(call)], c.n);
    for (int k = 0; k < call_kinds && n > 0 && static_cast<std::size_t>(n) < sizeof line; ++k)
        n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " %s=%ld", kinds[k], plan().by_kind[k]);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof line - 1) {
        line[n++] = '\n';
        (void)!::write(2, line, static_cast<std::size_t>(n));
    }
}

// Waits, without a time limit, for SIGCONT (from the test) or a stop signal:
// a test that does not act has the run killed by its own time limit, and so
// cannot pass without testing anything.
void pause(const Clause& c, Call call) {
    sigset_t wait_for, before;
    sigemptyset(&wait_for);
    for (int sig : {SIGCONT, SIGINT, SIGTERM, SIGHUP}) sigaddset(&wait_for, sig);
    ::pthread_sigmask(SIG_BLOCK, &wait_for, &before);  // none is lost before the wait
    struct sigaction sa {}, old {};
    sa.sa_handler = wake;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGCONT, &sa, &old);
    g_woken = 0;
    say_point("paused", c, call);
    sigset_t during = before;
    for (int sig : {SIGCONT, SIGINT, SIGTERM, SIGHUP}) sigdelset(&during, sig);
    ::sigsuspend(&during);  // returns once one of them was handled
    ::sigaction(SIGCONT, &old, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// --- what a disk holds, for power losses ----------------------------------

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

void start_recording() {
    const char* spec = std::getenv("QUELMIX_POWER");
    if (spec == nullptr) return;
    Recording r;
    std::string s = spec;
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

void write_out(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, bytes.data(), bytes.size());
    ::close(fd);
}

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

// The power goes: what the disk holds is written out, and the process ends.
[[noreturn]] void lose_power() {
    write_disk();
    ::raise(SIGKILL);
    std::abort();
}

bool matches(Clause& c, Call call) {
    if (!c.any && c.call != call) return false;
    ++c.matching;
    return true;
}

}  // namespace

Gate enter(Call call, bool mutating) {
    Plan& p = plan();
    ++p.calls;
    ++p.by_kind[static_cast<int>(call)];
    if (mutating) ++p.mutating;
    Gate g;
    for (int i = 0; i < p.size; ++i) {
        Clause& c = p.clauses[i];
        switch (c.mode) {
            case Mode::fail:
                if (matches(c, call) && (c.matching == c.n || (c.always && c.matching > c.n))) {
                    g.err = c.err;
                    g.shorten = c.shorten;
                }
                break;
            case Mode::kill:
                if (mutating && p.mutating == c.n) {
                    if (!c.after) ::raise(SIGKILL);
                    g.kill_after = true;
                }
                break;
            case Mode::signal:
                if (matches(c, call) && c.matching == c.n) ::raise(c.sig);
                break;
            case Mode::pause:
                if (matches(c, call) && c.matching == c.n) pause(c, call);
                break;
            case Mode::mark:
                if (matches(c, call) && c.matching == c.n) say_point("passed", c, call);
                break;
            case Mode::power:
                if (mutating && c.n > 0 && p.mutating == c.n) {
                    if (!c.after) lose_power();
                    g.power_after = true;
                }
                break;
            default:
                break;
        }
    }
    return g;
}

void leave(const Gate& gate) {
    if (gate.kill_after) ::raise(SIGKILL);
    if (gate.power_after) lose_power();
}

void arm() {
    plan().armed = true;
    start_recording();
    // power:0: the power goes just after the program ends.
    for (int i = 0; i < plan().size; ++i)
        if (plan().clauses[i].mode == Mode::power && plan().clauses[i].n == 0) std::atexit(write_disk);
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

void writing(std::size_t n) {
    if (n > plan().largest_write) plan().largest_write = n;
}

// True when the plan makes this allocation fail.
bool allocation_fails() {
    Plan& p = plan();
    if (!p.armed || g_recording) return false;
    ++p.allocations;
    for (int i = 0; i < p.size; ++i) {
        const Clause& c = p.clauses[i];
        if (c.mode == Mode::memory && (p.allocations == c.n || (c.always && p.allocations > c.n))) return true;
    }
    return false;
}

}  // namespace platform::fault

#endif  // QUELMIX_FAULT_INJECTION
