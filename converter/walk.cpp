// The fast pass: the same walk over records and marker pairs as the direct
// pass, with the same results and the same log lines, in time linear in the
// size of the file plus the bytes converted, and in bounded memory.
//
// The walk never writes the input. It reads the original (the backup: a
// complete copy that nothing changes) through the view, where every element
// converted so far reads as converted; each element's change becomes an edit
// of the view; the memo keeps the searches from looking at the same bytes
// again. When every edit is decided, the converted file is written into the
// input once, front to back, from its first changed byte.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>

#include "converter.h"
#include "fastdir.h"
#include "guard.h"
#include "memo.h"
#include "output.h"
#include "report.h"
#include "support/micro.h"

namespace quelmix {

namespace {

// The record being converted has a stretch of the view to itself: from its
// offset up to the first edit made so far (or the next record, whichever comes
// first). Its bytes are held here and kept equal to the view's as the record's
// own elements change, so that the searches of a well-formed record look at
// one small buffer, not at the edits and the memo.
struct Window {
    Offset start = 0;
    Bytes buf;            // its bytes, and room behind them for the searches' reads ahead
    std::size_t len = 0;  // how many of buf's bytes it holds
    bool valid = false;
    Offset end() const { return start + static_cast<Offset>(len); }
    bool holds(Offset a, Offset b) const { return valid && a >= start && b <= end(); }
    std::span<std::byte> bytes() { return std::span(buf).first(len); }
    // Makes room for n bytes (and the slack behind them), keeping the first
    // `keep` bytes.
    void reserve(std::size_t n, std::size_t keep) {
        if (buf.size() >= n + slack) return;
        Bytes more(std::max(n + slack, 2 * buf.size()));
        if (keep > 0) std::memcpy(more.data(), buf.data(), keep);
        buf.swap(more);
    }
    // Gives its memory back; it holds nothing until opened again.
    void release() {
        Bytes().swap(buf);
        len = 0;
        valid = false;
    }
    static constexpr std::size_t slack = 64;
};

class Walk {
public:
    Walk(const platform::File& original, Offset length)
        : source_(original, length), view_(source_, run.fast_limits), dir_(source_, run.fast_limits) {}

    // Walks every record; false when the pass had to stop (logged).
    bool walk();
    // Writes the converted file into the input.
    bool write_input();
    // log_lines=summary: the names that several records carry, at the end.
    bool log_duplicate_names() { return dir_.log_duplicate_names(); }

    View& view() { return view_; }

private:
    bool open_window(Offset start, Offset limit);
    Offset find(Offset from, std::string_view pattern);
    bool convert_pair(const DirEntry& rec, const std::string& open, const std::string& close);
    bool within_limit(Offset len);
    bool make_room();

    Source source_;
    View view_;
    MarkerMemo memo_;
    Directory dir_;
    Window window_;
    std::string name_;
};

bool Walk::open_window(Offset start, Offset limit) {
    EditList::Pos q = view_.edits().locate(start);
    const Edit* e = view_.edits().get(q);
    if (!q.at_end() && e == nullptr) return false;
    const Offset first_edit = e != nullptr ? e->orig_off + q.shift : view_.length();
    const Offset end = std::max(start, std::min({first_edit, limit, start + static_cast<Offset>(window_size)}));
    window_.start = start;
    window_.len = static_cast<std::size_t>(end - start);
    window_.reserve(window_.len, 0);
    window_.valid = view_.read(start, window_.bytes());
    return window_.valid || !view_.failed();
}

// run_upto on the view: the start of the first occurrence at or after from.
Offset Walk::find(Offset from, std::string_view pattern) {
    if (window_.holds(from, from)) {
        const auto at = static_cast<std::size_t>(from - window_.start);
        const std::byte* hit = search_bytes_padded(window_.buf.data() + at, window_.len - at, pattern);
        if (hit != nullptr) return window_.start + (hit - window_.buf.data());
        // The starts left are those whose pattern runs past the window.
        from = std::max(from, window_.end() - static_cast<Offset>(pattern.size()) + 1);
    }
    return memo_.find(view_, from, pattern);
}

bool Walk::convert_pair(const DirEntry& rec, const std::string& open, const std::string& close) {
    const Offset a = find(rec.offset, open);
    if (view_.failed()) return false;
    if (a < 0) {
        log_not_found(open);
        return true;
    }
    const Offset pp1 = a + static_cast<Offset>(open.size());
    const Offset pp2 = find(pp1, close);
    if (view_.failed()) return false;
    if (pp2 < 0) {
        log_not_found(close);
        return true;
    }
    const std::int64_t l1 = pp2 - pp1;
    log_element(open, pp1, pp2, l1);

    const bool local = window_.holds(pp1, pp2);
    std::span<const std::byte> content;
    if (local) {
        content = window_.bytes().subspan(static_cast<std::size_t>(pp1 - window_.start),
                                                   static_cast<std::size_t>(l1));
    } else {
        if (!reserve_content(pp1, l1)) return false;
        content = std::span(run.buf3.data(), static_cast<std::size_t>(l1));
        if (!view_.read(pp1, std::span(run.buf3.data(), static_cast<std::size_t>(l1)))) {
            skip_unread(pp1, l1, -1);
            return false;
        }
    }
    const std::int64_t l2 = convert_span(pp1, content);
    if (l2 < 0) return false;  // out of memory: logged, and the run stops
    // A conversion changes the bytes exactly when it changes their count.
    note_element_result(l2 != l1);
    if (l2 == l1) return true;
    const auto converted = std::span(run.buf4.data(), static_cast<std::size_t>(l2));
    if (!view_.change(pp1, l1, converted)) return false;
    if (local) {
        // The window follows the view.
        const auto at = static_cast<std::size_t>(pp1 - window_.start);
        const std::size_t tail = window_.len - at - static_cast<std::size_t>(l1);
        window_.reserve(window_.len + static_cast<std::size_t>(std::max<std::int64_t>(l2 - l1, 0)), window_.len);
        std::byte* w = window_.buf.data();
        std::memmove(w + at + l2, w + at + l1, tail);
        std::memcpy(w + at, converted.data(), converted.size());
        window_.len = at + static_cast<std::size_t>(l2) + tail;
    } else if (window_.valid && pp1 < window_.end()) {
        window_.valid = false;  // the change reached into it
    }
    memo_.changed(view_, pp1, l1, converted);
    return !view_.failed();
}

bool Walk::walk() {
    if (!dir_.build()) {
        if (!stop_requested() && run.io_error == 0) run.note_failure(EIO);
        return false;
    }
    if (dir_.records() == 0) log_no_records();
    DirEntry rec;
    Offset next_entry = view_.length();  // where the entry after this one begins
    start_phase("converting records", static_cast<std::int64_t>(dir_.records()));
    std::int64_t done = 0;
    for (std::uint64_t i = dir_.size(); i-- > 0;) {
        if (!dir_.entry(i, rec) || (!rec.missing_end() && records_logged() && !dir_.name(rec, name_))) return false;
        const Offset here = rec.offset;
        if (rec.missing_end()) {
            next_entry = here;
            continue;
        }
        note_progress(++done, source_.length() - here);
        log_tag(name_);
        window_.valid = false;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::string& open = run.tar_lang[2 * k];
            const std::string& close = run.tar_lang[2 * k + 1];
            if (open.empty() || close.empty()) break;
            if (k == 0 && !open_window(here, next_entry)) return false;
            if (stop_requested() || !convert_pair(rec, open, close)) return false;
        }
        next_entry = here;
    }
    return true;
}

// Makes sure the file can grow to len bytes before a byte of it changes:
// within the size limit (within_limit, before the first edit), and the disk
// space reserved (make_room, once the run is sure to edit: the reservation
// changes the file's metadata).
bool Walk::within_limit(Offset len) {
    const Offset limit = platform::file_size_limit();
    if (limit >= 0 && len > limit) {
        micro::wrlog("%s would grow to %" PRId64 " bytes, beyond the file size limit of %" PRId64 "\n",
                     micro::escape_name(run.nm2).c_str(), len, limit);
        run.note_failure(EFBIG);
        return false;
    }
    return true;
}

bool Walk::make_room() {
    const Offset len = view_.length();
    const Edit* e = view_.edits().get(view_.edits().locate(0));
    if (e == nullptr) return true;
    auto reserve = [&](Offset from, Offset to) {
        if (platform::reserve(run.f2, from, to)) return true;
        if (platform::last_error() == platform::changed_elsewhere) return false;  // said at the end of the run
        micro::wrlog("Unable to reserve %" PRId64 " bytes for %s: %s\n", to - from, micro::escape_name(run.nm2).c_str(),
                     platform::error_text(platform::last_error()).c_str());
        run.note_failure(platform::last_error());
        return false;
    };
    // The bytes before the first edit stay where they are. Without a hole
    // from there on, the file is data from there to its new end, and only
    // growing needs space. In a sparse original the long holes stay holes,
    // so only the ranges that the final write fills with data are reserved;
    // even a file that shrinks may need space where its data moves into what
    // was a hole.
    const Source::Stretch st = source_.stretch(e->orig_off);
    if (!st.hole && st.end >= source_.length()) return len <= source_.length() || reserve(e->orig_off, len);
    return plan_output(view_, reserve);
}

bool Walk::write_input() {
    if (view_.edits().empty()) return true;  // nothing changed: the input is not written at all
    if (!within_limit(view_.length())) return false;
    if (!run.input_touched && !begin_editing()) return false;
    if (!make_room() || !start_writing()) return false;
    // The walk's buffers (a long element's content, read and converted) are
    // of no use to the write, which converts piece by piece.
    run.release_content_buffers();
    window_.release();
    InputSink sink;
    if (write_output(view_, sink)) return true;
    if (!stop_requested()) {
        // Another program's change is said at the end of the run, as such.
        if (platform::last_error() != platform::changed_elsewhere)
            micro::wrlog("Final write failed: %s\n", platform::error_text(platform::last_error()).c_str());
        run.note_failure(platform::last_error());
    }
    return false;
}

// The original that the pass reads: the backup, or (for a pass run on its
// own, as in tests) a private copy of the input in a scratch file.
platform::File snapshot_of_input(Offset& length) {
    length = platform::length(run.f2);
    platform::File copy = platform::open_scratch_in(run.input_directory());
    if (length < 0 || !copy.valid() || !platform::copy_file(run.f2, copy, length, platform::Holes::write)) {
        run.note_failure(platform::last_error());
        return platform::File();
    }
    return copy;
}

}  // namespace

Match compare_conversion(const platform::File& original, const platform::File& candidate) {
    try {
        const Offset length = platform::length(original);
        if (length < 0) {
            run.note_failure(platform::last_error());
            return Match::failed;
        }
        Walk pass(original, length);
        if (!pass.walk()) return Match::failed;
        CompareSink sink(candidate, pass.view().source());
        const bool same = write_output(pass.view(), sink);
        if (sink.differs()) return Match::different;
        return same ? Match::same : Match::failed;
    } catch (const std::bad_alloc&) {
        run.note_failure(ENOMEM);
        return Match::failed;
    }
}

void convert_records_fast() {
    // An allocation that fails (a huge element, say) stops the run like a
    // failed write.
    try {
        platform::File own;
        Offset length = run.f1.valid() ? platform::length(run.f1) : -1;
        if (!run.f1.valid()) own = snapshot_of_input(length);
        const platform::File& original = run.f1.valid() ? run.f1 : own;
        if (!original.valid() || length < 0) {
            run.note_failure(platform::last_error());
            log_stopped();
            return;
        }
        Walk pass(original, length);
        if (!pass.walk() || !pass.write_input())
            log_stopped();
        else if (run.log_summary_only)
            (void)pass.log_duplicate_names();  // a failure loses those lines, not the conversion
    } catch (const std::bad_alloc&) {
        micro::wrlog("Out of memory\n");
        run.note_failure(ENOMEM);
        log_stopped();
    }
}

}  // namespace quelmix
