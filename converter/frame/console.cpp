// What a run says on the console: standard output's lines, the lines that
// the log gets too, and the closing lines with their key wait.
#include "frame/console.h"

#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>

#include "state/report.h"
#include "support/micro.h"

namespace quelmix {

namespace {

// What --help adds to the usage text.
constexpr std::string_view help_text =
    "  --ini FILE - read the INI from FILE, for this run\n"
    "  --log FILE - append the log to FILE, for this run\n"
    "  --help, --version - print this text, or the version line\n"
    "Options go before the file name, and one run converts one file: what\n"
    "follows the file name is ignored (quelmix names it on standard error).\n";

// Where the INI and the log are, in this system's names of the user's own
// files (platform::places), wrapped to 72 columns.
std::string help_files() {
    const platform::Places p = platform::places();
    const std::string text = "The INI: --ini, else your own INI when it exists (" + p.own_ini +
                             "), else the INI beside the program. The log: --log, else log_file in the INI, "
                             "else beside the program, or your own log (" + p.own_log +
                             ") where that folder is not writable. The first line of each run in the log names "
                             "both. See " + p.manual + ".";
    std::string wrapped, line;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        if (!line.empty() && line.size() + 1 + word.size() > 72) {
            wrapped += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        at = end + 1;
    }
    return wrapped + line + "\n";
}

}  // namespace

// Standard output; the progress line, where one is shown, is erased first.
void out(std::string_view text) {
    quelmix::erase_progress();
    platform::write_stdout(text);
}

void usage(bool help) {
    out("Usage: quelmix [options] infile.xml\n");
    out("  where options:\n  -a - auto decode (default)\n");
    out("  -b - from single byte to multi-byte ('\xAF' --> '&#224')\n");
    out("  -c - from multi-byte to single byte ('&#224' --> '\xAF')\n");
    if (help) {
        out(help_text);
        out(help_files());
    }
    out(banner);
}

void say(const char* format, ...) {
    char line[16384];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) >= sizeof line) line[sizeof line - 2] = '\n';
    out(line);
    std::string_view text = line;
    if (text.ends_with('\n')) text.remove_suffix(1);
    try {
        micro::wrlog("%s\n", micro::escape_name(text).c_str());
    } catch (const std::bad_alloc&) {
        micro::wrlog("%s", line);
    }
}

// A line for the user, on standard error (where console allows it) and in
// the log (once, where the log is standard error), its control bytes escaped
// in both.
void notice(const std::string& line, bool console) {
    std::string shown = micro::escape_name(line);
    if (console && !micro::log_on_stderr()) platform::write_stderr(shown + "\n");
    micro::wrlog("%s\n", shown.c_str());
}


namespace {
bool closing_lines_shown = false;
}  // namespace

void closing_lines(int status) {
    log_summary(status);
    micro::flush_log();
    out(banner);
    out("Press any key to continue...\n");
    closing_lines_shown = true;
    platform::wait_key();
}

void key_wait_at_end() {
    if (closing_lines_shown || platform::stop_signal() != 0 || !platform::console_is_own()) return;
    out("Press any key to continue...\n");
    platform::wait_key();
}

}  // namespace quelmix
