// The command line: the options before the file name (the direction, --ini
// and --log, --help and --version), the file name, and every argument that
// is ignored, each named in a line of its own for the user. Reads only: main
// prints the usage and the lines, and applies what was chosen.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quelmix {

struct CommandLine {
    enum class Action {
        run,      // convert the file named
        no_file,  // arguments, but none names a file: the usage text, status 1
        help,     // --help before the file name
        version,  // --version before the file name
    };
    Action action = Action::no_file;
    std::int32_t dest_code = 0;      // as the last of -a, -b and -c chose it
    bool dest_code_flag = false;     // one of them was given
    std::string input;               // the file name (an empty argument too)
    std::optional<std::string> ini;  // --ini FILE
    std::optional<std::string> log;  // --log FILE
    // One line for each argument that is not an option and comes before the
    // file name, and one for everything after the file name:
    // "quelmix: ignored: -B (not an option)",
    // "quelmix: ignored after the file name: -c f2.xml (one file per run; ...)".
    std::vector<std::string> ignored;
};

// The arguments after the program's own path.
CommandLine parse_command_line(std::span<const std::string> args);

// An argument as a message shows it: quoted when it is empty or holds a
// blank or a quote, bytes below 32 escaped, so that it cannot start a line.
std::string shown_argument(std::string_view arg);

}  // namespace quelmix
