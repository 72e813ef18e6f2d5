// What the fault plan (fault.cpp) asks of the system it runs on: the acts
// that differ between systems. Each system has its side of them
// (fault_posix.cpp, and windows.cpp); only the fault-injection build calls
// them.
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
// A pause: begin_pause makes ready to wait (a word to go on that comes just
// after it is not lost), wait_in_pause waits, without a time limit, for the
// test's word to go on (SIGCONT; on Windows the event
// "quelmix-continue-<pid>") or a stop request.
void begin_pause();
void wait_in_pause();

// What a disk holds, for the power losses of the plan (see fault.h), where
// the system can tell: start_recording at the start of main, synced after
// each flush of a file or directory, write_disk at the power loss.
// recording(): allocations made now are the record's own (neither counted
// nor failed).
void start_recording();
void synced(int fd);
void write_disk();
bool recording();

}  // namespace platform::fault::os
