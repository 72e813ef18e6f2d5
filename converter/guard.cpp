// The safety of a run. The order of the steps is the whole point:
// - the backup is complete and on disk (file and directory entry) before the
//   mark of the run exists, and the mark exists before the first byte of the
//   input changes; so wherever a run dies, the input is untouched, or the
//   backup holds the original and the mark says so;
// - the backup is a new file renamed over its name, so a link, a FIFO or
//   another file's hard link at that name is replaced, never written through;
// - the mark goes only after the converted input is on disk.
#include "guard.h"

#include <cerrno>

#include "converter.h"
#include "support/micro.h"

namespace quelmix {

namespace {

// Byte-for-byte equality of two open files.
bool same_bytes(const platform::File& a, const platform::File& b) {
    platform::Offset la = platform::length(a), lb = platform::length(b);
    if (la < 0 || la != lb) return false;
    Bytes x(std::size_t{1} << 20), y(std::size_t{1} << 20);
    for (platform::Offset pos = 0; pos < la;) {
        auto n = static_cast<std::size_t>(std::min<platform::Offset>(la - pos, static_cast<platform::Offset>(x.size())));
        if (platform::read_at(a, pos, {x.data(), n}) != static_cast<std::int64_t>(n) ||
            platform::read_at(b, pos, {y.data(), n}) != static_cast<std::int64_t>(n) ||
            !std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), y.begin()))
            return false;
        pos += static_cast<platform::Offset>(n);
    }
    return true;
}

}  // namespace

bool make_backup() {
    platform::FileInfo in, at_name;
    if (!platform::info(run.f2, in)) return false;
    if (platform::info_of_path(run.nm1, at_name) && at_name.device == in.device && at_name.inode == in.inode) {
        errno = EEXIST;  // the backup's name is the input itself: renaming over it would lose the input
        return false;
    }
    // A scratch name of our own; one left by a killed run is ours to remove
    // (another run on this input cannot be active: we hold its lock).
    const std::string tmp = run.nm1 + ".quelmix-tmp";
    platform::File f = platform::create_new(tmp, 0600);
    if (!f.valid() && platform::last_error() == EEXIST && platform::remove_file(tmp)) f = platform::create_new(tmp, 0600);
    if (!f.valid()) return false;
    bool ok = platform::set_mode(f, in.mode & 0777) &&  // never setuid or setgid, never wider
              platform::copy_file(run.f2, f, in.size, true) && platform::set_length(f, in.size) &&
              platform::sync(f) && platform::stop_signal() == 0 && platform::rename_file(tmp, run.nm1) &&
              platform::sync_directory_of(run.nm1);
    if (!ok) {
        int err = errno;
        platform::remove_file(tmp);
        errno = err;
        return false;
    }
    run.f1 = std::move(f);
    return true;
}

std::string mark_name() { return run.nm2 + ".quelmix-run"; }

bool mark_exists() {
    platform::FileInfo fi;
    return platform::info_of_path(mark_name(), fi);
}

bool mark_run() {
    platform::File m = platform::create_new(mark_name(), 0600);
    if (!m.valid()) return false;
    std::string text = std::to_string(platform::process_id()) + "\n";
    return platform::write(m, {reinterpret_cast<const std::byte*>(text.data()), text.size()}) && platform::sync(m) &&
           m.close() && platform::sync_directory_of(mark_name());
}

bool remove_mark() { return platform::remove_file(mark_name()) && platform::sync_directory_of(mark_name()); }

Earlier check_earlier_run() {
    run.f1 = platform::open_read(run.nm1);
    platform::FileInfo b;
    if (!run.f1.valid() || !platform::info(run.f1, b) || !b.regular) return Earlier::unknown;
    if (same_bytes(run.f2, run.f1)) return Earlier::untouched;

    // Convert a copy of the backup as this run would, silently, and compare.
    platform::File scratch = platform::open_scratch_beside(run.nm2);
    if (!scratch.valid() || !platform::copy_file(run.f1, scratch, b.size, false)) return Earlier::unknown;
    const std::int32_t dest_code = run.dest_code;
    const int io_error = run.io_error;
    const bool touched = run.input_touched;
    const RunReport report = run.report;  // the trial's records are not the run's
    std::swap(run.f2, scratch);
    micro::mute_log(true);
    convert_records_fast();
    micro::mute_log(false);
    std::swap(run.f2, scratch);
    bool converted = run.io_error == 0 && same_bytes(run.f2, scratch);
    run.dest_code = dest_code;
    run.io_error = io_error;
    run.input_touched = touched;
    run.report = report;
    return converted ? Earlier::finished : Earlier::unknown;
}

bool begin_editing() {
    run.input_touched = true;
    return true;
}

bool restore_input() {
    platform::Offset len = platform::length(run.f1);
    return len >= 0 && platform::copy_file(run.f1, run.f2, len, false) && platform::set_length(run.f2, len) &&
           platform::sync(run.f2);
}

}  // namespace quelmix
