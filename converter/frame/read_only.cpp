// The runs that only read their input: --check, which says what a
// conversion would change and writes nothing, and -o, which writes the
// conversion into another file. Both take the same decisions as a run in
// place (the same walk over the same bytes); neither makes a backup or a
// mark, nor locks, nor writes the input.
// What they trust: the input as opened (read only) and, for -o, the output's
// folder as opened; the output is replaced in one rename, so that it is
// either as it was or the whole conversion.
#include "frame/read_only.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "fast/fast.h"
#include "frame/console.h"
#include "frame/outcome.h"
#include "safety/mark.h"
#include "state/settings.h"
#include "support/micro.h"

namespace quelmix {

namespace {

// The direction taken, as the options name it ("none" where auto mode found
// nothing that decides).
const char* direction_taken() { return run.dest_code == 0 ? "none" : run.dest_code == 1 ? "-b" : "-c"; }

// A temporary file beside the output: unnamed where the system can, else
// under a name of its own that goes however the run ends, unless it was
// renamed over the output.
class Temporary {
public:
    Temporary(const platform::Dir& dir, const std::string& leaf) : dir_(dir) {
        file_ = platform::create_unnamed_in(dir, 0600);
        if (file_.valid() || !platform::no_unnamed_files(platform::last_error())) return;
        for (int i = 0; i < 100 && !file_.valid(); ++i) {
            name_ = "." + leaf + ".quelmix-" + std::to_string(platform::process_id()) + "-" + std::to_string(i);
            file_ = platform::create_new_in(dir, name_, 0600);
            if (!file_.valid() && platform::last_error() != EEXIST) break;
        }
        if (!file_.valid()) name_.clear();
    }
    ~Temporary() {
        if (!name_.empty()) (void)platform::remove_in(dir_, name_);
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    const platform::File& file() const { return file_; }
    // Puts it at the output's name in one step.
    bool replace(const std::string& leaf) {
        if (name_.empty()) {
            name_ = "." + leaf + ".quelmix-" + std::to_string(platform::process_id());
            if (!platform::link_unnamed_in(file_, dir_, name_)) {
                name_.clear();
                return false;
            }
        }
        if (!platform::rename_in(dir_, name_, leaf)) return false;
        name_.clear();
        return platform::sync_directory(dir_);
    }

private:
    const platform::Dir& dir_;
    platform::File file_;
    std::string name_;
};

// A run whose input an interrupted run may have left half converted: it is
// not read as if it were the file.
bool earlier_run_interrupted() {
    platform::FileInfo mark;
    if (!platform::info_in(run.dir2, mark_name_for(run.leaf2), mark)) return false;
    say("An earlier run on %s was interrupted; %s.BAK holds the original, and %s was not read\n", run.nm2.c_str(),
        run.nm2.c_str(), run.nm2.c_str());
    return true;
}

int check_input(bool decided_by_content) {
    if (!check_conversion(run.f2_held)) {
        if (int sig = platform::stop_signal(); sig != 0) return stopped(sig);
        say("quelmix: %s could not be checked (%s)\n", run.nm2.c_str(),
            platform::error_text(run.io_error != 0 ? run.io_error : EIO).c_str());
        return status_failed;
    }
    RunReport& r = run.report;
    // The first max_changes_listed in the file's order (the walk goes from
    // the last record to the first, and through each record's languages in
    // the INI's order).
    std::stable_sort(r.changes.begin(), r.changes.end(),
                     [](const ElementChange& a, const ElementChange& b) { return a.at < b.at; });
    if (r.changes.size() > max_changes_listed) {
        r.changes_not_listed += static_cast<std::int64_t>(r.changes.size() - max_changes_listed);
        r.changes.resize(max_changes_listed);
    }
    for (const ElementChange& c : r.changes) {
        char at[32];
        std::snprintf(at, sizeof at, "%08" PRIX64, hex(c.at));
        out(run.nm2 + ": " + c.tag + " " + run.tar_lang[2 * c.k] + " at " + at + ": " + std::to_string(c.before) +
            " -> " + std::to_string(c.after) + " bytes\n");
    }
    if (r.changes_not_listed > 0)
        out(run.nm2 + ": and " + std::to_string(r.changes_not_listed) + " more elements\n");
    const std::string how = std::string(direction_taken()) + (decided_by_content ? ", decided by the content" : "");
    if (r.elements_converted == 0) {
        out(run.nm2 + ": nothing would change (" + how + ")\n");
        return status_ok;
    }
    out(run.nm2 + ": " + std::to_string(r.elements_converted) +
        (r.elements_converted == 1 ? " element would change (" : " elements would change (") + how + ")\n");
    return status_cannot_start;
}

int copy_input() {
    const platform::Dir out_dir = platform::open_directory_of(run.output);
    const std::string leaf = platform::name_in_directory(run.output);
    if (!out_dir.valid()) {
        say("Unable to write %s: %s; nothing was written\n", run.output.c_str(),
            platform::error_text(platform::last_error()).c_str());
        return status_cannot_start;
    }
    platform::FileInfo in, at;
    const bool exists = platform::info_of_target_in(out_dir, leaf, at);
    if (!platform::info(run.f2_held, in) || (exists && at.same_file(in))) {
        say("quelmix: %s is %s itself; nothing was written (convert it in place without -o)\n", run.output.c_str(),
            run.nm2.c_str());
        return status_cannot_start;
    }
    Temporary tmp(out_dir, leaf);
    if (!tmp.file().valid()) {
        say("Unable to write %s: %s; nothing was written\n", run.output.c_str(),
            platform::error_text(platform::last_error()).c_str());
        return status_cannot_start;
    }
    const bool ok = convert_into(run.f2_held, tmp.file()) && platform::stop_signal() == 0 &&
                    platform::set_mode(tmp.file(), (exists ? at.mode : in.mode) & 0777) &&
                    platform::sync(tmp.file());
    if (int sig = platform::stop_signal(); sig != 0) return stopped(sig);
    // An input that changed while it was read gives no output: the copy may
    // hold parts of two versions.
    platform::FileInfo after;
    if (ok && (!platform::info(run.f2_held, after) || after.size != in.size || after.modified_ns != in.modified_ns)) {
        say("quelmix: another program changed %s while it was read; %s was not written\n", run.nm2.c_str(),
            run.output.c_str());
        return status_failed;
    }
    if (!ok || !tmp.replace(leaf)) {
        const int why = run.io_error != 0 ? run.io_error : platform::last_error();
        say("quelmix: %s was not written (%s) and is as it was\n", run.output.c_str(),
            platform::error_text(why != 0 ? why : EIO).c_str());
        return status_failed;
    }
    run.report.length_after = platform::length(tmp.file());
    return status_ok;
}

// Copies from to to, in order, through a buffer of its own (a stream cannot
// be read at an offset): the bytes copied, -1 when a read or write failed
// or a stop signal came.
std::int64_t copy_stream(const platform::File& from, const platform::File& to) {
    Bytes buf(std::size_t{1} << 20);
    std::int64_t total = 0;
    for (;;) {
        if (platform::stop_signal() != 0) return -1;
        const std::int64_t n = platform::read(from, buf);
        if (n < 0) return -1;
        if (n == 0) return total;
        if (!platform::write(to, std::span<const std::byte>(buf).first(static_cast<std::size_t>(n)))) return -1;
        total += n;
    }
}

}  // namespace

int stream_run() {
    // Spooled, as the pass reads its input more than once: in unnamed files,
    // which nothing can leave behind, however the run ends.
    const std::string folder = platform::scratch_folder();
    run.dir2 = platform::open_directory(folder);  // the pass's own scratch files go there too
    platform::File spool = run.dir2.valid() ? platform::open_scratch_in(run.dir2) : platform::File();
    platform::File converted = run.dir2.valid() ? platform::open_scratch_in(run.dir2) : platform::File();
    if (!spool.valid() || !converted.valid()) {
        say("quelmix: no scratch file in %s (%s); nothing was converted\n", folder.c_str(),
            platform::error_text(platform::last_error()).c_str());
        return status_failed;
    }
    const platform::File in = platform::standard_input();
    const std::int64_t length = in.valid() ? copy_stream(in, spool) : -1;
    if (int sig = platform::stop_signal(); sig != 0) return stopped(sig);
    if (length < 0) {
        say("quelmix: standard input could not be read into %s (%s); nothing was converted\n", folder.c_str(),
            platform::error_text(platform::last_error()).c_str());
        return status_failed;
    }
    run.report.length_before = length;
    if (!settings_problem().empty()) return status_cannot_start;  // said at start-up; nothing is written
    if (run.mode == RunMode::check) {
        run.f2_held = std::move(spool);
        const int status = check_input(run.dest_code == 0);
        if (status < 128) closing_lines(status);
        return status;
    }
    const platform::File out = platform::standard_output();
    bool ok = convert_into(spool, converted) && platform::seek(converted, 0) == 0;
    if (int sig = platform::stop_signal(); sig != 0) return stopped(sig);
    if (ok) {
        run.report.length_after = platform::length(converted);
        ok = out.valid() && copy_stream(converted, out) == run.report.length_after;
    }
    if (int sig = platform::stop_signal(); sig != 0) return stopped(sig);
    if (!ok) {
        const int why = run.io_error != 0 ? run.io_error : platform::last_error();
        say("quelmix: standard input was not converted to standard output (%s)\n",
            platform::error_text(why != 0 ? why : EIO).c_str());
        return status_failed;
    }
    tell_what_the_conversion_found();
    closing_lines(status_ok);
    return status_ok;
}

int read_only_run() {
    run.dir2 = platform::open_directory_of(run.nm2);
    run.leaf2 = platform::name_in_directory(run.nm2);
    if (run.dir2.valid()) run.f2_held = platform::open_input(run.dir2, run.leaf2);
    const bool check = run.mode == RunMode::check;
    if (!run.f2_held.valid()) {
        const int status = unable_to_open();
        return check ? status_failed : status;
    }
    run.report.length_before = platform::length(run.f2_held);
    if (earlier_run_interrupted()) return check ? status_failed : status_cannot_start;
    // No marker pair: said at start-up; nothing is read or written.
    if (!settings_problem().empty()) return check ? status_failed : status_cannot_start;
    const bool decided_by_content = run.dest_code == 0;
    const int status = check ? check_input(decided_by_content) : copy_input();
    if (status < 128) {
        if (!check && status == status_ok) tell_what_the_conversion_found();
        closing_lines(status);
    }
    return status;
}

}  // namespace quelmix
