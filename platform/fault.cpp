// The fault plan of the fault-injection build: parsed once from
// QUELMIX_FAULTS, consulted by every system call of the platform layer and,
// through the replaced global operator new, by every allocation. The plan is
// parsed without allocating, as the allocator itself consults it. What the
// plan asks of the system (a stop request raised, the process killed, a
// pause, the record of what a disk holds for the power losses) is done by
// the system's own side of it (fault_os.h).
#include "fault.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fault_os.h"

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
    os::Stop stop = os::Stop::interrupt;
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
                : field_is(b, e, 3, "EPERM")   ? EPERM
#ifdef EDQUOT
                : field_is(b, e, 3, "EDQUOT") ? EDQUOT
#endif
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
        c.stop = field_is(b, e, 3, "TERM")  ? os::Stop::terminate
                 : field_is(b, e, 3, "HUP") ? os::Stop::hangup
                                            : os::Stop::interrupt;
    } else if (field_is(b, e, 0, "pause") || field_is(b, e, 0, "mark")) {
        c.mode = field_is(b, e, 0, "pause") ? Mode::pause : Mode::mark;
        parse_kind(c, b, e, 1);
        c.n = field_number(b, e, 2);
        c.always = field_is(b, e, 3, "every");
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
        os::write_error(line, static_cast<std::size_t>(n));
    }
}

// The line of a pause or a mark point: its number among the calls of its
// kind, and the calls of each kind so far, this one included, so that a test
// can find the calls just before it.
void say_point(const char* what, const Clause& c, Call call) {
    char line[512];
    int n = std::snprintf(line, sizeof line, "%s %s %ld:", what, kinds[static_cast<int>(call)], c.matching);
    for (int k = 0; k < call_kinds && n > 0 && static_cast<std::size_t>(n) < sizeof line; ++k)
        n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " %s=%ld", kinds[k], plan().by_kind[k]);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof line - 1) {
        line[n++] = '\n';
        os::write_error(line, static_cast<std::size_t>(n));
    }
}

// Waits, without a time limit, for the test's word to go on or a stop
// request: a test that does not act has the run killed by its own time
// limit, and so cannot pass without testing anything.
void pause(const Clause& c, Call call) {
    os::begin_pause();  // nothing that comes after the line is lost
    say_point("paused", c, call);
    os::wait_in_pause();
}

// The power goes: what the disk holds is written out, and the process ends.
[[noreturn]] void lose_power() {
    os::write_disk();
    os::kill_now();
}

bool matches(Clause& c, Call call) {
    if (!c.any && c.call != call) return false;
    ++c.matching;
    return true;
}

}  // namespace

namespace {
thread_local bool passing = false;  // see pass_this_thread
thread_local Forward forward = nullptr;  // see forward_this_thread
thread_local void* forward_context = nullptr;
}  // namespace

void forward_this_thread(Forward pass, void* context) {
    forward = pass;
    forward_context = context;
}

bool pass_this_thread(bool on) {
    const bool was = passing;
    passing = on;
    return was;
}

Gate enter(Call call, bool mutating) {
    if (forward != nullptr) return forward(forward_context, call, mutating);
    if (passing) return {};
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
                    if (!c.after) os::kill_now();
                    g.kill_after = true;
                }
                break;
            case Mode::signal:
                if (matches(c, call) && c.matching == c.n) os::raise_stop(c.stop);
                break;
            case Mode::pause:
                if (matches(c, call) && (c.matching == c.n || (c.always && c.matching > c.n))) pause(c, call);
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
    if (gate.kill_after) os::kill_now();
    if (gate.power_after) lose_power();
}

void arm() {
    plan().armed = true;
    os::start_recording();
    // power:0: the power goes just after the program ends.
    for (int i = 0; i < plan().size; ++i)
        if (plan().clauses[i].mode == Mode::power && plan().clauses[i].n == 0) std::atexit(os::write_disk);
}

void synced(int fd) { os::synced(fd); }

void writing(std::size_t n) {
    if (!passing && n > plan().largest_write) plan().largest_write = n;
}

// True when the plan makes this allocation fail.
bool allocation_fails() {
    Plan& p = plan();
    if (!p.armed || os::recording() || passing || forward != nullptr) return false;
    ++p.allocations;
    for (int i = 0; i < p.size; ++i) {
        const Clause& c = p.clauses[i];
        if (c.mode == Mode::memory && (p.allocations == c.n || (c.always && p.allocations > c.n))) return true;
    }
    return false;
}

}  // namespace platform::fault

#endif  // QUELMIX_FAULT_INJECTION
