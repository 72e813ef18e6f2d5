// The command line, in its two modes, which the INI key command_line
// chooses:
// - as specified (the default): options before the file name, a later
//   option over an earlier one, the first argument that does not begin with
//   "-" the one file to convert, everything after it left alone; every
//   argument that has no effect is named in a line for the user;
// - strict: options before or after the file names, "--" ending them,
//   several files converted in turn, and an unknown option or a missing value
//   refused before anything is touched.
// Reads only: main prints the usage and the lines, and applies what was
// chosen.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelmix {

enum class CommandMode {
    as_specified,  // command_line=as-specified, or no command_line key
    strict,        // command_line=strict
};

// The key and its two words, as the INI, --help and the log name them.
inline constexpr std::string_view command_line_key = "command_line";
inline constexpr std::string_view strict_word = "strict";
inline constexpr std::string_view as_specified_word = "as-specified";

struct CommandLine {
    enum class Action {
        run,      // convert the files named
        no_file,  // arguments, but none names a file: the usage text, status 1
        help,     // --help (before the file name, in the mode as specified)
        version,  // --version (the same)
        wrong,    // strict: an unknown option or a missing value (`wrong` says which)
    };
    Action action = Action::no_file;
    std::int32_t dest_code = 0;      // as the last of -a, -b and -c chose it
    bool dest_code_flag = false;     // one of them was given
    std::vector<std::string> inputs; // the files, in the order given (as specified: one at most)
    std::optional<std::string> ini;  // --ini FILE (the last one given)
    std::optional<std::string> log;  // --log FILE
    bool quiet = false;              // -q (strict): no credit line, no "Press any key" line
    bool check = false;              // --check: convert nothing, say what would change
    bool restore = false;            // --restore: put an interrupted run's .BAK back over its file
    std::optional<std::string> output;  // -o FILE: the conversion goes there, the input is only read
    // As specified: one line for each argument that is not an option and
    // comes before the file name, and one for everything after the file name:
    // "quelmix: ignored: -B (not an option)",
    // "quelmix: ignored after the file name: -c f2.xml (one file per run; ...)".
    std::vector<std::string> ignored;
    // Strict: what is wrong with the command, "unknown option -B".
    std::string wrong;
};

// What holds for every file of one command: how its command line was read,
// -q, and the INI and the log that its files' runs share. One instance,
// `command`; main fills it before the first file.
struct Command {
    CommandMode mode = CommandMode::as_specified;
    bool quiet = false;
    std::string program;  // the program file's full path
    std::string nm0;      // the INI read
    // Why that INI is not trusted (another user owns it or others may write
    // it), or empty: such an INI is not read, and no file is converted.
    std::string ini_untrusted;
    std::string nm_log;   // the log, and why it is not beside the program (empty when it is)
    std::string log_origin;
    bool log_opened = false;  // every file's run then ends its log with its summary line
    bool strict() const { return mode == CommandMode::strict; }
};
extern Command command;

// The arguments after the program's own path, read in the given mode.
CommandLine parse_command_line(std::span<const std::string> args, CommandMode mode);

// An argument as a message shows it: quoted when it is empty or holds a
// blank or a quote, bytes below 32 escaped, so that it cannot start a line.
std::string shown_argument(std::string_view arg);

}  // namespace quelmix
