// The command line in its two modes. As specified, it is read as it always
// was, and every argument that has no effect is named, so that a run never
// silently does something other than what was typed. Strict, it is read as
// the tools of the trade read theirs: options anywhere, "--" ending them,
// every file converted, and a command that cannot mean what it says refused.
#include "frame/command_line.h"

#include <algorithm>
#include <string_view>

#include "platform/platform.h"
#include "support/micro.h"

namespace quelmix {

Command command;

std::string shown_argument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" '\"") == std::string_view::npos) return micro::escape_name(arg);
    std::string quoted = "'";
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return micro::escape_name(quoted + "'");
}

namespace {

// The options that both modes read; -q is the strict mode's own.
bool is_direction(std::string_view arg) { return arg == "-b" || arg == "-c" || arg == "-a"; }
bool takes_file(std::string_view arg) { return arg == "--ini" || arg == "--log" || arg == "-o"; }
bool file_joined(std::string_view arg) { return arg.starts_with("--ini=") || arg.starts_with("--log="); }

void set_direction(CommandLine& cl, std::string_view arg) {
    cl.dest_code = arg == "-b" ? 1 : arg == "-c" ? 2 : 0;
    cl.dest_code_flag = true;
}

// The options of both modes that take no value: a direction, --check,
// --restore. False for any other argument.
bool switch_option(CommandLine& cl, std::string_view arg) {
    if (is_direction(arg)) set_direction(cl, arg);
    else if (arg == "--check") cl.check = true;
    else if (arg == "--restore") cl.restore = true;
    else return false;
    return true;
}

void set_file(CommandLine& cl, std::string_view option, std::string value) {
    (option == "-o" ? cl.output : option.starts_with("--ini") ? cl.ini : cl.log) = std::move(value);
}

CommandLine as_specified(std::span<const std::string> args) {
    CommandLine cl;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (platform::is_help_switch(arg)) {
            cl.action = CommandLine::Action::help;
            return cl;
        }
        if (!arg.starts_with('-')) {
            cl.inputs.emplace_back(arg);  // an empty argument too: it names no file that can be opened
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
        if (switch_option(cl, arg)) {
        } else if (arg == "--help" || arg == "--version") {
            cl.action = arg == "--help" ? CommandLine::Action::help : CommandLine::Action::version;
            return cl;
        } else if (takes_file(arg)) {
            if (i + 1 == args.size()) {
                cl.ignored.push_back("quelmix: ignored: " + std::string(arg) + " (no file name after it)");
                continue;
            }
            set_file(cl, arg, args[++i]);
        } else if (file_joined(arg)) {
            set_file(cl, arg, std::string(arg.substr(6)));
        } else {
            cl.ignored.push_back("quelmix: ignored: " + shown_argument(arg) + " (not an option)");
        }
    }
    return cl;
}

CommandLine strict(std::span<const std::string> args) {
    CommandLine cl;
    auto wrong = [&](std::string what) {
        cl.action = CommandLine::Action::wrong;
        cl.wrong = std::move(what);
        return cl;
    };
    bool options = true;  // until "--"
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (!options || !arg.starts_with('-') || arg.empty()) {
            if (options && platform::is_help_switch(arg)) {
                cl.action = CommandLine::Action::help;
                return cl;
            }
            cl.inputs.emplace_back(arg);
        } else if (arg == "--") {
            options = false;
        } else if (switch_option(cl, arg)) {
        } else if (arg == "-q") {
            cl.quiet = true;
        } else if (arg == "--help" || arg == "--version") {
            cl.action = arg == "--help" ? CommandLine::Action::help : CommandLine::Action::version;
            return cl;
        } else if (takes_file(arg)) {
            if (i + 1 == args.size() || args[i + 1].empty())
                return wrong(std::string(arg) + " needs a file name after it");
            set_file(cl, arg, args[++i]);
        } else if (file_joined(arg)) {
            if (arg.size() == 6) return wrong(shown_argument(arg) + " needs a file name after the =");
            set_file(cl, arg, std::string(arg.substr(6)));
        } else if (arg == "-") {
            cl.inputs.emplace_back(arg);  // standard input, converted to standard output
        } else {
            platform::FileInfo named;
            const bool a_file = platform::info_of_target(std::string(arg), named);
            return wrong("unknown option " + shown_argument(arg) +
                         (a_file ? " (for the file of that name, put -- before it)" : ""));
        }
    }
    if (cl.check && cl.output) return wrong("--check and -o cannot go together");
    if (cl.restore && (cl.check || cl.output)) return wrong("--restore goes with neither --check nor -o");
    const auto streams = std::count(cl.inputs.begin(), cl.inputs.end(), "-");
    if (streams > 0 && cl.inputs.size() > 1)
        return wrong("- (standard input to standard output) cannot go with other files");
    if (streams > 0 && cl.output) return wrong("- writes to standard output, not to -o");
    if (cl.output && cl.inputs.size() > 1) return wrong("-o names the output of one file, and " +
                                                        std::to_string(cl.inputs.size()) + " are named");
    if (!cl.inputs.empty()) cl.action = CommandLine::Action::run;
    return cl;
}

}  // namespace

CommandLine parse_command_line(std::span<const std::string> args, CommandMode mode) {
    return mode == CommandMode::strict ? strict(args) : as_specified(args);
}

}  // namespace quelmix
