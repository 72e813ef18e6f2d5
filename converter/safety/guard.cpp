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
//   write (platform::watch tells this process's changes from others');
// - every name is a name in the input's directory, opened once at the start
//   (run.dir2): a directory renamed or a path swapped meanwhile changes
//   nothing, and the backup never lands in another directory. Before the
//   backup is named, the input's name must still lead to the input;
// - the mark is also tied to the file itself (a tag), so that a run on any
//   other name of the file (a hard link, a symbolic link) finds it.
#include "safety/guard.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string_view>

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

// A name made from the input's, or the shorter fallback where that one would
// be too long for a name.
std::string fitted(std::string name, std::string fallback) {
    return name.size() <= platform::max_name_bytes ? name : fallback;
}

// The k-th candidate for the backup's own name: "X.BAK.quelmix-<pid>[-k]",
// or ".quelmix-<pid>[-k].BAK" beside a long name.
std::string own_backup_name(int k) {
    std::string id = std::to_string(platform::process_id());
    if (k > 0) id += "-" + std::to_string(k);
    return fitted(run.leaf1 + ".quelmix-" + id, ".quelmix-" + id + ".BAK");
}

constexpr int max_name_tries = 100;

// The name given, with its directory part, for a name in the input's
// directory: what a message shows.
std::string shown(const std::string& leaf) { return platform::directory_prefix(run.nm2) + leaf; }

// The tag that ties the mark to the file.
const std::string tag_name = "quelmix-run";

// The tag's text, its fields each ended by a NUL (the one byte no name
// holds): its kind, the mark's directory (device and inode), the mark's name
// there, the input's name there, and the directory's path (left out where
// the tag would be too long for the file system: a run on another name in
// another directory then cannot look for the mark, and stops).
std::string tag_text(bool with_path) {
    const platform::Dir& d = run.input_directory();
    std::string t;
    for (const std::string& field : {std::string("quelmix-run"), std::to_string(d.device()) + " " + std::to_string(d.inode()),
                                     mark_name(), run.leaf2, with_path ? d.path() : std::string()}) {
        t += field;
        t += '\0';
    }
    return t;
}

struct TagText {
    std::uint64_t device = 0, inode = 0;
    std::string mark, input, directory;
};

bool parse_tag(std::string_view text, TagText& out) {
    auto line = [&](std::string& into) {
        std::size_t end = text.find('\0');
        if (end == std::string_view::npos) return false;
        into.assign(text.substr(0, end));
        text.remove_prefix(end + 1);
        return true;
    };
    std::string head, ids;
    if (!line(head) || head != "quelmix-run" || !line(ids) || !line(out.mark) || !line(out.input) ||
        !line(out.directory))
        return false;
    std::size_t space = ids.find(' ');
    if (space == std::string::npos || out.mark.empty() || platform::name_in_directory(out.mark) != out.mark ||
        out.input.empty() || platform::name_in_directory(out.input) != out.input || !text.empty())
        return false;
    try {
        std::size_t used = 0;
        out.device = std::stoull(ids.substr(0, space), &used);
        if (used != space) return false;
        out.inode = std::stoull(ids.substr(space + 1), &used);
        if (used != ids.size() - space - 1) return false;
    } catch (const std::logic_error&) {
        return false;
    }
    return true;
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
    micro::wrlog("Unable to write backup %s (%s): %s\n", micro::escape_name(run.nm1).c_str(), step,
                 platform::error_text(err).c_str());
}

// The setuid and setgid bits that the run's own writes cleared, put back
// (the kernel clears them when the owner writes). A mode that another
// program set meanwhile stays as it set it, set-id bits included.
bool mode_as_found() {
    platform::FileInfo now;
    if (!platform::info(run.f2, now)) return false;
    const unsigned put_back = platform::set_ids_cleared(run.f2) & run.input_info.mode & ~now.mode;
    return put_back == 0 || platform::set_mode(run.f2, now.mode | put_back);
}

}  // namespace

bool input_is_own_output() { return micro::is_log_file(run.f2_held) || platform::is_console_file(run.f2_held); }

bool watch_input() {
    // The watch starts first, then the state that the backup copies is
    // taken: a write between the two is then a change that the watch sees
    // (at the backup's check), never the watch's starting point that the
    // copy stops short of.
    platform::watch(run.f2);
    if (!platform::info(run.f2, run.input_info)) return false;
    (void)platform::as_left(run.f2);
    run.input_watched = true;
    return true;
}

Backup start_backup(platform::File held) {
    if (platform::stop_signal() != 0) return Backup::stopped;
    const platform::FileInfo& in = run.input_info;

    // What stands at the backup's name now.
    platform::FileInfo at_name;
    if (platform::info_in(run.dir2, run.leaf1, at_name)) {
        if (at_name.same_file(in) || at_name.directory) return Backup::failed;  // never renamed over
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
    bool ok = platform::set_mode(f, in.mode & 0777) &&  // never setuid or setgid, never wider
              platform::copy_file(run.f2, f, in.size, platform::Holes::skip, true) && platform::set_length(f, in.size);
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
    run.pending_backup.writeback = platform::start_writeback_behind(f);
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

std::string mark_name_for(const std::string& leaf) {
    // FNV-1a: the same short name for the same long name, in every version.
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : leaf) h = (h ^ c) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return fitted(leaf + ".quelmix-run", std::string(".quelmix-run-") + hex);
}

std::string mark_name() { return mark_name_for(run.leaf2); }

std::string mark_shown() { return shown(mark_name()); }

namespace {

// The mark's text: the process identifier of its run and a line end, then
// what the run's backup was when it was named: its device, inode, size and
// modification time. A mark of an earlier version holds the first line
// only, and one that a run left before writing it holds nothing.
std::string mark_text() {
    const platform::FileInfo& b = run.backup_info;
    std::string t = std::to_string(platform::process_id()) + "\n";
    if (run.backup_info_known)
        t += std::to_string(b.device) + " " + std::to_string(b.inode) + " " + std::to_string(b.size) + " " +
             std::to_string(b.modified_ns) + "\n";
    return t;
}

// Reads a mark's text; false when it is not one.
bool parse_mark(std::string_view text, RunState::EarlierMark& out) {
    out = RunState::EarlierMark{};
    auto number = [](std::string_view s, std::uint64_t& v) {
        if (s.empty() || s.size() > 20) return false;
        v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return true;
    };
    if (text.empty()) return true;
    std::size_t lf = text.find('\n');
    std::uint64_t pid = 0;
    if (lf == std::string_view::npos || !number(text.substr(0, lf), pid)) return false;
    text.remove_prefix(lf + 1);
    if (text.empty()) return true;
    if (!text.ends_with('\n')) return false;
    text.remove_suffix(1);
    std::uint64_t fields[4];
    for (int k = 0; k < 4; ++k) {
        std::size_t space = k < 3 ? text.find(' ') : text.size();
        if (space == std::string_view::npos || !number(text.substr(0, space), fields[k])) return false;
        text.remove_prefix(k < 3 ? space + 1 : space);
    }
    out.has_backup = true;
    out.device = fields[0];
    out.inode = fields[1];
    out.size = static_cast<Offset>(fields[2]);
    out.modified_ns = static_cast<std::int64_t>(fields[3]);
    return true;
}

}  // namespace

Mark mark_state() {
    platform::FileInfo fi;
    if (!platform::info_in(run.dir2, mark_name(), fi))
        return platform::last_error() == ENOENT ? Mark::none : Mark::unknown;
    if (!fi.regular || fi.size > 256) return Mark::not_a_mark;
    // A file of another's at the mark's name (one that holds anything but a
    // mark's text) is no mark: it is never taken for one, nor removed.
    platform::File m = platform::open_read_nofollow_in(run.dir2, mark_name());
    std::byte buf[257];
    const std::int64_t n = m.valid() ? platform::read(m, buf) : -1;
    if (n < 0) return Mark::unknown;
    return parse_mark({reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n)}, run.earlier_mark)
               ? Mark::present
               : Mark::not_a_mark;
}

bool mark_run() {
    const std::string mark = mark_name();
    const std::string text = mark_text();
    platform::File m = platform::create_new_in(run.dir2, mark, 0600);
    if (!m.valid()) return false;
    bool ok = platform::write(m, {reinterpret_cast<const std::byte*>(text.data()), text.size()}) &&
              platform::sync(m) && m.close() && platform::sync_directory(run.dir2);
    if (!ok) {
        // No edit has been made: a mark now would only say so wrongly.
        int err = platform::last_error();
        (void)platform::remove_in(run.dir2, mark);
        micro::wrlog("Unable to write %s: %s\n", micro::escape_name(mark_shown()).c_str(),
                     platform::error_text(err).c_str());
        return false;
    }
    run.mark_ours = true;
    return true;
}

bool remove_mark(bool last_look) {
    // The last look before the mark says that the run is done: the input
    // unchanged and at its name, its backup at its own.
    if (last_look && !(input_unchanged() && (!run.backup_in_place || backup_at_its_name()))) return false;
    // The mark first, then its tie to the file: a run killed in between
    // leaves a tie whose mark is gone, which every run ignores. The other
    // order would leave a mark without its tie, found on this name only:
    // a run on another name of the file would convert it again.
    if (!platform::remove_in(run.dir2, mark_name())) return false;
    run.mark_ours = false;
    if (!platform::sync_directory(run.dir2)) return false;
    // A tie that stays (its removal failed) names a mark that is gone.
    if (run.tag_ours && platform::remove_tag(run.f2, tag_name) && platform::sync(run.f2)) run.tag_ours = false;
    return true;
}

bool has_other_names() { return run.input_info.links > 1 || platform::is_link_in(run.dir2, run.leaf2); }

Tagged tag_state(std::string& where) {
    std::string text;
    const int got = platform::read_tag(run.f2, tag_name, text);
    if (got == 0) return Tagged::none;
    if (got < 0) {
        if (platform::no_tags(platform::last_error())) {
            run.tags_kept = false;
            return Tagged::no_tags;
        }
        return Tagged::unreadable;
    }
    TagText tag;
    if (!parse_tag(text, tag)) {
        where = "(a tag that quelmix cannot read)";
        return Tagged::lost;
    }
    // The directory of the mark: the input's own, or found again by its path.
    const platform::Dir& mine = run.dir2;
    const std::string& dir_path = tag.directory.empty() ? std::string("(a directory)") : tag.directory;
    where = platform::join_path(dir_path, tag.input);
    platform::Dir other;
    const platform::Dir* dir = &mine;
    if (tag.device != mine.device() || tag.inode != mine.inode()) {
        if (tag.directory.empty()) return Tagged::lost;
        other = platform::open_directory(tag.directory);
        if (!other.valid() || tag.device != other.device() || tag.inode != other.inode()) return Tagged::lost;
        dir = &other;
    }
    if (dir == &mine && tag.mark == mark_name()) {
        // This name's: its mark, if it is still there, is the earlier run's.
        run.tag_ours = mark_state() == Mark::present;
        return Tagged::this_name;
    }
    platform::FileInfo fi;
    if (platform::info_in(*dir, tag.mark, fi)) {
        if (!fi.regular) return Tagged::lost;  // no mark of a run's, whatever it is
        // Whether that name still leads to this file: where it does not,
        // a run on it cannot finish the job.
        platform::FileInfo named;
        run.other_name_leads_here =
            platform::info_of_target_in(*dir, tag.input, named) && named.same_file(run.input_info);
        return Tagged::other_name;
    }
    if (platform::last_error() == ENOENT) return Tagged::none;  // its mark was removed: the tag is stale
    return Tagged::unreadable;
}

bool tag_run() {
    // The whole tag, else one without the directory's path (a long path may
    // not fit beside other attributes); a file of one name needs neither:
    // its mark is found by that name.
    bool tied = platform::write_tag(run.f2, tag_name, tag_text(true));
    if (!tied && platform::last_error() != platform::changed_elsewhere &&
        !platform::no_tags(platform::last_error()))
        tied = platform::write_tag(run.f2, tag_name, tag_text(false));
    if (!tied || !platform::sync(run.f2)) {
        const int err = platform::last_error();
        if (err == platform::changed_elsewhere) return false;
        if (platform::no_tags(err)) run.tags_kept = false;
        if (!tied && !has_other_names()) return true;
        micro::wrlog("Unable to tie the mark %s to %s: %s\n", micro::escape_name(mark_shown()).c_str(),
                     micro::escape_name(run.nm2).c_str(), platform::error_text(err).c_str());
        return false;
    }
    run.tag_ours = true;
    return true;
}

Earlier check_earlier_run(platform::File& backup, ConversionCheck converted) {
    // The backup is classified by what stands at its name, never through a
    // link: a regular file that is not the input.
    platform::FileInfo at;
    if (!platform::info_in(run.dir2, run.leaf1, at)) {
        if (platform::last_error() == ENOENT) return Earlier::no_backup;
        run.note_failure(platform::last_error());
        return Earlier::unchecked;
    }
    if (!at.regular || at.same_file(run.input_info)) return Earlier::not_a_backup;
    platform::File b = platform::open_read_nofollow_in(run.dir2, run.leaf1);
    platform::FileInfo opened;
    if (!b.valid() || !platform::info(b, opened)) {
        run.note_failure(platform::last_error());
        return Earlier::unchecked;
    }
    if (!opened.same_file(at)) return Earlier::not_a_backup;  // replaced meanwhile
    // The backup that the mark names is of the size its run left it: a .BAK
    // of another size (another file, the converted file, one written to
    // since) is not that run's backup. The size is what survives a copy of
    // the folder; inode numbers come back for other files.
    const RunState::EarlierMark& mark = run.earlier_mark;
    if (mark.has_backup && opened.size != mark.size) return Earlier::not_a_backup;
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
    if (m == Match::different) m = converted(b, run.f2);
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
    if (!platform::info_of_target_in(run.dir2, run.leaf2, at)) {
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
    // The mark tied to the file too, so that a run on any of its names finds it.
    if (run.input_watched && !run.tag_ours && !tag_run()) {
        if (!platform::changed_by_others()) run.mark_refused = true;
        run.note_failure(platform::last_error());
        return false;
    }
    return true;
}

bool start_writing() {
    // The last look before the first byte changes: still the file backed
    // up, at its name, and unchanged by others.
    if (!input_unchanged()) {
        const bool foreign = run.input_moved || platform::changed_by_others();
        micro::wrlog("%s is not edited: %s\n", micro::escape_name(run.nm2).c_str(),
                     run.input_moved                ? "its name no longer names the file backed up"
                     : platform::changed_by_others() ? "another program changed it"
                                                     : platform::error_text(platform::last_error()).c_str());
        run.note_failure(foreign ? platform::changed_elsewhere : platform::last_error());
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

namespace {
// The backup's bytes are as this run left them, as far as can be seen: a
// look that fails is this run's own failure, never evidence of a change.
bool backup_unwritten() {
    if (!run.backup_in_place) return true;
    platform::FileInfo now;
    if (!platform::info(run.f1, now)) return true;
    if (!run.backup_info_known) {
        run.backup_info = now;
        run.backup_info_known = true;
        return true;
    }
    return now.size == run.backup_info.size && now.modified_ns == run.backup_info.modified_ns;
}
}  // namespace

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

bool restore_input() {
    if (!backup_unwritten()) {
        micro::wrlog("Unable to restore %s from %s: another program changed it\n", micro::escape_name(run.nm2).c_str(),
                     micro::escape_name(run.nm1).c_str());
        return false;
    }
    platform::Offset len = platform::length(run.f1);
    // Holes of the backup become holes again: a sparse file is restored in
    // the space it took.
    bool ok = len >= 0 && platform::copy_file(run.f1, run.f2, len, platform::Holes::punch, true) &&
              platform::set_length(run.f2, len) && mode_as_found() && platform::sync(run.f2);
    if (!ok)
        micro::wrlog("Unable to restore %s from %s: %s\n", micro::escape_name(run.nm2).c_str(),
                     micro::escape_name(run.nm1).c_str(), platform::error_text(platform::last_error()).c_str());
    return ok;
}

}  // namespace quelmix
