// The mark of a run that may edit its input, and its tag: the file
// X.quelmix-run beside the input, and the extended attribute that ties it to
// the file itself, so that a run on any other name of the file (a hard link,
// a symbolic link) finds it.
// - The mark exists before the first byte of the input changes and goes only
//   after the converted input is on disk; a mark this run did not create is
//   never removed on a failure path (the input may be the damaged file of an
//   earlier run).
// - The tag is made just after the mark and removed just after it.
// What it trusts: a file at the mark's name is a mark only if it is a small
// regular file that holds a mark's text, never through a link, and is owned
// by the user, root or the input's owner (owners.h); where the input carries
// the tag of a run on this name, only the very mark that the tag names. A
// tag only where its text reads as a tag and its mark is found where it says.
#include "safety/mark.h"

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "safety/backup.h"
#include "safety/names.h"
#include "safety/owners.h"
#include "safety/watch.h"
#include "support/micro.h"

namespace quelmix {

namespace {

// The tag that ties the mark to the file.
const std::string tag_name = "quelmix-run";

// The tag's text, its fields each ended by a NUL (the one byte no name
// holds): its kind, the mark's directory (device and inode), the mark's name
// there, the input's name there, the directory's path (left out where
// the tag would be too long for the file system: a run on another name in
// another directory then cannot look for the mark, and stops), and the
// mark itself (its device and inode) with the size of the run's backup. A
// tag can only be written by one who may write the file, unlike a mark in
// a folder that others can write: so only the mark that the tag names is
// the run's, and only a .BAK of the size it names is its backup. (Tags of
// an earlier version end after the path.)
std::string tag_text(bool with_path) {
    const platform::Dir& d = run.input_directory();
    std::string t;
    for (const std::string& field :
         {std::string("quelmix-run"), std::to_string(d.device()) + " " + std::to_string(d.inode()), mark_name(),
          run.leaf2, with_path ? d.path() : std::string(),
          std::to_string(run.mark_info.device) + " " + std::to_string(run.mark_info.inode) + " " +
              std::to_string(run.backup_info_known ? run.backup_info.size : 0)}) {
        t += field;
        t += '\0';
    }
    return t;
}

struct TagText {
    std::uint64_t device = 0, inode = 0;
    std::string mark, input, directory;
    bool names_mark = false;  // the fields below are there
    std::uint64_t mark_device = 0, mark_inode = 0, backup_size = 0;
};

// Numbers separated by single spaces, as many as asked for, and nothing else.
bool numbers(const std::string& text, std::uint64_t* out, int count) {
    std::size_t at = 0;
    for (int k = 0; k < count; ++k) {
        const std::size_t end = k + 1 < count ? text.find(' ', at) : text.size();
        if (end == std::string::npos || end == at || end - at > 20) return false;
        std::uint64_t v = 0;
        for (std::size_t i = at; i < end; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
        }
        out[k] = v;
        at = end + 1;
    }
    return true;
}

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
    if (out.mark.empty() || platform::name_in_directory(out.mark) != out.mark || out.input.empty() ||
        platform::name_in_directory(out.input) != out.input)
        return false;
    std::uint64_t dir_ids[2];
    if (!numbers(ids, dir_ids, 2)) return false;
    out.device = dir_ids[0];
    out.inode = dir_ids[1];
    if (text.empty()) return true;  // a tag of an earlier version
    std::string own;
    std::uint64_t mark_ids[3];
    if (!line(own) || !numbers(own, mark_ids, 3) || !text.empty()) return false;
    out.names_mark = true;
    out.mark_device = mark_ids[0];
    out.mark_inode = mark_ids[1];
    out.backup_size = mark_ids[2];
    return true;
}

}  // namespace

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
    // Another user's file is no mark, whatever it holds.
    if (!owner_trusted(fi)) {
        note_foreign(mark_shown(), fi.owner);
        return Mark::foreign;
    }
    // The tag on the file names the mark of its run: any other file at
    // the mark's name is not that run's.
    if (run.tag_names_mark && (fi.device != run.tagged_mark_device || fi.inode != run.tagged_mark_inode))
        return Mark::untied;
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
    bool ok = platform::info(m, run.mark_info) && platform::write(m, {reinterpret_cast<const std::byte*>(text.data()), text.size()}) &&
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

bool has_other_names() {
    return run.input_info.links > 1 || platform::is_link_in(run.dir2, run.leaf2) ||
           platform::may_have_other_mounts(run.f2, run.dir2, run.leaf2);
}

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
        run.tag_names_mark = tag.names_mark;
        run.tagged_mark_device = tag.mark_device;
        run.tagged_mark_inode = tag.mark_inode;
        run.tagged_backup_size = static_cast<Offset>(tag.backup_size);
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

}  // namespace quelmix
