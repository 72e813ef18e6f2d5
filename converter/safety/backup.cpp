// The backup: the one copy of the original that a run makes before its first
// edit, from its unnamed creation to the end of the run (start_backup,
// finish_backup, and where the original is at the end: original_now).
// - It is built in a file without a name, complete and flushed before it
//   gets one; it is then linked under a name of its own and renamed over the
//   backup's name in one step, and the directory is flushed. So the backup's
//   name holds the old backup or the new one, never a part of one, and a
//   link, a FIFO or another file's hard link at that name is replaced, never
//   written through. Only names this run created are ever removed.
// - It is locked (flock) before it has a name and stays locked to the end,
//   so no other run converts it meanwhile; an old backup that another run
//   holds locked is never replaced.
// What it trusts: the input's directory as opened at the start (run.dir2),
// every name reached through it; the watch on the input (watch.h) for
// whether the copy is the input; nothing that stands at the backup's name,
// which is only looked at, locked and replaced, and only where its owner is
// the user, root or the input's owner (owners.h): another user's file there
// stops the run before any edit; and the backup's open
// descriptor (run.f1), as long as its size and time are as the run left them.
#include "safety/backup.h"

#include <cerrno>
#include <string>

#include "safety/names.h"
#include "safety/owners.h"
#include "safety/watch.h"
#include "support/micro.h"

namespace quelmix {

namespace {

// A name this run created in the input's directory, removed again unless
// released: the backup's own name while it is not yet renamed into place.
class OwnName {
public:
    OwnName() = default;
    OwnName(const OwnName&) = delete;
    OwnName& operator=(const OwnName&) = delete;
    ~OwnName() {
        if (!name_.empty()) (void)platform::remove_in(run.dir2, name_);
    }
    void set(std::string name) { name_ = std::move(name); }
    const std::string& get() const { return name_; }
    void release() { name_.clear(); }

private:
    std::string name_;
};

// The k-th candidate for the backup's own name: "X.BAK.quelmix-<pid>[-k]",
// or ".quelmix-<pid>[-k].BAK" beside a long name.
std::string own_backup_name(int k) {
    std::string id = std::to_string(platform::process_id());
    if (k > 0) id += "-" + std::to_string(k);
    return fitted(run.leaf1 + ".quelmix-" + id, ".quelmix-" + id + ".BAK");
}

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
    if (run.backup_error == 0) run.backup_error = err;
    micro::wrlog("Unable to write backup %s (%s): %s\n", micro::escape_name(run.nm1).c_str(), step,
                 platform::error_text(err).c_str());
}

// The checks that follow the copy (ok: it was made; else copy_error says
// why): the copy is the input only if nothing wrote to the input meanwhile
// (a copy cut short may be the sign of it).
Backup copy_checked(bool ok, int copy_error) {
    const bool unchanged = input_unchanged();
    if (platform::stop_signal() != 0) return Backup::stopped;
    if (platform::changed_by_others() || run.input_moved) return Backup::changed;
    if (!ok || !unchanged) {
        log_backup_failure(ok ? "check" : "copy", ok ? platform::last_error() : copy_error);
        return Backup::failed;
    }
    return Backup::made;
}

}  // namespace

Backup start_backup(platform::File held) {
    if (platform::stop_signal() != 0) return Backup::stopped;
    const platform::FileInfo& in = run.input_info;

    // What stands at the backup's name now.
    platform::FileInfo at_name;
    if (platform::info_in(run.dir2, run.leaf1, at_name)) {
        if (at_name.same_file(in) || at_name.directory) return Backup::failed;  // never renamed over
        if (!owner_trusted(at_name)) return note_foreign(run.nm1, at_name.owner), Backup::foreign;
        if (at_name.regular && !held.valid()) {
            // A run converting that file holds its lock: it is never replaced
            // under that run. Our lock keeps another run from starting on it
            // until it is replaced.
            held = platform::open_read_nofollow_in(run.dir2, run.leaf1);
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
    platform::File f = platform::create_unnamed_in(run.dir2, 0600);
    const bool unnamed = f.valid();
    if (!unnamed) {
        if (!platform::no_unnamed_files(platform::last_error())) {
            log_backup_failure("create", platform::last_error());
            return Backup::failed;
        }
        for (int k = 0; k < max_name_tries && !f.valid(); ++k) {
            std::string name = own_backup_name(k);
            f = platform::create_new_in(run.dir2, name, 0600);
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
    if (!platform::set_mode(f, in.mode & 0777))  // never setuid or setgid, never wider
        return copy_checked(false, platform::last_error());
    // The copy runs on a thread of its own from here on, while the pass
    // scans the backup right behind it; the backup is the pending one's.
    RunState::PendingBackup& pending = run.pending_backup;
    run.f1 = std::move(f);
    pending.active = true;
    pending.held = std::move(held);
    pending.own_name = named.get();
    named.release();
    pending.copying = true;
    pending.copy.start(run.f2, run.f1, in.size);
    // A copy made at once (no thread to be had) is checked at once.
    return pending.copy.behind() ? Backup::made : backup_copied();
}

Backup backup_copied() {
    RunState::PendingBackup& pending = run.pending_backup;
    if (!pending.copying) return Backup::made;
    pending.copying = false;
    const bool ok = pending.copy.finish();
    const Backup checked = copy_checked(ok, platform::last_error());
    if (checked != Backup::made) {
        // As if it had never been started: the file goes, then its own
        // name, then the old backup's lock.
        run.f1 = platform::File();
        if (!pending.own_name.empty()) (void)platform::remove_in(run.dir2, pending.own_name);
        pending = RunState::PendingBackup{};
        return checked;
    }
    // The backup's bytes start for the disk now and get there while the pass
    // walks; finish_backup waits for them before the input changes.
    pending.writeback = platform::start_writeback_behind(run.f1);
    return Backup::made;
}

Backup finish_backup() {
    RunState::PendingBackup& pending = run.pending_backup;
    if (!pending.active) return Backup::made;
    if (Backup b = backup_copied(); b != Backup::made) return b;
    // Whatever comes of it, the backup is no longer pending; on a failure its
    // own name goes with this guard.
    OwnName named;
    named.set(std::move(pending.own_name));
    pending.own_name.clear();
    platform::File held = std::move(pending.held);
    pending.active = false;
    pending.writeback = {};  // (waits for it: nothing of the run writes the backup from now on)
    if (!platform::sync(run.f1)) {
        log_backup_failure("flush", platform::last_error());
        return Backup::failed;
    }
    // As this run leaves it: nothing of the run writes it from now on, so
    // that any later change of its bytes is another program's.
    run.backup_info_known = platform::info(run.f1, run.backup_info);
    // A backup whose name cannot be put on disk (the folder may be searched
    // but not read) is never named: it would replace the .BAK for nothing.
    if (!run.dir2.flushable()) {
        log_backup_failure("directory", EACCES);
        return Backup::failed;
    }
    // The backup takes the backup's name only while the input's name still
    // leads to the input: a backup never replaces the .BAK of a file that
    // has taken the input's place.
    if (!input_unchanged()) {
        if (run.input_moved || platform::changed_by_others()) return Backup::changed;
        log_backup_failure("check", platform::last_error());
        return Backup::failed;
    }
    // Another user's file that took the backup's name meanwhile is never
    // replaced (which would remove it).
    if (platform::FileInfo at; platform::info_in(run.dir2, run.leaf1, at) && !owner_trusted(at))
        return note_foreign(run.nm1, at.owner), Backup::foreign;
    // A name of its own first (a link never replaces anything), then the
    // backup's name in one step.
    for (int k = 0; k < max_name_tries && named.get().empty(); ++k) {
        std::string name = own_backup_name(k);
        if (platform::link_unnamed_in(run.f1, run.dir2, name)) named.set(std::move(name));
        else if (platform::last_error() != EEXIST) break;
    }
    if (named.get().empty()) {
        log_backup_failure("link", platform::last_error());
        return Backup::failed;
    }
    if (!platform::rename_in(run.dir2, named.get(), run.leaf1)) {
        log_backup_failure("rename", platform::last_error());
        return Backup::failed;
    }
    named.release();  // it is the backup's name now
    run.backup_named = true;
    if (!platform::sync_directory(run.dir2)) {
        log_backup_failure("directory", platform::last_error());
        return Backup::failed;
    }
    run.backup_in_place = true;
    return Backup::made;  // held, the old backup, is let go: it has no name left
}

void abandon_backup() {
    RunState::PendingBackup& pending = run.pending_backup;
    if (!pending.active) return;
    if (!pending.own_name.empty()) (void)platform::remove_in(run.dir2, pending.own_name);
    pending = RunState::PendingBackup{};
    run.f1 = platform::File();
}

Backup settle_unchanged_backup() {
    if (!run.pending_backup.active) return Backup::made;
    if (Backup b = backup_copied(); b != Backup::made) return b;
    platform::FileInfo at;
    if (platform::info_in(run.dir2, run.leaf1, at)) {
        abandon_backup();
        micro::wrlog("%s was not changed: %s is left as it was\n", micro::escape_name(run.nm2).c_str(),
                     micro::escape_name(run.nm1).c_str());
        return Backup::kept;
    }
    if (platform::last_error() != ENOENT) {
        log_backup_failure("stat", platform::last_error());
        abandon_backup();
        return Backup::failed;
    }
    return finish_backup();
}

// The backup's bytes are as this run left them, as far as can be seen: a
// look that fails is this run's own failure, never evidence of a change.
namespace {
ConversionCheck g_bytes_check = nullptr;
}  // namespace

void check_backup_bytes_with(ConversionCheck converted) { g_bytes_check = converted; }

bool backup_unwritten() {
    if (!run.backup_in_place) return true;
    platform::FileInfo now;
    if (!platform::info(run.f1, now)) return true;
    if (!run.backup_info_known) {
        run.backup_info = now;
        run.backup_info_known = true;
        return true;
    }
    if (now.size != run.backup_info.size) return false;
    if (now.modified_ns == run.backup_info.modified_ns) return true;
    // Its time moved, its size did not: its bytes tell, where the input is
    // complete to compare them with (a failed comparison is no evidence
    // either way, and the backup is then not claimed).
    if (g_bytes_check == nullptr || g_bytes_check(run.f1, run.f2) != Match::same) return false;
    run.backup_info = now;
    return true;
}

namespace {
// Whether the .BAK's name still leads to this run's backup (a look that
// fails otherwise than by ENOENT has not seen it gone).
bool name_leads_to_backup() {
    // The backup itself first: a name that another program deleted can still
    // lead to the file while this run holds it open (on Windows, until the
    // handle closes); the file then has no name left.
    platform::FileInfo own;
    if (platform::info(run.f1, own) && own.links == 0) return false;
    platform::FileInfo at;
    if (!platform::info_in(run.dir2, run.leaf1, at)) return platform::last_error() != ENOENT;
    return !run.backup_info_known || at.same_file(run.backup_info);
}
}  // namespace

bool backup_at_its_name() { return run.backup_in_place && backup_unwritten() && name_leads_to_backup(); }

Original original_now(std::string& where) {
    where = run.nm1;
    if (!run.backup_in_place) return Original::at_backup;  // the .BAK is not this run's to speak of
    if (!backup_unwritten()) return Original::lost;
    if (name_leads_to_backup()) return Original::at_backup;
    // Another program removed or replaced the .BAK: the backup, still open
    // here, gets a name of its own, linked where the file system allows,
    // copied where the file has no name left.
    for (int k = 0; k < max_name_tries; ++k) {
        const std::string name = own_backup_name(k);
        bool named = platform::link_unnamed_in(run.f1, run.dir2, name);
        if (!named && platform::last_error() == EEXIST) continue;
        if (!named) {
            platform::File copy = platform::create_new_in(run.dir2, name, 0600);
            if (!copy.valid()) {
                if (platform::last_error() == EEXIST) continue;
                return Original::lost;
            }
            give_owner(copy, run.input_info);
            named = platform::set_mode(copy, run.input_info.mode & 0777) &&
                    platform::copy_file(run.f1, copy, run.backup_info.size, platform::Holes::skip) &&
                    platform::set_length(copy, run.backup_info.size) && platform::sync(copy);
            if (!named) {
                (void)platform::remove_in(run.dir2, name);
                return Original::lost;
            }
        }
        // Its bytes once more, now that it has its name: a write just before
        // would make that name a lie.
        if (!platform::sync_directory(run.dir2) || !backup_unwritten()) {
            (void)platform::remove_in(run.dir2, name);
            return Original::lost;
        }
        where = shown(name);
        return Original::moved;
    }
    return Original::lost;
}

}  // namespace quelmix
