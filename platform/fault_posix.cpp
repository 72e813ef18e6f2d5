// The system's side of the fault plan on Linux: stop signals raised, SIGKILL,
// the standard error stream, and a pause that SIGCONT or a stop signal ends.
#include "fault_os.h"

#ifdef QUELMIX_FAULT_INJECTION

#include <csignal>
#include <ctime>
#include <unistd.h>

namespace platform::fault::os {

namespace {
void wake(int) {}
}  // namespace

void raise_stop(Stop kind) {
    ::raise(kind == Stop::terminate ? SIGTERM : kind == Stop::hangup ? SIGHUP : SIGINT);
}

[[noreturn]] void kill_now() {
    ::raise(SIGKILL);
    for (;;) ::pause();
}

void write_error(const char* text, std::size_t n) { (void)!::write(2, text, n); }

void pause(long ms) {
    // SIGCONT (from the test) or a stop signal ends the sleep early.
    struct sigaction sa {}, old {};
    sa.sa_handler = wake;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGCONT, &sa, &old);
    struct timespec t{ms / 1000, (ms % 1000) * 1000000};
    ::nanosleep(&t, nullptr);
    ::sigaction(SIGCONT, &old, nullptr);
}

}  // namespace platform::fault::os

#endif  // QUELMIX_FAULT_INJECTION
