// The program's log: one time-stamped line per call, appended to the log file
// and written out at once, or to the standard error stream when the log file
// could not be opened. The only code besides main that talks to the console.
#pragma once

#include <string>

namespace platform {
class File;
}

namespace micro {

// Opens the log file for appending (creating it when absent). On failure
// writes "Unable to open <path>" to the standard error stream; later lines
// then go there.
void setup_log(const std::string& path);

// Writes one line: "dd/mm/yyyy hh:mm:ss [pid] " followed by the formatted
// message, which brings its own line end. The line is written whole with a
// single write, whatever its length.
[[gnu::format(printf, 1, 2)]] void wrlog(const char* format, ...);

// While muted, lines are dropped (a silent trial conversion).
void mute_log(bool muted);

// True when f is the open log file (a run must not convert its own log).
bool is_log_file(const platform::File& f);

// Closes the log and returns to the standard error stream (for tests).
void reset_log();

}  // namespace micro
