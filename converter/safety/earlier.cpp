// The check of what an earlier run left: given the mark of a run that died,
// whether the input is still its backup, is its backup converted, or is
// anything else (check_earlier_run). Nothing is written, nothing logged.
// What it trusts: a .BAK only where it is a regular file that is not the
// input, owned by the user, root or the input's owner (owners.h), opened
// without following links, of the size that the mark and the input's tag
// record for its run's backup, and held locked by no other run; the conversion's
// quiet comparison that the caller hands in.
#include "safety/earlier.h"

#include <cerrno>

#include "safety/mark.h"
#include "safety/owners.h"

namespace quelmix {

Earlier check_earlier_run(platform::File& backup, ConversionCheck converted) {
    // The backup is classified by what stands at its name, never through a
    // link: a regular file that is not the input.
    platform::FileInfo at;
    if (!platform::info_in(run.dir2, run.leaf1, at)) {
        if (platform::last_error() == ENOENT) return Earlier::no_backup;
        run.note_failure(platform::last_error());
        return Earlier::unchecked;
    }
    if (!owner_trusted(at)) return note_foreign(run.nm1, at.owner), Earlier::foreign;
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
    // The same of the size that the tag on the input names (the mark may be
    // anybody's text; the tag is written only by one who may write the file).
    if (run.tag_names_mark && opened.size != run.tagged_backup_size) return Earlier::not_a_backup;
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
    backup = std::move(b);
    return m == Match::different ? Earlier::interrupted : Earlier::finished;
}

}  // namespace quelmix
