// What a command says on the console: standard output's lines, the lines
// that the log gets too, and the closing lines with their key wait.
#include "frame/console.h"

#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>

#include "frame/command_line.h"
#include "state/report.h"
#include "support/micro.h"

namespace quelmix {

namespace {

// What --help adds to the usage text, in each mode of the command line,
// and where the INI and the log are.
constexpr std::string_view help_as_specified =
    "  --check - change nothing: list what a conversion would change (status 1\n"
    "    when something would, 0 when nothing would, 2 when it cannot tell)\n"
    "  -o FILE - write the conversion into FILE; the input is only read\n"
    "  --restore - put an interrupted run's .BAK back over its file\n"
    "  --ini FILE - read the INI from FILE, for this run\n"
    "  --log FILE - append the log to FILE, for this run\n"
    "  --help, --version - print this text, or the version line\n"
    "Options go before the file name, and one run converts one file: what\n"
    "follows the file name is ignored (quelmix names it on standard error).\n";

constexpr std::string_view help_strict =
    "  -q - no credit line and no \"Press any key\" line, for scripts\n"
    "  --check - change nothing: list what a conversion would change (status 1\n"
    "    when something would, 0 when nothing would, 2 when it cannot tell)\n"
    "  -o FILE - write the conversion into FILE (one input); the input is only read\n"
    "  --restore - put an interrupted run's .BAK back over its file\n"
    "  - (as the file) - standard input converted to standard output\n"
    "  --ini FILE - read the INI from FILE, for this command\n"
    "  --log FILE - append the log to FILE, for this command\n"
    "  --help, --version - print this text, or the version line\n"
    "  -- - every argument after it is a file name, even one that begins with -\n"
    "Options go before or after the file names. Each file is converted in\n"
    "turn, as a run of its own, and the exit status is the worst of theirs;\n"
    "a stop signal ends the command once the file in hand is restored. An\n"
    "unknown option, or one without its file name, changes nothing (status 1).\n";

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

// Whether this run's closing lines were shown (and waited, where they wait).
bool closing_lines_shown = false;

// Which mode is in force, and the key that chooses the other.
std::string help_mode() {
    if (command.strict())
        return "The command line is strict, as command_line=strict chooses in\n  " + command.nm0 +
               "\n(command_line=as-specified reads the options before one file name only).\n";
    return "The command line is as specified (command_line=as-specified, or no\ncommand_line, in " + command.nm0 +
           "):\ncommand_line=strict reads options anywhere, \"--\" and several files, and\nrefuses an unknown "
           "option.\n";
}

}  // namespace

void out(std::string_view text) {
    erase_progress();
    platform::write_stdout(text);
}

void err(std::string_view text) {
    erase_progress();
    platform::write_stderr(text);
}

void usage(bool help, bool to_stderr) {
    void (*put)(std::string_view) = to_stderr ? err : out;
    put("Usage: quelmix [options] infile.xml\n");
    put("  where options:\n  -a - auto decode (default)\n");
    put("  -b - from single byte to multi-byte ('\xAF' --> '&#224')\n");
    put("  -c - from multi-byte to single byte ('&#224' --> '\xAF')\n");
    if (help) {
        put(command.strict() ? help_strict : help_as_specified);
        put(help_mode());
        put(help_files());
    }
    put(banner);
}

void say(const char* format, ...) {
    char line[16384];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) >= sizeof line) line[sizeof line - 2] = '\n';
    // Strict, every line of this kind is a diagnostic: standard output is
    // left to what the user asked for.
    if (command.strict())
        err(line);
    else
        out(line);
    std::string_view text = line;
    if (text.ends_with('\n')) text.remove_suffix(1);
    try {
        micro::wrlog("%s\n", micro::escape_name(text).c_str());
    } catch (const std::bad_alloc&) {
        micro::wrlog("%s", line);
    }
}

void notice(const std::string& line, bool console) {
    std::string shown = micro::escape_name(line);
    if (console && !micro::log_on_stderr()) err(shown + "\n");
    micro::wrlog("%s\n", shown.c_str());
}

void closing_lines(int status) {
    log_summary(status);
    micro::flush_log();
    if (command.strict()) return;
    out(banner);
    out("Press any key to continue...\n");
    closing_lines_shown = true;
    // A stop signal that came before the wait (as the run's last steps were
    // taken) or ended it ends the program by that signal (main), so that a
    // loop that ran it stops; the log says when it came and how the run had
    // ended.
    const int before = platform::stop_signal();
    if (before == 0) platform::wait_key();
    if (int sig = platform::stop_signal(); sig != 0)
        micro::wrlog(before != 0 ? "%s as the run ended; the run had ended with status %d\n"
                                 : "%s at the key wait; the run had ended with status %d\n",
                     platform::stop_text(sig).c_str(), status);
}

void key_wait_at_end() {
    if (closing_lines_shown || platform::stop_signal() != 0 || !platform::console_is_own()) return;
    out("Press any key to continue...\n");
    platform::wait_key();
    if (int sig = platform::stop_signal(); sig != 0)
        micro::wrlog("%s at the key wait\n", platform::stop_text(sig).c_str());
}

void command_closing_lines() {
    if (command.quiet) return;
    out(banner);
    if (!platform::console_is_own()) return;
    out("Press any key to continue...\n");
    if (platform::stop_signal() != 0) return;  // it came before: no wait
    platform::wait_key();
    if (int sig = platform::stop_signal(); sig != 0)
        micro::wrlog("%s at the key wait\n", platform::stop_text(sig).c_str());
}

}  // namespace quelmix
