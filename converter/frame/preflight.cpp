// Before the first edit: the refusals of a run that must not touch its
// input (its own output, another run, a mark of another name, an earlier
// run that was interrupted), and the start of the backup.
#include "frame/preflight.h"

#include <cerrno>
#include <string>

#include "fast/fast.h"
#include "frame/command_line.h"
#include "frame/console.h"
#include "frame/outcome.h"
#include "safety/guard.h"
#include "state/settings.h"
#include "support/micro.h"

namespace quelmix {

namespace {

const char* in_name() { return run.nm2.c_str(); }
const char* bak_name() { return run.nm1.c_str(); }
std::string error_text() { return platform::error_text(platform::last_error()); }

// A mark was found: an earlier run may have died while editing. Go on only
// where it left nothing to lose, and say what was found.
// --restore: the interrupted run's backup, open and locked, put back over
// the input (the same file: its inode, holes and mode), flushed; then its
// mark and its tie to the file go.
int restore_earlier(platform::File backup) {
    run.f1 = std::move(backup);
    if (!quelmix::restore_input()) {
        if (int sig = platform::stop_signal(); sig != 0 && !run.input_touched) return stopped(sig);
        say("quelmix: %s could not be restored from %s (%s); %s still holds the original, and the mark stays\n",
            in_name(), bak_name(), error_text().c_str(), bak_name());
        return status_damaged;
    }
    if (!quelmix::remove_mark()) {
        say("quelmix: %s is restored from %s, but its mark %s could not be removed (%s)\n", in_name(), bak_name(),
            quelmix::mark_shown().c_str(), error_text().c_str());
        return status_cannot_start;
    }
    say("quelmix: %s is restored from %s, as it was before the interrupted run, and its mark is removed\n",
        in_name(), bak_name());
    return status_done;
}

int check_earlier() {
    if (!run.settings_loaded) quelmix::load_settings();
    platform::File backup;
    const quelmix::Earlier found = quelmix::check_earlier_run(backup, quelmix::conversion_matches);
    if (run.restoring && (found == quelmix::Earlier::untouched || found == quelmix::Earlier::finished ||
                          found == quelmix::Earlier::interrupted))
        return restore_earlier(std::move(backup));
    switch (found) {
        case quelmix::Earlier::untouched: {
            // It died before its first edit: its mark goes (the file is its
            // backup), and this run starts afresh, with a backup and a mark
            // of its own.
            if (!quelmix::remove_mark()) {
                say("Unable to remove %s: %s; %s was not changed\n", quelmix::mark_shown().c_str(),
                    error_text().c_str(), in_name());
                return status_cannot_start;
            }
            quelmix::Backup made = quelmix::start_backup(std::move(backup));
            if (made != quelmix::Backup::made) return backup_failed(made, platform::last_error());
            return status_ok;
        }
        case quelmix::Earlier::finished:
            return finish_earlier_run(backup);
        case quelmix::Earlier::interrupted:
            if (command.strict())
                say("An earlier run on %s was interrupted; %s holds the original (quelmix --restore %s puts it "
                    "back)\n",
                    in_name(), bak_name(), in_name());
            else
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
        case quelmix::Earlier::foreign:
            return foreign_file();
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
                "was not changed (see \"Finishing an interrupted run\" in docs/safety.md, or SAFETY in the manual "
                "page)\n",
                in_name(), where.c_str(), in_name());
            return status_cannot_start;
        case quelmix::Tagged::no_tags:
            if (!quelmix::has_other_names()) return status_ok;
            say("quelmix: %s has other names (a hard link, a symbolic link, or a bind mount), and its file system keeps no mark "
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

}  // namespace

// Gets the run ready to edit: the input locked and watched, its backup on
// disk and the mark of the run in progress beside it; or the status to end
// with, the reason printed.
int prepare() {
    if (const std::string& what = micro::log_protected(); !what.empty()) {
        say("Unable to convert %s: its log %s is %s, which quelmix never writes to; it was not changed\n", in_name(),
            run.nm_log.c_str(), what.c_str());
        return status_cannot_start;
    }
    if (quelmix::input_is_own_output()) {
        platform::detach_console_from(run.f2_held);  // not a byte of the refusal into the file
        say("Unable to convert %s: quelmix writes its log or its output to it\n", in_name());
        return status_cannot_start;
    }
    if (int err = platform::try_lock(run.f2_held); err != 0) {
        if (err == EWOULDBLOCK) say("Another run on %s is in progress; it was not changed\n", in_name());
        else say("Unable to lock %s: %s; it was not changed\n", in_name(), platform::error_text(err).c_str());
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
    switch (quelmix::write_would_lose()) {
        case quelmix::Loss::nothing:
            break;
        case quelmix::Loss::set_ids:
            say("quelmix: %s is setuid or setgid, which a write clears and only its owner or root may set again; it "
                "was not changed\n",
                in_name());
            return status_cannot_start;
        case quelmix::Loss::capabilities:
            say("quelmix: %s carries capabilities (security.capability), which a write drops and only root may set "
                "again; it was not changed\n",
                in_name());
            return status_cannot_start;
        case quelmix::Loss::unknown:
            say("Unable to read the capabilities of %s: %s; it was not changed\n", in_name(), error_text().c_str());
            return status_cannot_start;
    }
    if (int status = check_tag(); status != status_ok) return status;
    switch (quelmix::mark_state()) {
        case quelmix::Mark::present:
            return check_earlier();
        case quelmix::Mark::foreign:
            return foreign_file();
        case quelmix::Mark::untied:
            say("quelmix: %s is not the mark that %s carries; it is left as it is, and %s was not changed (see "
                "\"Finishing an interrupted run\" in docs/safety.md, or SAFETY in the manual page)\n",
                quelmix::mark_shown().c_str(), in_name(), in_name());
            return status_cannot_start;
        case quelmix::Mark::not_a_mark:
            say("quelmix: %s is not a mark of quelmix; %s was not changed\n", quelmix::mark_shown().c_str(),
                in_name());
            return status_cannot_start;
        case quelmix::Mark::unknown:
            say("Unable to read %s: %s; %s was not changed\n", quelmix::mark_shown().c_str(), error_text().c_str(),
                in_name());
            return status_cannot_start;
        case quelmix::Mark::none:
            if (run.restoring) {
                say("quelmix: no run on %s was interrupted (there is no mark %s); nothing was changed\n", in_name(),
                    quelmix::mark_shown().c_str());
                return status_cannot_start;
            }
            break;
    }
    // The backup is copied now and put on disk, with the mark beside it,
    // just before the first byte of the input changes (begin_editing).
    quelmix::Backup made = quelmix::start_backup();
    if (made != quelmix::Backup::made) return backup_failed(made, platform::last_error());
    return status_ok;
}

int refuse_a_runs_own_file() {
    const std::string leaf = platform::name_in_directory(run.nm2);
    constexpr std::string_view bak = ".BAK";
    std::string what;
    platform::FileInfo other;
    if (leaf.find(".quelmix-run") != std::string::npos) {
        what = "the mark of a run of quelmix";
    } else if (run.nm2.size() > bak.size() && run.nm2.ends_with(bak)) {
        const std::string of = run.nm2.substr(0, run.nm2.size() - bak.size());
        if (platform::info_of_target(of, other) && other.regular) what = "the backup of " + of;
    }
    if (what.empty()) return 0;
    say("quelmix: %s is %s; it was not changed (copy it to another name to convert it)\n", run.nm2.c_str(),
        what.c_str());
    return status_cannot_start;
}

}  // namespace quelmix
