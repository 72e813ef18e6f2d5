// The fault plan of the fault-injection build: parsed once from
// QUELMIX_FAULTS, consulted by every system call of the platform layer.
#include "fault.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#ifdef QUELMIX_FAULT_INJECTION

namespace platform::fault {

namespace {

enum class Mode { none, count, fail, kill };

struct Plan {
    Mode mode = Mode::none;
    bool any = false;
    Call call = Call::read;
    long n = 0;
    int err = 0;  // 0 with shorten: a short transfer
    bool shorten = false;
    bool always = false;
    bool after = false;
    long calls = 0, mutating = 0, matching = 0;
};

Plan& plan() {
    static Plan p = [] {
        Plan q;
        const char* text = std::getenv("QUELMIX_FAULTS");
        if (text == nullptr) return q;
        std::string s = text;
        auto field = [&s](int i) {
            std::size_t start = 0;
            for (int k = 0; k < i && start != std::string::npos; ++k) {
                start = s.find(':', start);
                if (start != std::string::npos) ++start;
            }
            if (start == std::string::npos) return std::string();
            return s.substr(start, s.find(':', start) - start);
        };
        static const char* kinds[] = {"open", "read", "write", "seek", "stat", "truncate", "sync",
                                      "copy", "allocate", "rename", "unlink", "lock", "close"};
        if (field(0) == "count") {
            q.mode = Mode::count;
            std::atexit([] {
                char line[64];
                int n = std::snprintf(line, sizeof line, "calls=%ld mutating=%ld\n", plan().calls, plan().mutating);
                if (n > 0) (void)!::write(2, line, static_cast<std::size_t>(n));
            });
        } else if (field(0) == "fail") {
            q.mode = Mode::fail;
            q.any = field(1) == "any";
            for (int k = 0; k < 13; ++k)
                if (field(1) == kinds[k]) q.call = static_cast<Call>(k);
            q.n = std::atol(field(2).c_str());
            std::string e = field(3);
            q.err = e == "EIO" ? EIO : e == "ENOSPC" ? ENOSPC : e == "EFBIG" ? EFBIG : e == "EINTR" ? EINTR : 0;
            q.shorten = e == "SHORT";
            q.always = field(4) == "always";
        } else if (field(0) == "kill") {
            q.mode = Mode::kill;
            q.n = std::atol(field(1).c_str());
            q.after = field(2) == "after";
        }
        return q;
    }();
    return p;
}

}  // namespace

Gate enter(Call call, bool mutating) {
    Plan& p = plan();
    ++p.calls;
    if (mutating) ++p.mutating;
    Gate g;
    switch (p.mode) {
        case Mode::fail:
            if (p.any || p.call == call) {
                ++p.matching;
                if (p.matching == p.n || (p.always && p.matching > p.n)) {
                    g.err = p.err;
                    g.shorten = p.shorten;
                }
            }
            break;
        case Mode::kill:
            if (mutating && p.mutating == p.n) {
                if (!p.after) ::raise(SIGKILL);
                g.kill_after = true;
            }
            break;
        default:
            break;
    }
    return g;
}

void leave(const Gate& gate) {
    if (gate.kill_after) ::raise(SIGKILL);
}

}  // namespace platform::fault

#endif  // QUELMIX_FAULT_INJECTION
