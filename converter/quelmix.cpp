// quelmix: main, and the order of a command and of each file's run. Reads
// the INI and, in the mode it chooses, the command line; opens the log; then
// for each file: its first log line, the input opened, the run made ready to
// edit (frame/preflight.h), the conversion pass, and the run's end
// (frame/outcome.h), its summary line last, however it ended.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "fast/fast.h"
#include "frame/command_line.h"
#include "frame/console.h"
#include "frame/frame.h"
#include "frame/ini_check.h"
#include "frame/locations.h"
#include "frame/outcome.h"
#include "frame/preflight.h"
#include "frame/read_only.h"
#include "safety/guard.h"
#include "state/report.h"
#include "state/settings.h"
#include "support/micro.h"

namespace {

using namespace quelmix;

// The configuration or log name beside the program file: a name that ends in
// a dot and three characters (PROG.EXE) has those three replaced by ext;
// any other name (a Linux program has no extension) gets "." and ext appended.
std::string derived_name(const std::string& program, std::string_view ext) {
    std::size_t base = platform::directory_prefix(program).size();
    std::size_t n = program.size();
    if (n - base >= 4 && program[n - 4] == '.') return program.substr(0, n - 3) + std::string(ext);
    return program + "." + std::string(ext);
}

// Reads the INI that the command names, with its messages held for the log
// (the log is opened only for a command that converts). Another INI read
// before replaces it.
void read_ini(const std::optional<std::string>& option) {
    micro::cfg_reset();
    micro::drop_held_log();
    micro::hold_log(true);
    run.ini_option = option;
    choose_ini(derived_name(command.program, "ini"));
    command.nm0 = run.nm0;
    // An INI that another user owns or may write is not read: it says what
    // is converted and where the log goes.
    command.ini_untrusted = platform::untrusted_config(command.nm0);
    if (command.ini_untrusted.empty()) micro::cfg_load(command.nm0);
}

// Strict: "-", standard input converted to standard output.
bool is_stream(const CommandLine& cl) { return cl.inputs.size() == 1 && cl.inputs[0] == "-"; }

// Reads the command line in the mode that the INI chooses. The INI is the
// one that --ini names before the first file name, which both modes read
// alike, or the default one; a strict command line may name another after a
// file name, which is then read in its place.
CommandLine read_command_line(std::span<const std::string> args) {
    CommandLine cl = parse_command_line(args, CommandMode::as_specified);
    read_ini(cl.ini);
    bool strict_mode = strict_command_line();
    // An INI named that cannot be read chooses no mode: the default INI's
    // holds, so that a mistyped --ini on a strict install stays strict.
    if (cl.ini && !ini_unreadable().empty()) {
        read_ini(std::nullopt);
        strict_mode = strict_command_line();
        read_ini(cl.ini);
    }
    if (!strict_mode) return cl;
    command.mode = CommandMode::strict;
    CommandLine strict = parse_command_line(args, CommandMode::strict);
    if (strict.ini != cl.ini) read_ini(strict.ini);
    // A stream's standard output is its data: no credit line there.
    command.quiet = strict.quiet || (is_stream(strict) && !strict.check);
    // Strict, an INI named that cannot be read is a wrong command.
    if (strict.action == CommandLine::Action::run && strict.ini) {
        if (std::string why = ini_unreadable(); !why.empty()) {
            strict.action = CommandLine::Action::wrong;
            strict.wrong = "the INI " + shown_argument(*strict.ini) + " " + why;
        }
    }
    return strict;
}

// Where the console would vanish with the program (a double click, a file
// dropped on it), in either mode: the last lines wait for a key.
void wait_if_own_console() {
    if (command.quiet || !platform::console_is_own()) return;
    out("Press any key to continue...\n");
    platform::wait_key();
}

// A command that converts nothing: the usage, the help or the version, and
// as specified the lines about ignored arguments before them; strict, what
// is wrong with it, before the usage on standard error.
int answer(const CommandLine& cl) {
    micro::drop_held_log();
    for (const std::string& line : cl.ignored) platform::write_stderr(line + "\n");
    int status = status_ok;
    switch (cl.action) {
        case CommandLine::Action::help:
            usage(true);
            break;
        case CommandLine::Action::version:
            out(banner);
            break;
        case CommandLine::Action::wrong:
            err("quelmix: " + cl.wrong + "; nothing was changed\n");
            usage(false, true);
            status = status_cannot_start;
            break;
        default:
            if (command.strict()) err("quelmix: no file named; nothing was changed\n");
            usage(false, command.strict());
            status = status_cannot_start;
    }
    wait_if_own_console();
    return status;
}

// Where each input is, before the log opens: a log that is one of them (a
// link to it, say) gets not a line, the lines go to standard error, and that
// file's run is refused.
std::vector<platform::FileInfo> inputs_found(const CommandLine& cl) {
    std::vector<platform::FileInfo> found;
    for (const std::string& name : cl.inputs) {
        platform::FileInfo fi;
        if (platform::info_of_target(name, fi)) found.push_back(fi);
    }
    return found;
}

// The log of the command: the held lines (of the INI's reading) wait for the
// first run's start line.
void open_command_log(const CommandLine& cl) {
    run.log_option = cl.log;
    run.nm0 = command.nm0;
    command.log_opened = true;
    // Never the log: an input's .BAK and mark, and the INI.
    std::vector<std::pair<std::string, std::string>> guarded{{command.nm0, "the INI"}};
    for (const std::string& name : cl.inputs) {
        const std::string of = cl.inputs.size() == 1 ? "its" : "the";
        const std::string whose = cl.inputs.size() == 1 ? "" : " of " + name;
        guarded.emplace_back(name + ".BAK", of + " .BAK" + whose);
        guarded.emplace_back(platform::directory_prefix(name) + mark_name_for(platform::name_in_directory(name)),
                             of + " mark" + whose);
    }
    micro::protect_from_log(std::move(guarded));
    open_run_log(derived_name(command.program, "log"), inputs_found(cl));
    command.nm_log = run.nm_log;
    command.log_origin = run.log_origin;
}

// The start of one file's run: a fresh run state with what the command gives
// every run, its first log line and, for the first file, the held lines and
// then what the command line and the INI got wrong and, when the INI names
// no marker pair, why (each file's run then converts nothing and ends with
// status 1), each also on standard error.
void start_run(const CommandLine& cl, const std::string& input, bool first) {
    run.pending_backup.copy.cancel();  // (a run that ended while its backup was copied: the copy uses run's files)
    run = RunState{};
    platform::stop_watching();
    run.report.started_ns = platform::monotonic_ns();
    run.nm2 = input;
    run.report.input_logged = micro::escape_name(run.nm2);
    if (cl.dest_code_flag) run.dest_code = cl.dest_code, run.dest_code_flag = 1;
    run.ini_option = cl.ini;
    run.log_option = cl.log;
    run.nm0 = command.nm0;
    run.ini_untrusted = command.ini_untrusted;
    run.nm_log = command.nm_log;
    run.log_origin = command.log_origin;
    run.strict_command_line = command.strict();
    run.mode = cl.check ? RunMode::check : cl.output ? RunMode::copy : RunMode::in_place;
    run.output = cl.output.value_or("");
    run.restoring = cl.restore;
    if (first) run.notices = cl.ignored;
    load_settings();
    if (run.mode == RunMode::check) run.log_summary_only = true;  // its log: start, summary, what it found
    micro::hold_log(false);
    log_start(command.strict() && input == "-" ? "standard input, spooled in " + platform::scratch_folder()
                                                : platform::absolute_path(run.nm2));
    // Not a byte into the input, where standard error writes to it: the run
    // is refused then, and the log has the lines.
    platform::FileInfo found, err;
    run.stderr_is_input = platform::info_of_target(run.nm2, found) && platform::stderr_info(err) &&
                          err.same_file(found);
    if (!first) return;
    micro::release_held_log();
    std::vector<std::string> mistakes = ini_mistakes();
    run.notices.insert(run.notices.end(), mistakes.begin(), mistakes.end());
    for (const std::string& line : run.notices) notice(line, !run.stderr_is_input);
    if (std::string problem = settings_problem(); !problem.empty() && run.ini_untrusted.empty())
        notice("quelmix: nothing to convert: " + run.nm0 + ": " + problem, !run.stderr_is_input);
}

// One file's run, from its start line to its end (outcome.h).
int convert_file(const CommandLine& cl, const std::string& input, bool first) {
    start_run(cl, input, first);
    if (command.strict() && input == "-") return stream_run();
    if (command.strict())
        if (int status = refuse_a_runs_own_file(); status != 0) return status;
    if (run.mode != RunMode::in_place) return read_only_run();
    run.nm1 = run.nm2 + ".BAK";
    if (!run.ini_untrusted.empty()) {
        // Not converted with settings that nobody chose: the run stops, as
        // ssh and sudo stop at a configuration that others may write.
        say("quelmix: %s is not read: it is %s; %s was not changed\n", run.nm0.c_str(), run.ini_untrusted.c_str(),
            run.nm2.c_str());
        return status_cannot_start;
    }

    // The input's directory, once: every name beside the input is a name in it.
    run.dir2 = platform::open_directory_of(run.nm2);
    run.leaf2 = platform::name_in_directory(run.nm2);
    run.leaf1 = run.leaf2 + ".BAK";
    if (run.dir2.valid()) run.f2_held = platform::open_input(run.dir2, run.leaf2);
    if (!run.f2_held.valid()) return unable_to_open();
    run.name_input(platform::name_as_stored(run.f2_held, run.leaf2));
    run.report.length_before = platform::length(run.f2_held);
    show_progress(platform::stderr_is_terminal() && !micro::log_on_stderr());
    if (int status = prepare(); status != status_ok) {
        if (status != status_done) return status;
        closing_lines(status_ok);
        return status_ok;
    }
    if (platform::stop_signal() != 0) return end_failed();  // nothing has changed yet

    // QUELMIX_PASS=reference selects the direct pass, for diagnosis.
    const char* pass = std::getenv("QUELMIX_PASS");
    run.reference_pass = pass != nullptr && std::string_view(pass) == "reference";
    convert_records();
    return end_of_run();
}

// One file's run, with out of memory handled as a failure; its summary line
// ends its part of the log, however it ended.
int run_file(const CommandLine& cl, const std::string& input, bool first) {
    int status;
    try {
        status = convert_file(cl, input, first);
    } catch (const std::bad_alloc&) {
        if (!run.committed) {
            (command.strict() ? err : out)("quelmix: out of memory\n");
            micro::wrlog("Out of memory: run stopped\n");
        }
        status = end_by_exception(ENOMEM);
    } catch (const std::exception&) {
        if (!run.committed) micro::wrlog("Unexpected failure: run stopped\n");
        status = end_by_exception(EIO);
    }
    try {
        log_summary(status);
    } catch (const std::bad_alloc&) {  // a name too long for the memory left
    }
    micro::flush_log();
    return status;
}

// The command: each file in turn, as a run of its own. The status is the
// worst of theirs; a stop signal ends the command once the file in hand is
// as it was (main then ends the program by that signal).
int quelmix_main(const std::vector<std::string>& args) {
    command.program = platform::program_path(args.empty() ? "" : args[0].c_str());
    const std::span<const std::string> rest = std::span(args).subspan(std::min<std::size_t>(args.size(), 1));
    if (rest.empty()) {
        read_ini(std::nullopt);  // for its mode
        micro::drop_held_log();
        usage();
        wait_if_own_console();
        return status_ok;
    }
    const CommandLine cl = read_command_line(rest);
    if (cl.action != CommandLine::Action::run) return answer(cl);
    open_command_log(cl);
    int worst = status_ok;
    // Each file once, however many of its names the command gives (overlapping
    // globs, a name and a link to it): a second run would convert it again,
    // and put the first run's result in its .BAK.
    std::vector<std::pair<platform::FileInfo, std::string>> done;
    for (std::size_t i = 0; i < cl.inputs.size(); ++i) {
        if (platform::stop_signal() != 0) break;  // (after a run that was done when it came)
        const std::string& name = cl.inputs[i];
        platform::FileInfo id;
        const bool found = name != "-" && platform::info_of_target(name, id) && id.regular;
        if (found) {
            auto same = std::find_if(done.begin(), done.end(), [&](const auto& d) { return d.first.same_file(id); });
            if (same != done.end()) {
                notice("quelmix: " + name + " is " + same->second + ", named before in this command: it is " +
                           "converted once",
                       true);
                continue;
            }
            done.emplace_back(id, name);
        }
        const int status = run_file(cl, name, i == 0);
        worst = std::max(worst, status);
        if (platform::stop_signal() != 0) return worst;  // stopped: no closing lines
    }
    if (command.strict())
        command_closing_lines();
    else
        key_wait_at_end();
    return worst;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is printed: a closed standard output is then a failed
    // write, never the end of the process.
    platform::install_stop_signals();
    int status = status_cannot_start;
    try {
        status = quelmix_main(platform::arguments(argc, argv));
    } catch (const std::exception&) {  // memory ran out before a run began, or between two: nothing is changed
        err("quelmix: out of memory\n");
    }
    micro::flush_log();
    // A command ended by a stop signal dies by it, once the file in hand is
    // as it was, and also where it came during the key wait: a shell then
    // sees the signal and stops the loop that ran it. Only a file that may
    // be damaged (status 3) says so by its status instead.
    if (int sig = platform::stop_signal(); sig != 0 && status != status_damaged) {
        platform::die_by_signal(sig);
        return 128 + sig;  // where the system cannot end a process by a signal
    }
    return status;
}
