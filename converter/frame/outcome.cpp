// How a run ends: for each outcome, what is left to mend (the input
// restored, an own mark removed, the backup settled) and the one line that
// says where the input and its original are.
#include "frame/outcome.h"

#include <cerrno>
#include <new>
#include <string>

#include "fast/fast.h"
#include "frame/command_line.h"
#include "frame/console.h"
#include "state/report.h"
#include "state/settings.h"
#include "support/micro.h"

namespace quelmix {

namespace {

const char* in_name() { return run.nm2.c_str(); }
const char* bak_name() { return run.nm1.c_str(); }
std::string error_text() { return platform::error_text(platform::last_error()); }

}  // namespace

int stopped(int sig) {
    micro::wrlog("%s\n", platform::stop_text(sig).c_str());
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

namespace {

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

}  // namespace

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

// What the user should know of a conversion that is done: each marker in use
// that no record of the file holds (a misspelt marker converts nothing), and
// how many references decoding made into the file's markup.
void tell_what_the_conversion_found() {
    const bool console = !run.stderr_is_input;
    if (run.report.records > 0)
        for (const std::string& m : markers_never_found())
            notice("quelmix: " + m + " is in no record of " + run.nm2 + "; check tar_lang", console);
    if (std::int64_t n = run.report.markup_decoded; n > 0)
        notice("quelmix: " + run.nm2 + ": " + std::to_string(n) + (n == 1 ? " reference" : " references") +
                   " decoded into <, > or &; the file may no longer be well-formed XML (see ascii_references)",
               console);
}

namespace {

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

}  // namespace

// The end of a run that cannot finish: the input is restored from its backup
// where it was touched, and one line says where the original is.
int end_failed() {
    if (platform::changed_by_others() || run.input_moved) return end_changed_elsewhere();
    if (!run.input_touched && quelmix::backup_unfinished()) {
        quelmix::Backup b = settle_backup();
        if (b != quelmix::Backup::made && b != quelmix::Backup::kept) return backup_failed(b, platform::last_error());
    }
    bool restored = !run.input_touched || quelmix::restore_input();
    if (!restored && platform::changed_by_others()) return end_changed_elsewhere();
    if (!restored) {
        const std::string why = platform::stop_signal() != 0 ? "a stop signal ended the restore" : error_text();
        say("quelmix: %s could not be restored (%s); %s\n", in_name(), why.c_str(), original_is().c_str());
        return status_damaged;  // the mark stays: a re-run stops at it
    }
    // Why it failed: the first failure of the run (a stop signal needs no
    // words: the run ends by it).
    const std::string why =
        run.io_error != 0 && platform::stop_signal() == 0 ? " (" + platform::error_text(run.io_error) + ")" : "";
    // Only a backup of this run's, complete and at its name, is said to hold
    // the original.
    if (quelmix::backup_at_its_name())
        say("quelmix: %s was not converted%s and is as it was; %s holds the original\n", in_name(), why.c_str(),
            bak_name());
    else
        say("quelmix: %s was not converted%s and is as it was\n", in_name(), why.c_str());
    drop_own_mark();  // the input is its backup again
    if (int sig = platform::stop_signal(); sig != 0) return 128 + sig;
    return status_failed;
}

// A backup that could not be made: the reason, or the signal that stopped
// the run (nothing of the input has changed).
int foreign_file() {
    drop_own_mark();
    say("quelmix: %s is another user's file (owner uid %u), not one of quelmix's: it is left as it is, and %s was "
        "not changed\n",
        run.foreign_shown.c_str(), static_cast<unsigned>(run.foreign_owner), in_name());
    return status_cannot_start;
}

int backup_failed(quelmix::Backup result, int err) {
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
        case quelmix::Backup::foreign:
            return foreign_file();
        case quelmix::Backup::failed: {
            // What stands at the backup's name, where it is why (no call
            // failed then), else the error of the call that failed.
            platform::FileInfo at;
            const bool found = platform::info_in(run.dir2, run.leaf1, at);
            if (run.backup_error != 0) err = run.backup_error;
            const std::string why = run.backup_error == 0 && found && at.directory ? "a directory has that name"
                                    : run.backup_error == 0 && found && at.same_file(run.input_info)
                                        ? "it is the file itself"
                                        : platform::error_text(err != 0 ? err : EIO);
            if (run.backup_named)  // replaced by the backup made, before the failure
                say("Unable to write backup %s: %s; %s was not changed, and %s now holds it as it is\n", bak_name(),
                    why.c_str(), in_name(), bak_name());
            else
                say("Unable to write backup %s: %s; %s was not changed\n", bak_name(), why.c_str(), in_name());
            return status_cannot_start;
        }
    }
    return status_cannot_start;
}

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
    run.committed = true;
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

// The pass stopped before its first edit because the backup or the mark
// could not be put on disk: the run ends as one that could not start.
int refused_edit() {
    if (run.backup_refused != 0) return backup_failed(static_cast<quelmix::Backup>(run.backup_refused), run.io_error);
    drop_own_mark();  // nothing was edited: a mark left now would say so wrongly
    if (int sig = platform::stop_signal(); sig != 0) return stopped(sig);
    const std::string why = platform::error_text(run.io_error != 0 ? run.io_error : EIO);
    if (run.backup_named)
        say("Unable to write %s: %s; %s was not changed, and %s now holds it as it is\n",
            quelmix::mark_shown().c_str(), why.c_str(), in_name(), bak_name());
    else
        say("Unable to write %s: %s; %s was not changed\n", quelmix::mark_shown().c_str(), why.c_str(), in_name());
    return status_cannot_start;
}

// After the pass: the converted input settled on disk and checked, then its
// mark removed; or the failure mended and reported.
int end_of_run() {
    if (run.backup_refused != 0 || run.mark_refused) return refused_edit();
    if (run.io_error == 0 && platform::stop_signal() == 0 && quelmix::backup_unfinished()) {
        // Nothing was edited: a .BAK that is there stays, and only where
        // there is none is the backup put on disk.
        quelmix::Backup b = settle_backup();
        if (b != quelmix::Backup::made && b != quelmix::Backup::kept) return backup_failed(b, platform::last_error());
    }
    bool ok = run.io_error == 0 && platform::stop_signal() == 0 && quelmix::settle_input() &&
              platform::stop_signal() == 0;
    if (!ok) {
        int status = end_failed();
        if (platform::stop_signal() != 0) return status;  // interrupted: no closing lines, no key wait
        closing_lines(status);
        return status;
    }
    // The converted input is on disk: a .BAK whose times alone changed is
    // judged by its bytes from now on.
    quelmix::check_backup_bytes_with(quelmix::conversion_matches);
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
    run.committed_status = quelmix::settings_problem().empty() ? status_ok : status_cannot_start;
    run.committed = true;
    tell_what_the_conversion_found();
    closing_lines(run.committed_status);
    return run.committed_status;
}

int unable_to_open() {
    const int err = platform::last_error();
    const std::string why = err == EINVAL ? "not a regular file" : platform::error_text(err);
    // As specified, the line is the name alone, on standard output; the log
    // says why.
    if (command.strict())
        quelmix::err("Unable to open " + (run.nm2.empty() ? std::string("''") : micro::escape_name(run.nm2)) + ": " +
                     why + "\n");
    else
        out("Unable to open " + run.nm2 + "\n");
    micro::wrlog("Unable to open %s: %s\n", run.report.input_logged.c_str(), why.c_str());
    return status_cannot_start;
}

int end_by_exception(int err) {
    if (run.committed) return run.committed_status;
    run.note_failure(err);
    return run.f1.valid() || run.mark_ours ? end_failed() : status_cannot_start;
}

}  // namespace quelmix
