// quelmix: the command line and the frame of a run. Reads the options and the
// input name, derives the configuration, log and backup names, opens the log,
// opens the input, copies it to its backup, runs the conversion pass and
// prints the closing lines. The only code besides the log that talks to the
// console, and the only code that decides the exit status.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "converter.h"
#include "support/micro.h"

namespace {

using quelmix::run;

// Exit statuses.
constexpr int status_ok = 0;
constexpr int status_cannot_start = 1;  // no file named, input or backup unusable, no memory
constexpr int status_failed = 2;        // the pass stopped on a failed write: see the .BAK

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

// Copies the whole input to the backup (in the kernel) and flushes it to disk.
// The backup is the only way back once the input is edited: any failure here
// stops the run before the input is touched.
bool make_backup() {
    run.f1 = platform::open_rw(run.nm1);
    if (!run.f1.valid()) {
        platform::File created = platform::create_rw(run.nm1);
        if (!created.valid() || !created.close()) return false;
        run.f1 = platform::open_rw(run.nm1);
        if (!run.f1.valid()) return false;
    }
    platform::Offset total = platform::length(run.f2);
    if (total < 0 || !platform::copy_data(run.f2, run.f1, total)) return false;
    return platform::set_length(run.f1, total) && platform::sync(run.f1) && run.f1.close();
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

    run.f2 = platform::open_rw(run.nm2);
    if (!run.f2.valid()) {
        out("Unable to open " + run.nm2 + "\n");
        return status_cannot_start;
    }
    if (!make_backup()) {
        std::string msg = "Unable to write backup " + run.nm1 + "\n";
        out(msg);
        micro::wrlog("%s", msg.c_str());
        return status_cannot_start;
    }

    // QUELMIX_PASS=reference selects the direct pass, for diagnosis.
    const char* pass = std::getenv("QUELMIX_PASS");
    run.reference_pass = pass != nullptr && std::string_view(pass) == "reference";
    quelmix::convert_records();

    // The converted file reaches the disk before the run says it is done.
    if (!platform::sync(run.f2) || !run.f2.close()) {
        micro::wrlog("Unable to write %s: %s\n", run.nm2.c_str(),
                     platform::error_text(platform::last_error()).c_str());
        if (run.io_error == 0) run.io_error = platform::last_error();
    }
    out(banner);
    out("Press any key to continue...\n");
    platform::wait_key();
    return run.io_error != 0 ? status_failed : status_ok;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return quelmix_main(argc, argv);
    } catch (const std::bad_alloc&) {
        out("quelmix: out of memory\n");
        micro::wrlog("Out of memory: run stopped\n");
        return status_cannot_start;
    }
}
