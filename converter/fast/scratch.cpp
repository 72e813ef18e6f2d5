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

ScratchFile& ScratchFile::operator=(ScratchFile&& o) noexcept {
    if (this != &o) {
        (void)o.behind_.finish();       // (a failure stays with its writes, which come along)
        behind_ = std::move(o.behind_);  // and this file's own end first
        file_ = std::move(o.file_);
        failed_ = o.failed_;
    }
    return *this;
}

bool ScratchFile::write(Offset at, std::span<const std::byte> bytes) {
    if (!open()) return false;
    return behind_.write(file_, at, bytes) || write_failed();
}

bool ScratchFile::read(Offset at, std::span<std::byte> out) {
    if (!open()) return false;
    if (!behind_.finish()) return write_failed();
    if (platform::read_at(file_, at, out) == static_cast<std::int64_t>(out.size())) return true;
    failed_ = true;
    run.note_failure(platform::last_error());
    return false;
}

bool ScratchFile::write_failed() {
    if (!failed_)
        micro::wrlog("Unable to write the scratch file beside %s: %s\n", micro::escape_name(run.nm2).c_str(),
                     platform::error_text(platform::last_error()).c_str());
    failed_ = true;
    run.note_failure(platform::last_error());
    return false;
}

}  // namespace quelmix
