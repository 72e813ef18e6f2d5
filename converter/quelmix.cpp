// quelmix: the command line and the frame of a run. Reads the options and the
// input name, derives the configuration, log and backup names, opens the log,
// opens and locks the input, makes its backup and the mark of the run, runs
// the conversion pass, and either flushes the result and prints the closing
// lines or restores the input from its backup and says so. The only code
// besides the log that talks to the console, and the only code that decides
// the exit status.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "converter.h"
#include "guard.h"
#include "support/micro.h"

namespace {

using quelmix::run;

// Exit statuses.
constexpr int status_ok = 0;
constexpr int status_cannot_start = 1;  // no file named, input or backup unusable, no memory
constexpr int status_failed = 2;        // the run failed; the input is as it was
constexpr int status_damaged = 3;       // the run failed and the input could not be restored: see the .BAK

constexpr std::string_view banner = "quelmix 1.0 - XML text-resource converter\n";

void out(std::string_view text) { platform::write_stdout(text); }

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

// Prints a line and logs the same.
void say(const std::string& line) {
    out(line);
    micro::wrlog("%s", line.c_str());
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

int quelmix_main(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return status_ok;
    }
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with('-')) {
            if (arg == "-b") run.dest_code = 1, run.dest_code_flag = 1;
            else if (arg == "-c") run.dest_code = 2, run.dest_code_flag = 1;
            else if (arg == "-a") run.dest_code = 0, run.dest_code_flag = 1;
            continue;  // any other option is ignored
        }
        run.nm2 = micro::xstrcpy(arg);
        break;  // everything after the file name is ignored
    }
    if (run.nm2.empty()) {
        usage();
        return status_cannot_start;
    }

    std::string program = platform::program_path(argv[0]);
    run.nm0 = derived_name(program, "ini");
    run.nm_log = derived_name(program, "log");
    micro::setup_log(run.nm_log);
    run.nm1 = run.nm2 + ".BAK";

    platform::install_stop_signals();
    run.f2 = platform::open_input(run.nm2);
    if (!run.f2.valid()) {
        out("Unable to open " + run.nm2 + "\n");
        return status_cannot_start;
    }
    if (int status = prepare(); status != status_ok) return status;
    if (platform::stop_signal() != 0) return end_failed();  // nothing has changed yet

    // QUELMIX_PASS=reference selects the direct pass, for diagnosis.
    const char* pass = std::getenv("QUELMIX_PASS");
    run.reference_pass = pass != nullptr && std::string_view(pass) == "reference";
    quelmix::convert_records();

    // The converted file reaches the disk before the run says it is done.
    if (run.io_error == 0 && platform::stop_signal() == 0 && !platform::sync(run.f2)) {
        micro::wrlog("Unable to write %s: %s\n", run.nm2.c_str(),
                     platform::error_text(platform::last_error()).c_str());
        run.io_error = platform::last_error();
    }
    if (run.io_error != 0 || platform::stop_signal() != 0) {
        int status = end_failed();
        if (status > 128) return status;  // interrupted: no closing lines, no key wait
        out(banner);
        out("Press any key to continue...\n");
        platform::wait_key();
        return status;
    }
    if (!quelmix::remove_mark())
        micro::wrlog("Unable to remove %s: %s\n", quelmix::mark_name().c_str(),
                     platform::error_text(platform::last_error()).c_str());
    out(banner);
    out("Press any key to continue...\n");
    platform::wait_key();
    return status_ok;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return quelmix_main(argc, argv);
    } catch (const std::bad_alloc&) {
        out("quelmix: out of memory\n");
        micro::wrlog("Out of memory: run stopped\n");
        return run.f1.valid() ? end_failed() : status_cannot_start;
    }
}
