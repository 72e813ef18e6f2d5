// The safety of a run. The order of the steps is the whole point:
// - the backup is built in a file without a name, complete and flushed
//   before it gets one; it is then linked under a name of its own and renamed
//   over the backup's name in one step, and the directory is flushed. So the
//   backup's name holds the old backup or the new one, never a part of one,
//   and a link, a FIFO or another file's hard link at that name is replaced,
//   never written through. Only names this run created are ever removed;
// - the backup is locked (flock) before it has a name and stays locked to the
//   end, so no other run converts it meanwhile; an old backup that another
//   run holds locked is never replaced;
// - the mark of the run exists before the first byte of the input changes
//   and goes only after the converted input is on disk; a mark this run did
//   not create is never removed on a failure path (the input may be the
//   damaged file of an earlier run);
// - the input is watched from before its backup is made: it must not change
//   while it is copied, nor before its first edit, nor after the run's last
//   write (platform::watch tells this process's changes from others').
#include "guard.h"

#include <cerrno>
#include <new>

#include "converter.h"
#include "support/micro.h"

namespace quelmix {

namespace {

// A name this run created, removed again unless released: the backup's own
// name while it is not yet renamed into place.
class OwnName {
public:
    OwnName() = default;
    OwnName(const OwnName&) = delete;
    OwnName& operator=(const OwnName&) = delete;
    ~OwnName() {
        if (!name_.empty()) (void)platform::remove_file(name_);
    }
    void set(std::string name) { name_ = std::move(name); }
    const std::string& get() const { return name_; }
    void release() { name_.clear(); }

private:
    std::string name_;
};

// The k-th candidate for the backup's own name: "X.BAK.quelmix-<pid>[-k]".
std::string own_backup_name(int k) {
    std::string name = run.nm1 + ".quelmix-" + std::to_string(platform::process_id());
    if (k > 0) name += "-" + std::to_string(k);
    return name;
}

constexpr int max_name_tries = 100;

// Errors of an unnamed-file open that say the file system has none.
bool no_unnamed_files(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOENT; }

// The owner and group of the input for its backup, as "cp -p" gives them:
// root gives both; a user gives the group where it may.
void give_owner(const platform::File& f, const platform::FileInfo& in) {
    platform::FileInfo mine;
    if (!platform::info(f, mine) || (mine.owner == in.owner && mine.group == in.group)) return;
    if (platform::user_id() == 0) {
        if (!platform::set_owner(f, in.owner, in.group))
            micro::wrlog("Unable to give %s the owner of %s: %s\n", micro::escape_name(run.nm1).c_str(),
                         micro::escape_name(run.nm2).c_str(), platform::error_text(platform::last_error()).c_str());
    } else if (mine.group != in.group) {
        (void)platform::set_owner(f, -1, in.group);
    }
}

void log_backup_failure(const char* step, int err) {
    micro::wrlog("Unable to write backup %s (%s): %s\n", micro::escape_name(run.nm1).c_str(), step,
                 platform::error_text(err).c_str());
}

// The input's mode as it was found, put back where a write cleared setuid or
// setgid (the kernel does so when the owner writes).
bool mode_as_found() {
    platform::FileInfo now;
    if (!platform::info(run.f2, now)) return false;
    return now.mode == run.input_info.mode || platform::set_mode(run.f2, run.input_info.mode);
}

}  // namespace


bool input_is_own_output() { return micro::is_log_file(run.f2) || platform::is_console_file(run.f2); }

bool watch_input() {
    if (!platform::info(run.f2, run.input_info)) return false;
    platform::watch(run.f2, run.nm2);
    run.input_watched = true;
    return true;
}

Backup start_backup(platform::File held) {
    if (platform::stop_signal() != 0) return Backup::stopped;
    const platform::FileInfo& in = run.input_info;

    // What stands at the backup's name now.
    platform::FileInfo at_name;
    if (platform::info_of_path(run.nm1, at_name)) {
        if (at_name.same_file(in) || at_name.directory) return Backup::failed;  // never renamed over
        if (at_name.regular && !held.valid()) {
            // A run converting that file holds its lock: it is never replaced
            // under that run. Our lock keeps another run from starting on it
            // until it is replaced.
            held = platform::open_read_nofollow(run.nm1);
            platform::FileInfo h;
            if (held.valid() && platform::info(held, h) && h.same_file(at_name)) {
                int err = platform::try_lock(held);
                if (err == EWOULDBLOCK) return Backup::busy;
                if (err != 0) {
                    log_backup_failure("lock", platform::last_error());
                    return Backup::failed;
                }
            }
        }
    } else if (platform::last_error() != ENOENT) {
        log_backup_failure("stat", platform::last_error());
        return Backup::failed;
    }

    // The new backup, without a name until it is complete. Where the file
    // system has no unnamed files, a new file of its own name instead.
    OwnName named;
    platform::File f = platform::create_unnamed_beside(run.nm1, 0600);
    const bool unnamed = f.valid();
    if (!unnamed) {
        if (!no_unnamed_files(platform::last_error())) {
            log_backup_failure("create", platform::last_error());
            return Backup::failed;
        }
        for (int k = 0; k < max_name_tries && !f.valid(); ++k) {
            std::string name = own_backup_name(k);
            f = platform::create_new(name, 0600);
            if (f.valid()) named.set(std::move(name));
            else if (platform::last_error() != EEXIST) break;
        }
        if (!f.valid()) {
            log_backup_failure("create", platform::last_error());
            return Backup::failed;
        }
    }
    if (platform::try_lock(f) != 0) {
        log_backup_failure("lock", platform::last_error());
        return Backup::failed;
    }
    give_owner(f, in);
    bool ok = platform::set_mode(f, in.mode & 0777) &&  // never setuid or setgid, never wider
              platform::copy_file(run.f2, f, in.size, true, true) && platform::set_length(f, in.size);
    const int copy_error = platform::last_error();
    // The copy is the input only if nothing wrote to the input meanwhile (a
    // copy cut short may be the sign of it).
    const bool unchanged = input_unchanged();
    if (platform::stop_signal() != 0) return Backup::stopped;
    if (platform::changed_by_others() || run.input_moved) return Backup::changed;
    if (!ok || !unchanged) {
        log_backup_failure(ok ? "check" : "copy", ok ? platform::last_error() : copy_error);
        return Backup::failed;
    }
    // The backup's bytes start for the disk now and get there while the pass
    // walks; finish_backup waits for them before the input changes.
    platform::start_writeback(f);
    run.f1 = std::move(f);
    run.pending_backup.active = true;
    run.pending_backup.held = std::move(held);
    run.pending_backup.own_name = named.get();
    named.release();  // it is the pending backup's now
    return Backup::made;
}

Backup finish_backup() {
    RunState::PendingBackup& pending = run.pending_backup;
    if (!pending.active) return Backup::made;
    // Whatever comes of it, the backup is no longer pending; on a failure its
    // own name goes with this guard.
    OwnName named;
    named.set(std::move(pending.own_name));
    pending.own_name.clear();
    platform::File held = std::move(pending.held);
    pending.active = false;
    if (!platform::sync(run.f1)) {
        log_backup_failure("flush", platform::last_error());
        return Backup::failed;
    }
    // A name of its own first (a link never replaces anything), then the
    // backup's name in one step.
    for (int k = 0; k < max_name_tries && named.get().empty(); ++k) {
        std::string name = own_backup_name(k);
        if (platform::link_unnamed(run.f1, name)) named.set(std::move(name));
        else if (platform::last_error() != EEXIST) break;
    }
    if (named.get().empty()) {
        log_backup_failure("link", platform::last_error());
        return Backup::failed;
    }
    if (!platform::rename_file(named.get(), run.nm1)) {
        log_backup_failure("rename", platform::last_error());
        return Backup::failed;
    }
    named.release();  // it is the backup's name now
    if (!platform::sync_directory_of(run.nm1)) {
        log_backup_failure("directory", platform::last_error());
        return Backup::failed;
    }
    return Backup::made;  // held, the old backup, is let go: it has no name left
}

void abandon_backup() {
    RunState::PendingBackup& pending = run.pending_backup;
    if (!pending.active) return;
    if (!pending.own_name.empty()) (void)platform::remove_file(pending.own_name);
    pending = RunState::PendingBackup{};
    run.f1 = platform::File();
}

Backup make_backup(platform::File held) {
    Backup started = start_backup(std::move(held));
    return started == Backup::made ? finish_backup() : started;
}

std::string mark_name() { return run.nm2 + ".quelmix-run"; }

Mark mark_state() {
    platform::FileInfo fi;
    if (platform::info_of_path(mark_name(), fi)) return Mark::present;
    return platform::last_error() == ENOENT ? Mark::none : Mark::unknown;
}

bool mark_run() {
    const std::string mark = mark_name();
    const std::string text = std::to_string(platform::process_id()) + "\n";
    platform::File m = platform::create_new(mark, 0600);
    if (!m.valid()) return false;
    bool ok = platform::write(m, {reinterpret_cast<const std::byte*>(text.data()), text.size()}) &&
              platform::sync(m) && m.close() && platform::sync_directory_of(mark);
    if (!ok) {
        // No edit has been made: a mark now would only say so wrongly.
        int err = platform::last_error();
        (void)platform::remove_file(mark);
        micro::wrlog("Unable to write %s: %s\n", micro::escape_name(mark).c_str(), platform::error_text(err).c_str());
        return false;
    }
    run.mark_ours = true;
    return true;
}

bool remove_mark() {
    const std::string mark = mark_name();
    if (!platform::remove_file(mark)) return false;
    run.mark_ours = false;
    return platform::sync_directory_of(mark);
}

Earlier check_earlier_run(platform::File& backup) {
    // The backup is classified by what stands at its name, never through a
    // link: a regular file that is not the input.
    platform::FileInfo at;
    if (!platform::info_of_path(run.nm1, at)) {
        if (platform::last_error() == ENOENT) return Earlier::no_backup;
        run.note_failure(platform::last_error());
        return Earlier::unchecked;
    }
    if (!at.regular || at.same_file(run.input_info)) return Earlier::not_a_backup;
    platform::File b = platform::open_read_nofollow(run.nm1);
    platform::FileInfo opened;
    if (!b.valid() || !platform::info(b, opened)) {
        run.note_failure(platform::last_error());
        return Earlier::unchecked;
    }
    if (!opened.same_file(at)) return Earlier::not_a_backup;  // replaced meanwhile
    if (int err = platform::try_lock(b); err != 0) {
        if (err == EWOULDBLOCK) return Earlier::backup_busy;
        run.note_failure(err);
        return Earlier::unchecked;
    }
    Match m = same_bytes(run.f2, b);
    if (m == Match::same) {
        backup = std::move(b);
        return Earlier::untouched;
    }
    if (m == Match::different) m = conversion_matches(b, run.f2);
    if (m == Match::failed) return Earlier::unchecked;
    if (m == Match::different) return Earlier::interrupted;
    backup = std::move(b);
    return Earlier::finished;
}

bool input_unchanged() {
    if (!run.input_watched) return true;  // a pass run on its own, in a test
    // The name first: a file renamed over it also changes the input's
    // metadata, and the name is the better news.
    platform::FileInfo at;
    if (!platform::info_of_target(run.nm2, at)) {
        if (platform::last_error() != ENOENT) {
            run.note_failure(platform::last_error());
            return false;
        }
        run.input_moved = true;
    } else if (!at.same_file(run.input_info)) {
        run.input_moved = true;
    }
    if (run.input_moved) return false;
    if (!platform::as_left(run.f2)) {
        if (!platform::changed_by_others()) run.note_failure(platform::last_error());
        return false;
    }
    return true;
}

bool begin_editing() {
    // The backup on disk under its name, then the mark; then the input must
    // still be the file backed up, and only then may it change.
    if (Backup b = finish_backup(); b != Backup::made) {
        run.backup_refused = static_cast<int>(b);
        run.note_failure(platform::last_error());
        return false;
    }
    if (run.input_watched && !run.mark_ours && !mark_run()) {  // (a pass run on its own has no mark)
        run.mark_refused = true;
        run.note_failure(platform::last_error());
        return false;
    }
    if (!input_unchanged()) {
        micro::wrlog("%s is not edited: %s\n", micro::escape_name(run.nm2).c_str(),
                     run.input_moved                ? "its name no longer names the file backed up"
                     : platform::changed_by_others() ? "another program changed it"
                                                     : platform::error_text(platform::last_error()).c_str());
        run.note_failure(platform::changed_elsewhere);
        return false;
    }
    run.input_touched = true;
    return true;
}

bool settle_input() {
    if (run.input_touched && (!mode_as_found() || !platform::sync(run.f2))) {
        if (!platform::changed_by_others()) {
            micro::wrlog("Unable to write %s: %s\n", micro::escape_name(run.nm2).c_str(),
                         platform::error_text(platform::last_error()).c_str());
            run.note_failure(platform::last_error());
        }
        return false;
    }
    return input_unchanged();
}

bool restore_input() {
    platform::Offset len = platform::length(run.f1);
    bool ok = len >= 0 && platform::copy_file(run.f1, run.f2, len, false, true) &&
              platform::set_length(run.f2, len) && mode_as_found() && platform::sync(run.f2);
    if (!ok)
        micro::wrlog("Unable to restore %s from %s: %s\n", micro::escape_name(run.nm2).c_str(),
                     micro::escape_name(run.nm1).c_str(), platform::error_text(platform::last_error()).c_str());
    return ok;
}

}  // namespace quelmix
