// What a run puts back on the input: at its end, the set-id bits that its
// own writes cleared and the capabilities that its first write dropped
// (settle_input); and when it cannot finish, the original bytes from the
// backup, its length, mode and capabilities (restore_input). Before the
// first edit, whether it could (write_would_lose).
// What it trusts: the backup's open descriptor (run.f1), only while its size
// and time are as the run left them; a mode that another program set
// meanwhile, which stays as it was set.
#include "safety/restore.h"

#include "safety/backup.h"
#include "safety/watch.h"
#include "support/micro.h"

namespace quelmix {

namespace {

// The setuid and setgid bits that the run's own writes cleared, put back
// (the kernel clears them when the owner writes). A mode that another
// program set meanwhile stays as it set it, set-id bits included.
bool mode_as_found() {
    platform::FileInfo now;
    if (!platform::info(run.f2, now)) return false;
    const unsigned put_back = platform::set_ids_cleared(run.f2) & run.input_info.mode & ~now.mode;
    return put_back == 0 || platform::set_mode(run.f2, now.mode | put_back);
}

// The capabilities that the first write dropped, put back.
bool capabilities_as_found() { return !run.has_capabilities || platform::write_capabilities(run.f2, run.capabilities); }

}  // namespace

Loss write_would_lose() {
    const unsigned mode = run.input_info.mode;
    const std::uint32_t me = platform::user_id();
    // A write clears setuid, and setgid where the group may run the file;
    // only the owner (or root, whose writes keep them) may set them again.
    if (((mode & 04000) != 0 || ((mode & 02000) != 0 && (mode & 0010) != 0)) && me != 0 && me != run.input_info.owner)
        return Loss::set_ids;
    const int got = platform::read_capabilities(run.f2, run.capabilities);
    if (got < 0) return Loss::unknown;
    run.has_capabilities = got > 0;
    return run.has_capabilities && me != 0 ? Loss::capabilities : Loss::nothing;
}

bool settle_input() {
    if (run.input_touched && (!mode_as_found() || !capabilities_as_found() || !platform::sync(run.f2))) {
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
    if (!backup_unwritten()) {
        micro::wrlog("Unable to restore %s from %s: another program changed it\n", micro::escape_name(run.nm2).c_str(),
                     micro::escape_name(run.nm1).c_str());
        return false;
    }
    platform::Offset len = platform::length(run.f1);
    // Holes of the backup become holes again: a sparse file is restored in
    // the space it took.
    bool ok = len >= 0 && platform::copy_file(run.f1, run.f2, len, platform::Holes::punch, true) &&
              platform::set_length(run.f2, len) && mode_as_found() && capabilities_as_found() && platform::sync(run.f2);
    if (!ok)
        micro::wrlog("Unable to restore %s from %s: %s\n", micro::escape_name(run.nm2).c_str(),
                     micro::escape_name(run.nm1).c_str(), platform::error_text(platform::last_error()).c_str());
    return ok;
}

}  // namespace quelmix
