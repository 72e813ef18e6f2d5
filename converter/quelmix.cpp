// quelmix: the command line and the frame of a run. Reads the options and the
// input name, derives the configuration, log and backup names, opens the log,
// reads the configuration and writes the run's first log line, opens and
// locks the input, makes its backup and the mark of the run, runs the
// conversion pass, and either flushes the result and prints the closing lines
// or restores the input from its backup and says so; the log ends with the
// run's summary line, however the run ended. The only code besides the log
// that talks to the console, and the only code that decides the exit status.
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
#include "frame/frame.h"
#include "frame/ini_check.h"
#include "frame/locations.h"
#include "safety/guard.h"
#include "state/report.h"
#include "state/settings.h"
#include "support/micro.h"

namespace {

using quelmix::run;

// Exit statuses.
constexpr int status_ok = 0;
constexpr int status_cannot_start = 1;  // nothing was changed: no file named, input or backup unusable,
                                        // another run, an earlier run's mark, another program's change
constexpr int status_failed = 2;        // the run failed; the input is as it was
constexpr int status_damaged = 3;       // the input may be damaged (not restorable, or changed by another
                                        // program meanwhile): see the .BAK

constexpr std::string_view banner = "quelmix 1.0 - XML text-resource converter\n";

// What --help adds to the usage text.
constexpr std::string_view help_text =
    "  --ini FILE - read the INI from FILE, for this run\n"
    "  --log FILE - append the log to FILE, for this run\n"
    "  --help, --version - print this text, or the version line\n"
    "Options go before the file name, and one run converts one file: what\n"
    "follows the file name is ignored (quelmix names it on standard error).\n"
    "The INI: --ini, else ~/.config/quelmix/quelmix.ini when it exists\n"
    "($XDG_CONFIG_HOME/quelmix/quelmix.ini when that is set), else the INI\n"
    "beside the program. The log: --log, else log_file in the INI, else\n"
    "beside the program, or ~/.local/state/quelmix/quelmix.log\n"
    "($XDG_STATE_HOME/quelmix/quelmix.log) where that folder is not\n"
    "writable. The first line of each run in the log names both. See\n"
    "man quelmix.\n";

// The log has been opened: the run's last line will be its summary.
bool log_opened = false;

// Standard output; the progress line, where one is shown, is erased first.
void out(std::string_view text) {
    quelmix::erase_progress();
    platform::write_stdout(text);
}

void usage(bool help = false) {
    out("Usage: quelmix [options] infile.xml\n");
    out("  where options:\n  -a - auto decode (default)\n");
    out("  -b - from single byte to multi-byte ('\xAF' --> '&#224')\n");
    out("  -c - from multi-byte to single byte ('&#224' --> '\xAF')\n");
    if (help) out(help_text);
    out(banner);
}

// The configuration or log name beside the program file: a name that ends in
// a dot and three characters (PROG.EXE) has those three replaced by ext;
// any other name (a Linux program has no extension) gets "." and ext appended.
std::string derived_name(const std::string& program, std::string_view ext) {
    std::size_t base = platform::directory_prefix(program).size();
    std::size_t n = program.size();
    if (n - base >= 4 && program[n - 4] == '.') return program.substr(0, n - 3) + std::string(ext);
    return program + "." + std::string(ext);
}

// Prints a line and logs the same; the log's copy has its control bytes
// escaped, so that a file name in it cannot start a line of its own. The
// line is composed in a fixed buffer: the failure paths that use it must
// work when memory has run out (the log then gets it as it is).
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...) {
    char line[16384];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) >= sizeof line) line[sizeof line - 2] = '\n';
    out(line);
    std::string_view text = line;
    if (text.ends_with('\n')) text.remove_suffix(1);
    try {
        micro::wrlog("%s\n", micro::escape_name(text).c_str());
    } catch (const std::bad_alloc&) {
        micro::wrlog("%s", line);
    }
}

const char* in_name() { return run.nm2.c_str(); }
const char* bak_name() { return run.nm1.c_str(); }
std::string error_text() { return platform::error_text(platform::last_error()); }

// Set once the converted input is on disk and its mark is gone: from then on
// nothing turns the status into a failure (a closed output, a stop signal
// during the key wait, memory). committed_status is the status to end with.
bool committed = false;
int committed_status = status_ok;

int stopped(int sig) {
    micro::wrlog("Stopped by signal %d\n", sig);
    return 128 + sig;
}

// A mark of this run's own goes when the input is known to be as it was; a
// failure to remove it leaves a state that a re-run understands.
void drop_own_mark() {
    try {
        if (run.mark_ours) (void)quelmix::remove_mark();
    } catch (const std::bad_alloc&) {
    }
}

// Where the original of an edited input is, for the run's last line: its
// .BAK, as always; or, where another program removed or replaced that, the
// name of its own that the backup is given now; or nowhere whole.
std::string original_is() {
    std::string where;
    switch (quelmix::original_now(where)) {
        case quelmix::Original::at_backup:
            return where + " holds the original";
        case quelmix::Original::moved:
            return "its original is now in " + where + " (another program removed or replaced " + run.nm1 + ")";
        case quelmix::Original::lost:
            return "no file holds its original (another program wrote into " + run.nm1 + ")";
    }
    return {};
}

// Another program changed the input, or its name, during the run: where its
// bytes and the original are.
int end_changed_elsewhere() {
    (void)quelmix::input_unchanged();  // tells a file renamed over the input's name from a change
    if (!run.input_touched) {
        drop_own_mark();
        if (run.input_moved) {
            say("quelmix: %s was moved or replaced during the run; it was not converted\n", in_name());
        } else {
            say("quelmix: another program changed %s during the run; %s was not converted: it holds that "
                "program's changes\n",
                in_name(), in_name());
        }
        return status_cannot_start;
    }
    const std::string original = original_is();
    if (run.input_moved) {
        if (original.starts_with(run.nm1 + " "))  // said as always: "X.BAK holds its original"
            say("quelmix: %s was moved or replaced during the run: the file converted no longer has that name; %s holds "
                "its original\n",
                in_name(), bak_name());
        else
            say("quelmix: %s was moved or replaced during the run: the file converted no longer has that name; %s\n",
                in_name(), original.c_str());
    } else {
        say("quelmix: another program changed %s during the run; %s holds its changes mixed with the conversion; %s\n",
            in_name(), in_name(), original.c_str());
    }
    return status_damaged;
}

// The input is converted, but another program removed, replaced or wrote
// into its .BAK during the run: where the original is, if anywhere. The mark
// stays, so that a re-run stops.
int end_backup_tampered() {
    std::string where;
    if (quelmix::original_now(where) == quelmix::Original::moved)
        say("quelmix: another program removed or replaced %s during the run; %s is converted, and its original is "
            "now in %s\n",
            bak_name(), in_name(), where.c_str());
    else
        say("quelmix: another program wrote into %s during the run; %s is converted, but no file holds its original\n",
            bak_name(), in_name());
    return status_damaged;
}

// A backup still pending at the end of a run that edited nothing: a .BAK
// that is there already stays as it is (it may be the only copy of an
// earlier original); only where there is none is the backup put on disk.
quelmix::Backup settle_backup() {
    try {
        return quelmix::settle_unchanged_backup();
    } catch (const std::bad_alloc&) {
        quelmix::abandon_backup();
        return quelmix::Backup::failed;
    }
}

int backup_failed(quelmix::Backup result);
int unable_to_open();

// The end of a run that cannot finish: the input is restored from its backup
// where it was touched, and one line says where the original is.
int end_failed() {
    if (platform::changed_by_others() || run.input_moved) return end_changed_elsewhere();
    if (!run.input_touched && quelmix::backup_unfinished()) {
        quelmix::Backup b = settle_backup();
        if (b != quelmix::Backup::made && b != quelmix::Backup::kept) return backup_failed(b);
    }
    bool restored = !run.input_touched || quelmix::restore_input();
    if (!restored && platform::changed_by_others()) return end_changed_elsewhere();
    if (!restored) {
        say("quelmix: %s could not be restored; %s\n", in_name(), original_is().c_str());
        return status_damaged;  // the mark stays: a re-run stops at it
    }
    // Only a backup of this run's, complete and at its name, is said to hold
    // the original.
    if (quelmix::backup_at_its_name())
        say("quelmix: %s was not converted and is as it was; %s holds the original\n", in_name(), bak_name());
    else
        say("quelmix: %s was not converted and is as it was\n", in_name());
    drop_own_mark();  // the input is its backup again
    if (int sig = platform::stop_signal(); sig != 0) return 128 + sig;
    return status_failed;
}

// A backup that could not be made: the reason, or the signal that stopped
// the run (nothing of the input has changed).
int backup_failed(quelmix::Backup result) {
    switch (result) {
        case quelmix::Backup::made:
        case quelmix::Backup::kept:
            break;
        case quelmix::Backup::stopped:
            return stopped(platform::stop_signal());
        case quelmix::Backup::busy:
            say("Another run on %s is in progress; %s was not changed\n", bak_name(), in_name());
            return status_cannot_start;
        case quelmix::Backup::changed:
            return end_changed_elsewhere();
        case quelmix::Backup::failed:
            if (run.backup_named)  // replaced by the backup made, before the failure
                say("Unable to write backup %s; %s was not changed, and %s now holds it as it is\n", bak_name(),
                    in_name(), bak_name());
            else
                say("Unable to write backup %s; %s was not changed\n", bak_name(), in_name());
            return status_cannot_start;
    }
    return status_cannot_start;
}

// prepare()'s "nothing is left to do": an earlier run had converted the input.
constexpr int status_done = -1;

// The earlier run had converted the whole input and died before its mark
// went: its bookkeeping is finished here, and nothing is converted again.
int finish_earlier_run(const platform::File& backup) {
    if (!platform::sync(run.f2) || !quelmix::input_unchanged()) {
        if (platform::changed_by_others() || run.input_moved) return end_changed_elsewhere();
        say("Unable to write %s: %s\n", in_name(), error_text().c_str());
        return status_cannot_start;
    }
    if (!quelmix::remove_mark(true)) {
        if (platform::changed_by_others() || run.input_moved) return end_changed_elsewhere();
        micro::wrlog("Unable to remove %s: %s\n", micro::escape_name(quelmix::mark_shown()).c_str(),
                     error_text().c_str());
    }
    committed = true;
    // The .BAK is said to hold the original only while its name still leads
    // to the backup just compared.
    platform::FileInfo held, at;
    if (platform::info(backup, held) && platform::info_in(run.dir2, run.leaf1, at) && at.same_file(held))
        say("An earlier run on %s had finished: %s is converted and %s holds the original\n", in_name(), in_name(),
            bak_name());
    else
        say("An earlier run on %s had finished: %s is converted\n", in_name(), in_name());
    return status_done;
}

// A mark was found: an earlier run may have died while editing. Go on only
// where it left nothing to lose, and say what was found.
int check_earlier() {
    if (!run.settings_loaded) quelmix::load_settings();
    platform::File backup;
    switch (quelmix::check_earlier_run(backup, quelmix::conversion_matches)) {
        case quelmix::Earlier::untouched: {
            // It died before its first edit: its mark goes (the file is its
            // backup), and this run starts afresh, with a backup and a mark
            // of its own.
            if (!quelmix::remove_mark()) {
                say("Unable to remove %s: %s; %s was not changed\n", quelmix::mark_shown().c_str(), error_text().c_str(),
                    in_name());
                return status_cannot_start;
            }
            quelmix::Backup made = quelmix::start_backup(std::move(backup));
            if (made != quelmix::Backup::made) return backup_failed(made);
            return status_ok;
        }
        case quelmix::Earlier::finished:
            return finish_earlier_run(backup);
        case quelmix::Earlier::interrupted:
            say("An earlier run on %s was interrupted; %s holds the original\n", in_name(), bak_name());
            return status_cannot_start;
        case quelmix::Earlier::no_backup:
            say("An earlier run on %s was interrupted and left no backup %s; %s may be incomplete\n", in_name(),
                bak_name(), in_name());
            return status_cannot_start;
        case quelmix::Earlier::not_a_backup:
            say("An earlier run on %s was interrupted, and %s is not its backup; %s may be incomplete\n", in_name(),
                bak_name(), in_name());
            return status_cannot_start;
        case quelmix::Earlier::backup_busy:
            say("Another run on %s is in progress; %s was not changed\n", bak_name(), in_name());
            return status_cannot_start;
        case quelmix::Earlier::unchecked:
            if (int sig = platform::stop_signal(); sig != 0) return stopped(sig);
            say("An earlier run on %s was interrupted, and checking it failed (%s): nothing was changed\n", in_name(),
                platform::error_text(run.io_error).c_str());
            return status_cannot_start;
    }
    return status_cannot_start;
}

// The mark tied to the file: a run on another of its names that did not
// finish stops this one, and so does a file with other names where nothing
// can be tied to the file (a run on another name would go unseen).
int check_tag() {
    std::string where;
    switch (quelmix::tag_state(where)) {
        case quelmix::Tagged::none:
        case quelmix::Tagged::this_name:
            return status_ok;
        case quelmix::Tagged::other_name:
            if (run.other_name_leads_here)
                say("quelmix: %s is also named %s, where an earlier run on it was interrupted; run quelmix on that "
                    "name to finish it; %s was not changed\n",
                    in_name(), where.c_str(), in_name());
            else
                say("quelmix: %s was named %s when an earlier run on it was interrupted; its backup and mark are "
                    "beside that name: give it that name again and run quelmix on it to finish, or restore it from "
                    "that name's .BAK; %s was not changed\n",
                    in_name(), where.c_str(), in_name());
            return status_cannot_start;
        case quelmix::Tagged::lost:
            say("quelmix: %s carries the mark %s of an earlier run under another name, which cannot be found; %s "
                "was not changed (see \"Finishing an interrupted run\" in the README)\n",
                in_name(), where.c_str(), in_name());
            return status_cannot_start;
        case quelmix::Tagged::no_tags:
            if (!quelmix::has_other_names()) return status_ok;
            say("quelmix: %s has other names (a hard link, or a symbolic link), and its file system keeps no mark "
                "on the file itself, so a run on another name could not be seen; convert it where it has one name; "
                "%s was not changed\n",
                in_name(), in_name());
            return status_cannot_start;
        case quelmix::Tagged::unreadable:
            say("Unable to read the mark of %s: %s; %s was not changed\n", in_name(), error_text().c_str(),
                in_name());
            return status_cannot_start;
    }
    return status_cannot_start;
}

// Gets the run ready to edit: the input locked and watched, its backup on
// disk and the mark of the run in progress beside it; or the status to end
// with, the reason printed.
int prepare() {
    if (quelmix::input_is_own_output()) {
        platform::detach_console_from(run.f2_held);  // not a byte of the refusal into the file
        say("Unable to convert %s: quelmix writes its log or its output to it\n", in_name());
        return status_cannot_start;
    }
    if (int err = platform::try_lock(run.f2_held); err != 0) {
        if (err == EWOULDBLOCK) say("Another run on %s is in progress; it was not changed\n", in_name());
        else say("Unable to lock %s; it was not changed\n", in_name());
        return status_cannot_start;
    }
    // Opened for writing only once the run holds the lock: a run that is
    // refused never had the input open for writing.
    run.f2 = platform::reopen_writable(run.f2_held, run.dir2, run.leaf2);
    if (!run.f2.valid()) {
        if (platform::last_error() != platform::name_moved) return unable_to_open();
        say("quelmix: %s was moved or replaced during the run; it was not converted\n", in_name());
        return status_cannot_start;
    }
    if (!quelmix::watch_input()) {
        say("Unable to read %s: %s; it was not changed\n", in_name(), error_text().c_str());
        return status_cannot_start;
    }
    if (int status = check_tag(); status != status_ok) return status;
    switch (quelmix::mark_state()) {
        case quelmix::Mark::present:
            return check_earlier();
        case quelmix::Mark::not_a_mark:
            say("quelmix: %s is not a mark of quelmix; %s was not changed\n", quelmix::mark_shown().c_str(),
                in_name());
            return status_cannot_start;
        case quelmix::Mark::unknown:
            say("Unable to read %s: %s; %s was not changed\n", quelmix::mark_shown().c_str(), error_text().c_str(),
                in_name());
            return status_cannot_start;
        case quelmix::Mark::none:
            break;
    }
    // The backup is copied now and put on disk, with the mark beside it,
    // just before the first byte of the input changes (begin_editing).
    quelmix::Backup made = quelmix::start_backup();
    if (made != quelmix::Backup::made) return backup_failed(made);
    return status_ok;
}

// The pass stopped before its first edit because the backup or the mark
// could not be put on disk: the run ends as one that could not start.
int refused_edit() {
    if (run.backup_refused != 0) return backup_failed(static_cast<quelmix::Backup>(run.backup_refused));
    drop_own_mark();  // nothing was edited: a mark left now would say so wrongly
    if (int sig = platform::stop_signal(); sig != 0) return stopped(sig);
    if (run.backup_named)
        say("Unable to write %s; %s was not changed, and %s now holds it as it is\n", quelmix::mark_shown().c_str(),
            in_name(), bak_name());
    else
        say("Unable to write %s; %s was not changed\n", quelmix::mark_shown().c_str(), in_name());
    return status_cannot_start;
}

// The closing lines of a run that got to its end, and the key wait. The
// summary line and every line before it are in the log before the key wait.
// A closed output is no failure.
void closing_lines(int status) {
    quelmix::log_summary(status);
    micro::flush_log();
    out(banner);
    out("Press any key to continue...\n");
    platform::wait_key();
}

// After the pass: the converted input settled on disk and checked, then its
// mark removed; or the failure mended and reported.
int end_of_run() {
    if (run.backup_refused != 0 || run.mark_refused) return refused_edit();
    if (run.io_error == 0 && platform::stop_signal() == 0 && quelmix::backup_unfinished()) {
        // Nothing was edited: a .BAK that is there stays, and only where
        // there is none is the backup put on disk.
        quelmix::Backup b = settle_backup();
        if (b != quelmix::Backup::made && b != quelmix::Backup::kept) return backup_failed(b);
    }
    bool ok = run.io_error == 0 && platform::stop_signal() == 0 && quelmix::settle_input() &&
              platform::stop_signal() == 0;
    if (!ok) {
        int status = end_failed();
        if (platform::stop_signal() != 0) return status;  // interrupted: no closing lines, no key wait
        closing_lines(status);
        return status;
    }
    // The converted input is on disk. Its original is where the run put it,
    // unless another program removed, replaced or wrote into the .BAK: then
    // the mark stays, and the run says where the original is, if anywhere.
    if (run.backup_in_place && !quelmix::backup_at_its_name()) return end_backup_tampered();
    // Once its mark is gone the run is done, whatever comes after. The
    // input and the backup are looked at once more as the mark goes.
    if (run.mark_ours && !quelmix::remove_mark(true)) {
        if (platform::changed_by_others() || run.input_moved) return end_changed_elsewhere();
        if (run.backup_in_place && !quelmix::backup_at_its_name()) return end_backup_tampered();
        micro::wrlog("Unable to remove %s: %s\n", micro::escape_name(quelmix::mark_shown()).c_str(),
                     error_text().c_str());
    }
    // A configuration without a marker pair converts nothing: status 1, said
    // at start-up.
    committed_status = quelmix::settings_problem().empty() ? status_ok : status_cannot_start;
    committed = true;
    closing_lines(committed_status);
    return committed_status;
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

// A line for the user, on standard error (where console allows it) and in
// the log (once, where the log is standard error), its control bytes escaped
// in both.
void notice(const std::string& line, bool console) {
    std::string shown = micro::escape_name(line);
    if (console && !micro::log_on_stderr()) platform::write_stderr(shown + "\n");
    micro::wrlog("%s\n", shown.c_str());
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

// "Unable to open" on the console as it always was; the log says why.
int unable_to_open() {
    int err = platform::last_error();
    out("Unable to open " + run.nm2 + "\n");
    micro::wrlog("Unable to open %s: %s\n", run.report.input_logged.c_str(),
                 err == EINVAL ? "not a regular file" : platform::error_text(err).c_str());
    return status_cannot_start;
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
    run.nm1 = run.nm2 + ".BAK";

    // The input's directory, once: every name beside the input is a name in it.
    run.dir2 = platform::open_directory_of(run.nm2);
    run.leaf2 = platform::name_in_directory(run.nm2);
    run.leaf1 = run.leaf2 + ".BAK";
    if (run.dir2.valid()) run.f2_held = platform::open_input(run.dir2, run.leaf2);
    if (!run.f2_held.valid()) return unable_to_open();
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

// What is left to do when an exception (memory ran out) ended the run early.
int end_by_exception(int err) {
    if (committed) return committed_status;
    run.note_failure(err);
    return run.f1.valid() || run.mark_ours ? end_failed() : status_cannot_start;
}

// The run, with out of memory handled as a failure.
int run_main(int argc, char** argv) {
    try {
        return quelmix_main(platform::arguments(argc, argv));
    } catch (const std::bad_alloc&) {
        if (!committed) {
            out("quelmix: out of memory\n");
            micro::wrlog("Out of memory: run stopped\n");
        }
        return end_by_exception(ENOMEM);
    } catch (const std::exception&) {
        if (!committed) micro::wrlog("Unexpected failure: run stopped\n");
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
    // A run ended by a stop signal dies by it, once the input is as it was:
    // a shell then sees the signal and stops the loop that ran it.
    if (int sig = platform::stop_signal(); !committed && sig != 0 && status == 128 + sig) platform::die_by_signal(sig);
    return status;
}
