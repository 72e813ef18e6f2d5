// quelmix: the command line and the frame of a run. Reads the options and the
// input name, derives the configuration, log and backup names, opens the log,
// reads the configuration and writes the run's first log line, opens and
// locks the input, makes its backup and the mark of the run, runs the
// conversion pass, and either flushes the result and prints the closing lines
// or restores the input from its backup and says so; the log ends with the
// run's summary line, however the run ended. The only code besides the log
// that talks to the console, and the only code that decides the exit status.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "converter.h"
#include "guard.h"
#include "report.h"
#include "support/micro.h"

namespace {

using quelmix::run;

// Exit statuses.
constexpr int status_ok = 0;
constexpr int status_cannot_start = 1;  // no file named, input or backup unusable, no memory
constexpr int status_failed = 2;        // the run failed; the input is as it was
constexpr int status_damaged = 3;       // the run failed and the input could not be restored: see the .BAK

constexpr std::string_view banner = "quelmix 1.0 - XML text-resource converter\n";

// The log has been opened: the run's last line will be its summary.
bool log_opened = false;

// Standard output; the progress line, where one is shown, is erased first.
void out(std::string_view text) {
    quelmix::erase_progress();
    platform::write_stdout(text);
}

void usage() {
    out("Usage: quelmix [options] infile.xml\n");
    out("  where options:\n  -a - auto decode (default)\n");
    out("  -b - from single byte to multi-byte ('\xAF' --> '&#224')\n");
    out("  -c - from multi-byte to single byte ('&#224' --> '\xAF')\n");
    out(banner);
}

// The configuration or log name beside the program file: a name that ends in
// a dot and three characters (PROG.EXE) has those three replaced by ext;
// any other name (a Linux program has no extension) gets "." and ext appended.
std::string derived_name(const std::string& program, std::string_view ext) {
    std::size_t slash = program.rfind('/');
    std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::size_t n = program.size();
    if (n - base >= 4 && program[n - 4] == '.') return program.substr(0, n - 3) + std::string(ext);
    return program + "." + std::string(ext);
}

// Prints a line and logs the same; the log's copy has its control bytes
// escaped, so that a file name in it cannot start a line of its own.
void say(const std::string& line) {
    out(line);
    std::string_view text = line;
    if (text.ends_with('\n')) text.remove_suffix(1);
    micro::wrlog("%s\n", micro::escape_name(text).c_str());
}

// The closing lines of a run that got to its end. The summary line and every
// line before it are in the log before the key wait.
void closing_lines(int status) {
    quelmix::log_summary(status);
    micro::flush_log();
    out(banner);
    out("Press any key to continue...\n");
    platform::wait_key();
}

// The end of a run that cannot finish: the input is restored from its backup
// where it was touched, and one line says where the original is.
int end_failed() {
    bool restored = !run.input_touched || quelmix::restore_input();
    if (restored) {
        say("quelmix: " + run.nm2 + " was not converted and is as it was; " + run.nm1 + " holds the original\n");
        quelmix::remove_mark();  // the input is its backup again
    } else {
        say("quelmix: " + run.nm2 + " could not be restored; " + run.nm1 + " holds the original\n");
    }
    if (int sig = platform::stop_signal(); sig != 0) return 128 + sig;
    return restored ? status_failed : status_damaged;
}

// A backup or mark that could not be made: the reason, or the signal that
// stopped the run (nothing of the input has changed).
int backup_failed() {
    if (int sig = platform::stop_signal(); sig != 0) {
        micro::wrlog("Stopped by signal %d\n", sig);
        return 128 + sig;
    }
    say("Unable to write backup " + run.nm1 + "\n");
    return status_cannot_start;
}

// Gets the run ready to edit: the input locked, its backup on disk and the
// mark of the run in progress beside it; or 1, with the reason printed.
int prepare() {
    if (int err = platform::try_lock(run.f2); err != 0) {
        say(err == EWOULDBLOCK ? "Another run on " + run.nm2 + " is in progress\n"
                               : "Unable to lock " + run.nm2 + "\n");
        return status_cannot_start;
    }
    if (quelmix::mark_exists()) {
        // An earlier run died. Go on only where it left nothing to lose.
        quelmix::load_settings();
        switch (quelmix::check_earlier_run()) {
            case quelmix::Earlier::untouched:
                return status_ok;  // its backup is this input: keep it and its mark
            case quelmix::Earlier::finished:
                break;  // a fresh backup of the converted input, under the same mark
            case quelmix::Earlier::unknown:
                say("An earlier run on " + run.nm2 + " was interrupted; " + run.nm1 + " holds the original\n");
                return status_cannot_start;
        }
        return quelmix::make_backup() ? status_ok : backup_failed();
    }
    return quelmix::make_backup() && quelmix::mark_run() ? status_ok : backup_failed();
}

// Reads the options and the input name. -1 when a run follows; otherwise the
// exit status, after the usage text (no file named) or what --help or
// --version print.
int read_command_line(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with('-')) {
            if (arg == "-b") run.dest_code = 1, run.dest_code_flag = 1;
            else if (arg == "-c") run.dest_code = 2, run.dest_code_flag = 1;
            else if (arg == "-a") run.dest_code = 0, run.dest_code_flag = 1;
            else if (arg == "--help" || arg == "--version") {
                if (arg == "--help") usage();
                else out(banner);
                return status_ok;
            }
            continue;  // any other option is ignored
        }
        run.nm2 = micro::xstrcpy(arg);  // an empty argument too: it names no file that can be opened
        return -1;                      // everything after the file name is ignored
    }
    usage();
    return status_cannot_start;
}

// The start of the log: the configuration is read first, with its messages
// held back, so that the run's first line can name the direction it gives;
// then those messages; then, when it names no marker pair, why (also on
// standard error: the run will convert nothing and end with status 1).
void start_log() {
    run.report.input_logged = micro::escape_name(run.nm2);
    micro::hold_log(true);
    try {
        quelmix::load_settings();
    } catch (...) {  // out of memory: what was held is written, the run ends
        micro::hold_log(false);
        micro::release_held_log();
        throw;
    }
    micro::hold_log(false);
    quelmix::log_start(platform::absolute_path(run.nm2));
    micro::release_held_log();
    if (std::string problem = quelmix::settings_problem(); !problem.empty()) {
        std::string line = "quelmix: nothing to convert: " + run.nm0 + ": " + problem;
        micro::wrlog("%s\n", micro::escape_name(line).c_str());
        platform::write_stderr(line + "\n");
    }
}

// "Unable to open" on the console as it always was; the log says why.
int unable_to_open() {
    int err = platform::last_error();
    out("Unable to open " + run.nm2 + "\n");
    micro::wrlog("Unable to open %s: %s\n", run.report.input_logged.c_str(),
                 err == EINVAL ? "not a regular file" : platform::error_text(err).c_str());
    return status_cannot_start;
}

int quelmix_main(int argc, char** argv) {
    run.report.started_ns = platform::monotonic_ns();
    if (argc < 2) {
        usage();
        return status_ok;
    }
    if (int status = read_command_line(argc, argv); status >= 0) return status;

    std::string program = platform::program_path(argv[0]);
    run.nm0 = derived_name(program, "ini");
    run.nm_log = derived_name(program, "log");
    micro::setup_log(run.nm_log);
    log_opened = true;
    start_log();
    run.nm1 = run.nm2 + ".BAK";

    platform::install_stop_signals();
    run.f2 = platform::open_input(run.nm2);
    if (!run.f2.valid()) return unable_to_open();
    run.report.length_before = platform::length(run.f2);
    quelmix::show_progress(platform::stderr_is_terminal() && !micro::log_on_stderr());
    if (int status = prepare(); status != status_ok) return status;
    if (platform::stop_signal() != 0) return end_failed();  // nothing has changed yet

    // QUELMIX_PASS=reference selects the direct pass, for diagnosis.
    const char* pass = std::getenv("QUELMIX_PASS");
    run.reference_pass = pass != nullptr && std::string_view(pass) == "reference";
    quelmix::convert_records();

    // The converted file reaches the disk before the run says it is done.
    if (run.io_error == 0 && platform::stop_signal() == 0 && !platform::sync(run.f2)) {
        micro::wrlog("Unable to write %s: %s\n", run.report.input_logged.c_str(),
                     platform::error_text(platform::last_error()).c_str());
        run.io_error = platform::last_error();
    }
    if (run.io_error != 0 || platform::stop_signal() != 0) {
        int status = end_failed();
        if (status > 128) return status;  // interrupted: no closing lines, no key wait
        closing_lines(status);
        return status;
    }
    if (!quelmix::remove_mark())
        micro::wrlog("Unable to remove %s: %s\n", micro::escape_name(quelmix::mark_name()).c_str(),
                     platform::error_text(platform::last_error()).c_str());
    // A configuration without a marker pair converts nothing: status 1, said
    // at start-up.
    int status = quelmix::settings_problem().empty() ? status_ok : status_cannot_start;
    closing_lines(status);
    return status;
}

// The run, with out of memory handled as a failure.
int run_main(int argc, char** argv) {
    try {
        return quelmix_main(argc, argv);
    } catch (const std::bad_alloc&) {
        out("quelmix: out of memory\n");
        micro::wrlog("Out of memory: run stopped\n");
        return run.f1.valid() ? end_failed() : status_cannot_start;
    }
}

}  // namespace

int main(int argc, char** argv) {
    int status = run_main(argc, argv);
    // Every run that opened the log ends it with its summary line, however
    // it ended; in batch mode the lines still gathered are written now.
    try {
        if (log_opened) quelmix::log_summary(status);
    } catch (const std::bad_alloc&) {  // a name too long for the memory left
    }
    micro::flush_log();
    return status;
}
