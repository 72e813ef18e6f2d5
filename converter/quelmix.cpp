// quelmix: main, and the order of a run. Reads the command line, derives the
// configuration and log names, opens the log, reads the configuration and
// writes the run's first log line, opens the input, gets the run ready to
// edit (frame/preflight.h), runs the conversion pass, and ends the run
// (frame/outcome.h); the log ends with the run's summary line, however the
// run ended.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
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
#include "safety/guard.h"
#include "state/report.h"
#include "state/settings.h"
#include "support/micro.h"

namespace {

using namespace quelmix;

// The log has been opened: the run's last line will be its summary.
bool log_opened = false;

// The configuration or log name beside the program file: a name that ends in
// a dot and three characters (PROG.EXE) has those three replaced by ext;
// any other name (a Linux program has no extension) gets "." and ext appended.
std::string derived_name(const std::string& program, std::string_view ext) {
    std::size_t base = platform::directory_prefix(program).size();
    std::size_t n = program.size();
    if (n - base >= 4 && program[n - 4] == '.') return program.substr(0, n - 3) + std::string(ext);
    return program + "." + std::string(ext);
}

// Reads the options and the input name. -1 when a run follows (the lines
// about ignored arguments wait for the log); otherwise the exit status, after
// those lines and the usage text (no file named) or what --help or
// --version print.
int read_command_line(const std::vector<std::string>& args) {
    quelmix::CommandLine cl = quelmix::parse_command_line(std::span<const std::string>(args).subspan(1));
    if (cl.dest_code_flag) run.dest_code = cl.dest_code, run.dest_code_flag = 1;
    run.nm2 = std::move(cl.input);
    run.ini_option = std::move(cl.ini);
    run.log_option = std::move(cl.log);
    run.notices = std::move(cl.ignored);
    if (cl.action == quelmix::CommandLine::Action::run) return -1;
    for (const std::string& line : run.notices) platform::write_stderr(line + "\n");
    switch (cl.action) {
        case quelmix::CommandLine::Action::help:
            usage(true);
            return status_ok;
        case quelmix::CommandLine::Action::version:
            out(banner);
            return status_ok;
        default:
            usage();
            return status_cannot_start;
    }
}

// The start of the log: the configuration is read first, with its messages
// held back, so that the log can be the one it names and the run's first
// line can name the direction it gives; then those messages; then what the
// command line and the INI got wrong and, when the INI names no marker pair,
// why (the run will convert nothing and end with status 1), each also on
// standard error.
void start_log(const std::string& program, const platform::FileInfo* input) {
    run.report.input_logged = micro::escape_name(run.nm2);
    quelmix::choose_ini(derived_name(program, "ini"));
    // Never the log: the input's .BAK and mark, and the INI.
    micro::protect_from_log({{run.nm2 + ".BAK", "its .BAK"},
                             {platform::directory_prefix(run.nm2) + quelmix::mark_name_for(
                                                                        platform::name_in_directory(run.nm2)),
                              "its mark"},
                             {run.nm0, "the INI"}});
    micro::hold_log(true);
    try {
        quelmix::load_settings();
        log_opened = true;
        quelmix::open_run_log(derived_name(program, "log"), input);
    } catch (...) {  // out of memory: what was held is written, the run ends
        micro::hold_log(false);
        micro::release_held_log();
        throw;
    }
    micro::hold_log(false);
    quelmix::log_start(platform::absolute_path(run.nm2));
    micro::release_held_log();
    // Not a byte into the input, where standard error writes to it: the run
    // is refused then, and the log has the lines.
    platform::FileInfo err;
    const bool console = !(input != nullptr && platform::stderr_info(err) && err.same_file(*input));
    std::vector<std::string> mistakes = quelmix::ini_mistakes();
    run.notices.insert(run.notices.end(), mistakes.begin(), mistakes.end());
    for (const std::string& line : run.notices) notice(line, console);
    if (std::string problem = quelmix::settings_problem(); !problem.empty())
        notice("quelmix: nothing to convert: " + run.nm0 + ": " + problem, console);
}

int quelmix_main(const std::vector<std::string>& args) {
    run.report.started_ns = platform::monotonic_ns();
    if (args.size() < 2) {
        usage();
        return status_ok;
    }
    if (int status = read_command_line(args); status >= 0) return status;

    std::string program = platform::program_path(args[0].c_str());
    // A log that is the input (a link to it, say) gets not a line: the
    // lines go to standard error, and the run is refused below.
    platform::FileInfo input_found;
    const bool found = platform::info_of_target(run.nm2, input_found);
    start_log(program, found ? &input_found : nullptr);

    // The input's directory, once: every name beside the input is a name in it.
    run.dir2 = platform::open_directory_of(run.nm2);
    run.leaf2 = platform::name_in_directory(run.nm2);
    if (run.dir2.valid()) run.f2_held = platform::open_input(run.dir2, run.leaf2);
    if (!run.f2_held.valid()) return unable_to_open();
    run.name_input(platform::name_as_stored(run.f2_held, run.leaf2));
    run.report.length_before = platform::length(run.f2_held);
    quelmix::show_progress(platform::stderr_is_terminal() && !micro::log_on_stderr());
    if (int status = prepare(); status != status_ok) {
        if (status != status_done) return status;
        closing_lines(status_ok);
        return status_ok;
    }
    if (platform::stop_signal() != 0) return end_failed();  // nothing has changed yet

    // QUELMIX_PASS=reference selects the direct pass, for diagnosis.
    const char* pass = std::getenv("QUELMIX_PASS");
    run.reference_pass = pass != nullptr && std::string_view(pass) == "reference";
    quelmix::convert_records();
    return end_of_run();
}

// The run, with out of memory handled as a failure.
int run_main(int argc, char** argv) {
    try {
        return quelmix_main(platform::arguments(argc, argv));
    } catch (const std::bad_alloc&) {
        if (!run.committed) {
            out("quelmix: out of memory\n");
            micro::wrlog("Out of memory: run stopped\n");
        }
        return end_by_exception(ENOMEM);
    } catch (const std::exception&) {
        if (!run.committed) micro::wrlog("Unexpected failure: run stopped\n");
        return end_by_exception(EIO);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is printed: a closed standard output is then a failed
    // write, never the end of the process.
    platform::install_stop_signals();
    int status = run_main(argc, argv);
    // Every run that opened the log ends it with its summary line, however
    // it ended; in batch mode the lines still gathered are written now.
    try {
        if (log_opened) quelmix::log_summary(status);
    } catch (const std::bad_alloc&) {  // a name too long for the memory left
    }
    micro::flush_log();
    key_wait_at_end();
    // A run ended by a stop signal dies by it, once the input is as it was:
    // a shell then sees the signal and stops the loop that ran it.
    if (int sig = platform::stop_signal(); !run.committed && sig != 0 && status == 128 + sig) platform::die_by_signal(sig);
    return status;
}

