// What a run says on the console, in one place: the usage and the closing
// lines on standard output, a line that the user and the log both get (say),
// the notices of the start, and the key wait. With the log (support/log.h),
// the only code that writes to the console.
#pragma once

#include <string>
#include <string_view>

namespace quelmix {

inline constexpr std::string_view banner = "quelmix 1.0 - XML text-resource converter\n";

// Standard output; the progress line, where one is shown, is erased first.
void out(std::string_view text);
// The usage text; with help, what --help adds before the credit line.
void usage(bool help = false);
// Prints a line and logs the same; the log's copy has its control bytes
// escaped, so that a file name in it cannot start a line of its own. Works
// when memory has run out.
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...);
// A line for the user, on standard error (where console allows it) and in
// the log (once, where the log is standard error), its control bytes escaped
// in both.
void notice(const std::string& line, bool console);
// The closing lines of a run that got to its end, and the key wait. The
// summary line and every line before it are in the log before the key wait.
void closing_lines(int status);
// The end of every run that did not end by its closing lines or by a stop
// (a refusal, the usage, --help): where the console is the program's own
// (a double click, a drop on Windows), "Press any key to continue..." and
// the key wait, so that what it said can be read before the window closes.
// Nothing elsewhere.
void key_wait_at_end();

}  // namespace quelmix
