// What a command says on the console, in one place: the usage, the help and
// the closing lines; a line that the user and the log both get (say); the
// notices for the user; and the key wait. With the log (support/log.h), the
// only code that writes to the console. Where the lines go follows the
// command line's mode (command_line.h): as specified, the program's own
// lines go to standard output; strict, everything but what the user asked
// for (the help, the version, the credit line) goes to standard error.
#pragma once

#include <string>
#include <string_view>

namespace quelmix {

inline constexpr std::string_view banner = "quelmix 1.0 - XML text-resource converter\n";

// Standard output; the progress line, where one is shown, is erased first.
void out(std::string_view text);
// Standard error, likewise.
void err(std::string_view text);
// The usage text, on standard output or error; with help, what --help adds
// before the credit line.
void usage(bool help = false, bool to_stderr = false);
// Prints a line for the user (a refusal, a failure, what a run found) and
// logs the same; the log's copy has its control bytes escaped, so that a
// file name in it cannot start a line of its own. Works when memory has run
// out.
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...);
// A line for the user, on standard error (where console allows it) and in
// the log (once, where the log is standard error), its control bytes escaped
// in both.
void notice(const std::string& line, bool console);
// The closing lines of a run that got to its end, and the key wait, in the
// mode as specified; the summary line and every line before it are in the
// log before the key wait. Strict, only the summary: the closing lines come
// once, at the end of the command (command_closing_lines).
void closing_lines(int status);
// The end of a run as specified that did not end by its closing lines or by
// a stop (a refusal): where the console is the program's own
// (a double click, a drop on Windows), "Press any key to continue..." and
// the key wait, so that what it said can be read before the window closes.
// Nothing elsewhere.
void key_wait_at_end();
// The end of a strict command: the credit line (not with -q) and, where the
// console would vanish with the program, "Press any key to continue..." and
// the key wait.
void command_closing_lines();

}  // namespace quelmix
