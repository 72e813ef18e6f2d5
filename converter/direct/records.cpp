// The direct pass over the records: the tag directory, then every record
// from the last in the file to the first and, in each, every configured
// language element: found, converted, and written back in place with the
// rest of the file shifted.
//
// Working from the last record to the first keeps the directory's offsets
// exact: an edit changes the file only from the edited content onward, and
// every record still to be handled lies before it.
#include <algorithm>
#include <cinttypes>
#include <climits>

#include "bytes/content.h"
#include "direct/direct.h"
#include "safety/guard.h"
#include "state/report.h"
#include "support/micro.h"

namespace quelmix {

namespace {

// Finds, converts and writes back the element of one marker pair, searching
// from the record's offset. False when the file could not be written.
bool convert_pair(const TagRec& rec, std::size_t k) {
    const std::string& open = run.tar_lang[2 * k];
    const std::string& close = run.tar_lang[2 * k + 1];
    Offset pp1 = run_upto(run.f2, rec.offset, open);
    if (pp1 < 0) {
        log_not_found(2 * k);
        return true;
    }
    Offset end = run_upto(run.f2, pp1, close);
    if (end < 0) {
        log_not_found(2 * k + 1);
        return true;
    }
    Offset pp2 = end - static_cast<Offset>(close.size());
    std::int64_t l1 = pp2 - pp1;
    log_element(k, pp1, pp2, l1);
    std::int64_t l2 = convert_content(pp1, l1);
    if (l2 < 0) return false;  // logged; nothing unread is written, and the run stops
    // A conversion changes the bytes exactly when it changes their count. The
    // write-back happens also when nothing changed (the same bytes go back to
    // the same place).
    note_element_result(l2 != l1);

    if (!run.input_touched && !(begin_editing() && start_writing())) return false;
    int before = run.io_error;
    move_tail(run.f2, pp2, l2 - l1);
    if (run.io_error != before) return false;
    if (platform::seek(run.f2, pp1) != pp1 ||
        !platform::write(run.f2, {run.buf4.data(), static_cast<std::size_t>(l2)})) {
        micro::wrlog("write failed: pp1=%08" PRIX64 " l2=%" PRId64 "\n", hex(pp1), l2);
        run.note_failure(platform::last_error());
        return false;
    }
    return true;
}

}  // namespace

void convert_records_reference() {
    get_dir(run.f2, run.dir_f2);
    if (run.dir_f2.first == nullptr) log_no_records();
    const Offset length = platform::length(run.f2);
    start_phase("converting records", static_cast<std::int64_t>(run.dir_f2.store.size()));
    for (const TagRec* rec = run.dir_f2.last; rec != nullptr; rec = rec->prev) {
        note_progress(run.progress.done + 1, length - rec->offset);  // the walk goes from the end of the file
        log_tag(rec->name);
        for (std::size_t k = 0; k < 4; ++k) {
            if (run.tar_lang[2 * k].empty() || run.tar_lang[2 * k + 1].empty()) break;
            // A failed shift or write has left the file damaged from this
            // element on; editing further would only move damaged bytes.
            if (stop_requested() || !convert_pair(*rec, k)) {
                log_stopped();
                return;
            }
        }
    }
    if (run.log_summary_only) log_duplicate_names(run.dir_f2);
}

}  // namespace quelmix
