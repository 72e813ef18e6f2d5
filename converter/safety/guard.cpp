// The order of a run's safety steps around its first edit: the backup on
// disk under its name, then the mark and its tag, then a last look at the
// input; only then may the input change. The steps themselves are in their
// own files: backup.cpp, mark.cpp, watch.cpp, restore.cpp, earlier.cpp.
// What it trusts: what those steps report, nothing else.
#include "safety/guard.h"

#include "support/micro.h"

namespace quelmix {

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

}  // namespace quelmix
