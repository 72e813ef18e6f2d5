// The program's log: one time-stamped line per call, appended to the log file,
// or to the standard error stream when the log file could not be opened.
// Each line is written with one append, at once (the default) or gathered
// with others into writes of whole lines that a helper thread flushes within
// a fraction of a second. The only code besides main that talks to the console.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace micro {

// Opens the log file for appending (creating it when absent). On failure
// writes "Unable to open <path>" to the standard error stream; later lines
// then go there. A log that turns out to be one of the files `inputs`
// describe (the files a command is about to convert, one reached through a
// link) gets no line either: its lines go to the standard error stream,
// without a word, and is_log_file of that file stays true.
void setup_log(const std::string& path, std::span<const platform::FileInfo> inputs = {});

// The files besides the input that a log must never be, each a path and
// what it is ("its .BAK"): a log that is one of them by identity once
// opened, or that is the .BAK of another file beside it (its name less
// ".BAK" names a regular file), is not written, as a log that is the input
// is not, and log_protected() says which it is. Called before setup_log.
void protect_from_log(std::vector<std::pair<std::string, std::string>> files);
// What the log that setup_log refused is ("its .BAK", "the .BAK of F"), or
// empty.
const std::string& log_protected();

// Writes one line: "dd/mm/yyyy hh:mm:ss [pid] " followed by the formatted
// message, which brings its own line end. The line is written whole with a
// single write, whatever its length, or not at all (a full disk).
[[gnu::format(printf, 1, 2)]] void wrlog(const char* format, ...);

// A line composed piece by piece, without a format string to parse: for the
// lines written once per record or element. Starts with the time-stamp
// prefix; write() sends it like wrlog. One line at a time: the pieces go into
// one buffer of the log, reused from line to line.
class LogLine {
public:
    LogLine();
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;
    LogLine& text(std::string_view s);
    // A file or tag name: bytes below 32 escaped (see escape_name).
    LogLine& name(std::string_view s);
    // Upper-case hexadecimal, at least eight digits (as "%08" PRIX64).
    LogLine& hex(std::uint64_t v);
    LogLine& dec(std::int64_t v);
    void write();
};

// How lines reach the file.
enum class LogFlush {
    line,   // each line written on its own, at once
    batch,  // whole lines gathered into writes of at most 64 KiB, each write
            // made within 0.2 s of its first line, and at flush_log
};
// Switches the mode. The batch buffer is allocated here, so that the lines of
// a run that runs out of memory still reach the file. Where no helper thread
// can be started, the log stays in line mode.
void set_log_flush(LogFlush mode);
// Writes out the lines that the batch buffer holds.
void flush_log();

// While held, lines are kept in order instead of written; release_held_log
// writes them, drop_held_log forgets them (a command that ends without a
// run). Lets a run's first line come before the messages of what it had to
// read to compose that line.
void hold_log(bool on);
void release_held_log();
void drop_held_log();
// hold_log(true), within a bound: a line that would take the held lines
// past about `bound` bytes first calls `full`, with the log no longer held
// (full then releases the lines or drops them); the line then goes where
// lines go. Keeps the memory of a held log bounded whatever is logged.
void hold_log_within(std::size_t bound, std::function<void()> full);

// While muted, lines are dropped (a silent trial conversion).
void mute_log(bool muted);
bool log_muted();

// True when f is the open log file (a run must not convert its own log).
bool is_log_file(const platform::File& f);

// True when the lines go to the standard error stream: the log file could not
// be opened, or it is the file that standard error writes to.
bool log_on_stderr();

// Flushes and closes the log and returns to the standard error stream and
// line mode (for tests).
void reset_log();

// setup_log where the file can be opened; otherwise false, with nothing
// said and platform::last_error() telling why (for a caller that has
// somewhere else to try).
bool try_setup_log(const std::string& path, std::span<const platform::FileInfo> inputs = {});

}  // namespace micro
