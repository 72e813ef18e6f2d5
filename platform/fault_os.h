// What the fault plan (fault.cpp) asks of the system it runs on: the few
// acts that differ between systems. Each platform implementation defines
// them; only the fault-injection build calls them.
#pragma once

#include <cstddef>

namespace platform::fault::os {

// The stop requests a plan can raise: an interrupt (Ctrl-C, SIGINT), a
// request to terminate (SIGTERM; Ctrl-Break on Windows) and a hang-up
// (SIGHUP; the console closed on Windows).
enum class Stop { interrupt, terminate, hangup };

// Delivers the stop request as the system would, and returns once the
// program has noted it.
void raise_stop(Stop kind);
// Ends the process at once, as SIGKILL does: no handler, no cleanup.
[[noreturn]] void kill_now();
// Writes to the standard error stream without allocating.
void write_error(const char* text, std::size_t n);
// Sleeps ms milliseconds; a stop request, or the test's word to go on
// (SIGCONT elsewhere), ends the sleep early.
void pause(long ms);

}  // namespace platform::fault::os
