// The fast pass's scratch file: opened lazily beside the input, so that a
// run that never spills never creates one.
#include "fast/scratch.h"

#include "support/micro.h"

namespace quelmix {

bool ScratchFile::open() {
    if (file_.valid()) return true;
    if (failed_) return false;
    file_ = platform::open_scratch_in(run.input_directory());
    if (!file_.valid()) {
        failed_ = true;
        micro::wrlog("Unable to make a scratch file beside %s: %s\n", micro::escape_name(run.nm2).c_str(),
                     platform::error_text(platform::last_error()).c_str());
        run.note_failure(platform::last_error());
        return false;
    }
    return true;
}

bool ScratchFile::write(Offset at, std::span<const std::byte> bytes) {
    if (!open()) return false;
    if (platform::write_at(file_, at, bytes)) return true;
    if (!failed_)
        micro::wrlog("Unable to write the scratch file beside %s: %s\n", micro::escape_name(run.nm2).c_str(),
                     platform::error_text(platform::last_error()).c_str());
    failed_ = true;
    run.note_failure(platform::last_error());
    return false;
}

bool ScratchFile::read(Offset at, std::span<std::byte> out) {
    if (!open()) return false;
    if (platform::read_at(file_, at, out) == static_cast<std::int64_t>(out.size())) return true;
    failed_ = true;
    run.note_failure(platform::last_error());
    return false;
}

}  // namespace quelmix
