// The command line, read as it always was (options before the file name, a
// later option over an earlier one, the first argument that does not begin
// with "-" the file, everything after it left alone) and, besides, every
// argument that has no effect named, so that a run never silently does
// something other than what was typed.
#include "frame/command_line.h"

#include <string_view>

#include "support/micro.h"

namespace quelmix {

std::string shown_argument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" '\"") == std::string_view::npos) return micro::escape_name(arg);
    std::string quoted = "'";
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return micro::escape_name(quoted + "'");
}

CommandLine parse_command_line(std::span<const std::string> args) {
    CommandLine cl;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (!arg.starts_with('-')) {
            cl.input = std::string(arg);  // an empty argument too: it names no file that can be opened
            cl.action = CommandLine::Action::run;
            if (i + 1 < args.size()) {
                std::string rest;
                for (std::size_t k = i + 1; k < args.size(); ++k)
                    rest += (rest.empty() ? "" : " ") + shown_argument(args[k]);
                cl.ignored.push_back("quelmix: ignored after the file name: " + rest +
                                     " (one file per run; options go before the file name)");
            }
            return cl;
        }
        if (arg == "-b" || arg == "-c" || arg == "-a") {
            cl.dest_code = arg == "-b" ? 1 : arg == "-c" ? 2 : 0;
            cl.dest_code_flag = true;
        } else if (arg == "--help" || arg == "--version") {
            cl.action = arg == "--help" ? CommandLine::Action::help : CommandLine::Action::version;
            return cl;
        } else if (arg == "--ini" || arg == "--log") {
            if (i + 1 == args.size()) {
                cl.ignored.push_back("quelmix: ignored: " + std::string(arg) + " (no file name after it)");
                continue;
            }
            (arg == "--ini" ? cl.ini : cl.log) = args[i + 1];
            ++i;
        } else if (arg.starts_with("--ini=") || arg.starts_with("--log=")) {
            (arg.starts_with("--ini=") ? cl.ini : cl.log) = std::string(arg.substr(6));
        } else {
            cl.ignored.push_back("quelmix: ignored: " + shown_argument(arg) + " (not an option)");
        }
    }
    return cl;
}

}  // namespace quelmix
