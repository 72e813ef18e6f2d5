// The fast pass: the same walk over records and marker pairs as the direct
// pass, with the same results and the same log lines, in time linear in the
// size of the file plus the bytes converted, and in bounded memory.
//
// The walk never writes the input. It reads the original (the backup: a
// complete copy that nothing changes; the input, unchanged, while the backup
// is still copied from it) through the view, where every element
// converted so far reads as converted; each element's change becomes an edit
// of the view. When every edit is decided, the converted file is written into
// the input once, front to back, from its first changed byte: the only time
// the elements' bytes are converted, unless a search must read them.
//
// Its searches are answered from the index of marker occurrences that the
// directory scan filled, without reading a byte, as long as the view is
// transparent to the markers: every occurrence in the view is then the image
// of one in the original and every occurrence in the original has an image,
// in the same order. It is so before the first edit, and it stays so when no
// marker holds a byte that the conversion makes or takes away:
//  - encoding replaces a byte of value 128 or more by "&", "#", three digits
//    and ";"; a marker of none of these bytes and no byte of 128 or more is
//    never made, cut or joined across a reference;
//  - decoding replaces the six bytes of a reference by one; a marker without
//    "&", "#", digits or ";" is never cut by it, and while no reference
//    decodes to a byte of a marker, none is made either (the bytes of a
//    marker that a decoding leaves are all original, and no two of them
//    close up, as a decoded reference leaves a byte between them).
// A reference that does (the first one of the walk, counted by the scan)
// ends the use of the index for the rest of the walk. Then, and wherever an
// occurrence lies inside an element already converted, the search reads the
// view's bytes through the memo, which keeps it from looking at the same
// bytes again. The length of an element found in the index, with no edit
// inside it, follows from the counts of the scan: its bytes are not read.
//
// A well-formed record is handled on its own: every edit made so far lies
// past the next record's offset, so the occurrences between its offset and
// the next record's, taken from the index at once, answer its searches, and
// its own edits are kept aside until its end, when they go below all others.
// A search that this does not answer goes the general way, the record's edits
// put in the view first.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <new>

#include "bytes/content.h"
#include "bytes/entity.h"
#include "fast/fast.h"
#include "fast/fastdir.h"
#include "fast/markindex.h"
#include "fast/memo.h"
#include "fast/output.h"
#include "safety/guard.h"
#include "state/report.h"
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

// A byte that a reference is made of.
bool reference_byte(std::uint8_t b) { return b == '&' || b == '#' || b == ';' || (b >= '0' && b <= '9'); }

// Whether decoding `in` decodes a reference to a byte marked in `unsafe`.
bool decodes_unsafe(std::span<const std::byte> in, const std::array<bool, 256>& unsafe) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(in.data());
    const std::uint8_t* end = p + in.size();
    while (end - p >= 6) {
        p = static_cast<const std::uint8_t*>(std::memchr(p, '&', static_cast<std::size_t>(end - p - 5)));
        if (p == nullptr) return false;
        if (reference_at(p)) {
            if (unsafe[referenced_byte(p)]) return true;
            p += 6;
        } else {
            ++p;
        }
    }
    return false;
}

// Whether a converted file of len bytes is within the file size limit
// (logged where it is not).
bool within_limit_of(Offset len);

class Walk {
public:
    // behind: the copy still making the original (the backup) from the
    // input, or null. The scan reads the input meanwhile (not the copy: it
    // need not wait for it), and the copy is checked once the scan is done.
    Walk(const platform::File& original, Offset length, const platform::CopyBehind* behind = nullptr)
        : source_(original, length, behind, [this] { return backup_checked(); }, &run.f2),
          view_(source_, run.fast_limits),
          dir_(source_, run.fast_limits),
          index_(run.fast_limits),
          behind_copy_(behind != nullptr) {}
    // A walk that ends by an exception (out of memory) while its lines are
    // held lets them go as they are, and the log's hold with them (its bound
    // calls this walk): the run's end checks the copy.
    ~Walk() {
        if (deferred_) {
            micro::hold_log(false);
            micro::release_held_log();
        }
        if (muted_) micro::mute_log(was_muted_);
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    // Walks every record; false when the pass had to stop (logged).
    bool walk();
    // Writes the converted file into the input.
    bool write_input();
    // Writes the converted file into sink, once the walk has decided it.
    bool write_into(Sink& sink);
    // log_lines=summary: the names that several records carry, at the end.
    bool log_duplicate_names() { return dir_.log_duplicate_names(); }

    View& view() { return view_; }
    // The copy of the backup that the scan ran beside failed, was stopped,
    // or found the input changed: the run ends as by that (run.backup_refused).
    bool copy_refused() const { return copy_refused_; }

private:
    // Where a search found its marker: its offset in the view, and where it
    // was found in the index its original offset and the counts before it.
    struct Spot {
        Offset cur = -1;   // -1: none
        Offset orig = -1;  // -1: found through the bytes
        ByteCounts before;
        EditList::Pos above;  // the lowest edit that ends after it
    };
    void set_markers();
    bool transparent();
    bool open_window(Offset start, Offset limit);
    Offset find(Offset from, std::string_view pattern);
    bool locate(Offset from, Offset from_orig, int marker, std::string_view pattern, Spot& out);
    bool convert_pair(const DirEntry& rec, std::size_t k);
    int convert_local(const DirEntry& rec, std::size_t k);
    bool flush_local();
    bool within_limit(Offset len);
    bool make_room();
    bool backup_checked();
    bool walk_records();
    bool scan_read();
    bool settle_copy();

    Source source_;
    View view_;
    MarkerMemo memo_;
    Directory dir_;
    MarkerIndex index_;
    Window window_;
    std::string name_;
    std::vector<std::string> markers_;  // the distinct markers of the pairs in use
    std::array<int, 8> marker_of_{};    // each tar_lang slot's place in markers_
    bool plain_encode_ = false;         // no marker holds a byte that encoding makes or takes away
    bool plain_decode_ = false;         // no marker holds a byte of a reference
    // The scan's counts give a decoded length: not where references to bytes
    // below 128 are kept, as the scan counts every reference.
    bool counted_decode_ = false;
    Counting counting_;
    bool unsafe_decoded_ = false;       // an edit decoded a reference to a byte of a marker

    // The record handled on its own (see the top of the file).
    struct LocalEdit {
        Offset orig_off;
        std::int64_t l1, l2;
        Offset orig_end() const { return orig_off + l1; }
    };
    bool local_ = false;
    std::vector<MarkerIndex::Event> events_;  // the occurrences from its offset to the next record's
    std::vector<LocalEdit> pending_;          // its edits not yet in the view, lowest first

    bool behind_copy_ = false;  // the backup is still copied while the scan reads the input
    bool copy_refused_ = false;
    // The copy still ran when the scan was done: the walk goes on beside it
    // from the input, its lines held, until the copy is checked.
    bool deferred_ = false;
    bool muted_ = false, was_muted_ = false;  // the log muted for the rest of a walk whose copy was refused
    RunReport report_at_scan_;  // what the run had done then: a refused copy leaves it so
    int error_at_scan_ = 0;
    static constexpr std::size_t held_log_bound = std::size_t{64} << 10;
};

void Walk::set_markers() {
    plain_encode_ = plain_decode_ = true;
    marker_of_.fill(-1);
    for (std::size_t i = 0; i < run.tar_lang.size(); i += 2) {
        if (run.tar_lang[i].empty() || run.tar_lang[i + 1].empty()) break;
        for (std::size_t j = i; j < i + 2; ++j) {
            const std::string& m = run.tar_lang[j];
            auto at = std::find(markers_.begin(), markers_.end(), m);
            marker_of_[j] = static_cast<int>(at - markers_.begin());
            if (at == markers_.end()) markers_.push_back(m);
            for (char c : m) {
                const auto b = static_cast<std::uint8_t>(c);
                if (reference_byte(b)) plain_encode_ = plain_decode_ = false;
                if (b >= 128) plain_encode_ = false;
                // (A kept reference decodes to no byte below 128.)
                if (!run.keep_ascii_references || b >= 128) counting_.unsafe[b] = true;
            }
        }
    }
    counted_decode_ = plain_decode_ && !run.keep_ascii_references;
    counting_.high = run.dest_code == 0 || run.dest_code == 1;
    counting_.refs = run.dest_code != 1;
}

// Whether the view is transparent to the markers (see the top of the file).
bool Walk::transparent() {
    if (view_.edits().empty()) return true;
    return run.dest_code == 1 ? plain_encode_ : plain_decode_ && !unsafe_decoded_;
}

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

// The first occurrence of the marker at or after from in the view: from the
// index where the view is transparent and the occurrence lies outside every
// edit (from_orig is from's original offset, -1 when it is not known), else
// through the bytes. False when the index or the view cannot be read.
bool Walk::locate(Offset from, Offset from_orig, int marker, std::string_view pattern, Spot& out) {
    out = Spot{};
    if (from_orig >= 0 && marker >= 0 && transparent()) {
        MarkerIndex::Hit h;
        if (!index_.next(static_cast<unsigned>(marker), from_orig, h)) return false;
        if (h.pos < 0) return true;
        EditList& edits = view_.edits();
        const EditList::Pos q = edits.locate_original(h.pos);
        const Edit* e = edits.get(q);
        if (edits.failed()) return false;
        if (e == nullptr || e->orig_off > h.pos) {  // clear of every edit, q's and those below it
            out = Spot{h.pos + q.shift, h.pos, h.before, q};
            return true;
        }
    }
    out.cur = find(from, pattern);
    return !view_.failed();
}

// Pair k of a record handled on its own: 1 when done, 0 when the search must
// go the general way (the record's edits are then in the view), -1 on a
// failure.
int Walk::convert_local(const DirEntry& rec, std::size_t k) {
    auto first = [&](int marker, Offset from) -> const MarkerIndex::Event* {
        for (const MarkerIndex::Event& e : events_)
            if (e.pos >= from && static_cast<int>(e.marker) == marker) return &e;
        return nullptr;
    };
    // The shift of the record's edits below x; `inside` when x lies inside one.
    constexpr std::int64_t inside = INT64_MIN;
    auto shift = [&](Offset x) -> std::int64_t {
        std::int64_t s = 0;
        for (const LocalEdit& e : pending_) {
            if (e.orig_end() <= x) {
                s += e.l2 - e.l1;
            } else {
                if (e.orig_off <= x) return inside;
                break;
            }
        }
        return s;
    };
    const std::string& open = run.tar_lang[2 * k];
    const auto len = static_cast<Offset>(open.size());
    const MarkerIndex::Event* a = first(marker_of_[2 * k], rec.offset);
    const MarkerIndex::Event* b = a != nullptr ? first(marker_of_[2 * k + 1], a->pos + len) : nullptr;
    const std::int64_t sa = a != nullptr ? shift(a->pos) : inside;
    // The content clear of the record's edits: the same shift at its end,
    // and no edit from its start on below its end.
    bool clear = b != nullptr && sa != inside && shift(b->pos) == sa;
    for (const LocalEdit& e : pending_)
        if (clear && e.orig_end() > a->pos && e.orig_off < b->pos) clear = false;
    if (!clear) {
        local_ = false;
        return flush_local() ? 0 : -1;
    }
    const Offset pp1 = a->pos + len + sa, pp2 = b->pos + sa;
    const std::int64_t l1 = pp2 - pp1;
    log_element(k, pp1, pp2, l1);
    const std::int64_t l2 =
        run.dest_code == 1 ? l1 + 5 * (b->before.high - a->before.high) : l1 - 5 * (b->before.refs - a->before.refs);
    note_element(name_, k, pp1, l1, l2);
    if (l2 == l1) return 1;
    auto at = std::find_if(pending_.begin(), pending_.end(), [&](const LocalEdit& e) { return e.orig_off > a->pos; });
    pending_.insert(at, LocalEdit{a->pos + len, l1, l2});
    if (run.dest_code != 1 && b->before.unsafe != a->before.unsafe) {
        // The view is no longer transparent: the rest goes through the bytes.
        unsafe_decoded_ = true;
        local_ = false;
        if (!flush_local()) return -1;
    }
    return 1;
}

// The record's edits into the view, below all others, the highest first
// (each then lies at its original offset), and into the memo's stretches.
bool Walk::flush_local() {
    for (auto e = pending_.rbegin(); e != pending_.rend(); ++e) {
        if (!view_.change_low(e->orig_off, e->l1, e->l2)) return false;
        memo_.changed(view_, e->orig_off, e->l1, e->l2);
    }
    pending_.clear();
    return !view_.failed();
}

bool Walk::convert_pair(const DirEntry& rec, std::size_t k) {
    if (local_) {
        const int r = convert_local(rec, k);
        if (r != 0) return r > 0;
    }
    const std::string& open = run.tar_lang[2 * k];
    const std::string& close = run.tar_lang[2 * k + 1];
    Spot a, b;
    if (!locate(rec.offset, rec.offset, marker_of_[2 * k], open, a)) return false;
    if (a.cur < 0) {
        log_not_found(2 * k);
        return true;
    }
    const auto len = static_cast<Offset>(open.size());
    const Offset pp1 = a.cur + len;
    if (!locate(pp1, a.orig >= 0 ? a.orig + len : -1, marker_of_[2 * k + 1], close, b)) return false;
    if (b.cur < 0) {
        log_not_found(2 * k + 1);
        return true;
    }
    const Offset pp2 = b.cur;
    const std::int64_t l1 = pp2 - pp1;
    log_element(k, pp1, pp2, l1);

    // Both markers from the index and no edit between them: the content is
    // the original's, and where the counts give its converted length it is
    // not read.
    const bool counted = run.dest_code == 1 ? plain_encode_ : counted_decode_;
    // (With the same edit the lowest to end after both, and starting after
    // the closing marker, no edit ends or starts between them.)
    if (a.orig >= 0 && b.orig >= 0 && run.dest_code != 0 && counted && a.above.block == b.above.block &&
        a.above.index == b.above.index) {
        const std::int64_t l2 = run.dest_code == 1 ? l1 + 5 * (b.before.high - a.before.high)
                                                  : l1 - 5 * (b.before.refs - a.before.refs);
        note_element(name_, k, pp1, l1, l2);
        if (l2 == l1) return true;
        if (run.dest_code != 1 && b.before.unsafe != a.before.unsafe) unsafe_decoded_ = true;
        if (!view_.change_clear(b.above, a.orig + len, l1, l2)) return false;
        if (window_.valid && pp1 < window_.end()) window_.valid = false;
        memo_.changed(view_, pp1, l1, l2);
        return !view_.failed();
    }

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
    std::int64_t markup = 0;
    const std::int64_t l2 = convert_span(pp1, content, &markup);
    if (l2 < 0) return false;  // out of memory: logged, and the run stops
    // A conversion changes the bytes exactly when it changes their count.
    note_element(name_, k, pp1, l1, l2);
    if (l2 == l1) return true;
    if (run.dest_code != 1 && !unsafe_decoded_ && decodes_unsafe(content, counting_.unsafe)) unsafe_decoded_ = true;
    const auto converted = std::span(run.buf4.data(), static_cast<std::size_t>(l2));
    if (!view_.change(pp1, l1, converted, markup)) return false;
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
    const bool walked = walk_records();
    const bool settled = settle_copy();  // (waits for the copy where it still runs)
    if (muted_) {
        micro::mute_log(was_muted_);
        muted_ = false;
        run.report = report_at_scan_;
        run.io_error = error_at_scan_;
    }
    return walked && settled;
}

bool Walk::walk_records() {
    set_markers();
    bool listed;
    {
        MarkerScan scan(source_, run.fast_limits, markers_, counting_, index_);
        listed = dir_.build(scan, [this] { return scan_read(); }) && index_.finish();
    }
    if (copy_refused_) return false;
    if (!listed) {
        if (!stop_requested() && run.io_error == 0) run.note_failure(EIO);
        return false;
    }
    if (dir_.records() == 0) log_no_records();
    DirEntry rec;
    Offset next_entry = view_.length();  // where the entry after this one begins
    start_phase("converting records", static_cast<std::int64_t>(dir_.records()));
    std::int64_t done = 0;
    for (std::uint64_t i = dir_.size(); i-- > 0;) {
        // A copy that has ended is checked at once, its lines let go.
        if (deferred_ && (i & 1023) == 0 && !run.pending_backup.copy.behind() && !settle_copy()) return false;
        if (copy_refused_) return false;
        if (!dir_.entry(i, rec) || (!rec.missing_end() && records_logged() && !dir_.name(rec, name_))) return false;
        const Offset here = rec.offset;
        if (rec.missing_end()) {
            next_entry = here;
            continue;
        }
        note_progress(++done, source_.length() - here);
        log_tag(name_);
        window_.valid = false;
        local_ = transparent() && run.dest_code != 0 && (run.dest_code == 1 ? plain_encode_ : counted_decode_);
        // A record of more occurrences than the bound (elements repeated, or
        // the "<TEXT>" of the records after it lost) goes the general way.
        if (local_) {
            bool all = false;
            if (!index_.between(here, next_entry, run.fast_limits.record_events, events_, all)) return false;
            local_ = all;
        }
        for (std::size_t k = 0; k < 4; ++k) {
            if (run.tar_lang[2 * k].empty() || run.tar_lang[2 * k + 1].empty()) break;
            // The window serves the searches through the bytes.
            if (k == 0 && !local_ && !transparent() && !open_window(here, next_entry)) return false;
            if (stop_requested() || !convert_pair(rec, k)) return false;
        }
        if (!flush_local()) return false;
        next_entry = here;
    }
    return true;
}

// The backup is copied from the input while the scan reads the input. Once
// the scan has read all it reads, the copy is checked (backup_checked) where
// it is complete, or else later (settle_copy: as soon as the walk sees it
// ended, when the held lines reach their bound, or at the walk's end) while
// the walk goes on beside it. Nothing the walk does meanwhile lasts: it
// reads the input (which the check finds unchanged, or the run ends),
// decides edits in memory, and its log lines are held, to be written once
// the check passes, or dropped with the run's counts where it fails. So the
// backup is complete and checked before anything the pass decides is kept,
// and its bytes are those the pass read; a copy that failed or was stopped,
// or an input that another program changed meanwhile, ends the run as it
// would have ended had the copy come first, with the same lines.
bool Walk::scan_read() {
    if (behind_copy_ && run.pending_backup.copy.behind()) {
        deferred_ = true;
        report_at_scan_ = run.report;
        error_at_scan_ = run.io_error;
        micro::hold_log_within(held_log_bound, [this] { (void)settle_copy(); });
        return true;
    }
    return backup_checked();
}

bool Walk::settle_copy() {
    if (!deferred_) return !copy_refused_;
    deferred_ = false;
    micro::hold_log(false);  // (what it holds stays held: the check's own lines come first)
    if (backup_checked()) {
        micro::release_held_log();
        return true;
    }
    micro::drop_held_log();
    // What the walk logs until it notices goes nowhere, and what it counted
    // is forgotten when it ends (walk).
    was_muted_ = micro::log_muted();
    micro::mute_log(true);
    muted_ = true;
    return false;
}

bool Walk::backup_checked() {
    if (behind_copy_) {
        behind_copy_ = false;
        source_.end_of_copy();
        if (const Backup b = backup_copied(); b != Backup::made) {
            run.backup_refused = static_cast<int>(b);
            copy_refused_ = true;
        }
    }
    return !copy_refused_;
}

// Makes sure the file can grow to len bytes before a byte of it changes:
// within the size limit (within_limit, before the first edit), and the disk
// space reserved (make_room, once the run is sure to edit: the reservation
// changes the file's metadata).
bool Walk::within_limit(Offset len) { return within_limit_of(len); }

bool within_limit_of(Offset len) {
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
    InputSink sink;
    return write_into(sink);
}

bool Walk::write_into(Sink& sink) {
    // The walk's buffers (a long element's content, read and converted) are
    // of no use to the write, which converts piece by piece.
    run.release_content_buffers();
    window_.release();
    index_.release();
    std::vector<MarkerIndex::Event>().swap(events_);
    view_.release_reads();
    platform::trim_heap();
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

namespace {

// The walk over original, then then(pass): false where either fails (run's
// io_error says why), memory running out included.
template <class Then>
bool after_walk(const platform::File& original, Then then) {
    try {
        const Offset length = platform::length(original);
        if (length < 0) {
            run.note_failure(platform::last_error());
            return false;
        }
        Walk pass(original, length);
        return pass.walk() && then(pass);
    } catch (const std::bad_alloc&) {
        micro::wrlog("Out of memory\n");
        run.note_failure(ENOMEM);
        return false;
    }
}

}  // namespace

bool convert_into(const platform::File& original, const platform::File& out) {
    return after_walk(original, [&](Walk& pass) {
        if (!within_limit_of(pass.view().length())) return false;
        InputSink sink(out, &original);
        if (!pass.write_into(sink)) return false;
        if (run.log_summary_only) (void)pass.log_duplicate_names();
        return true;
    });
}

bool check_conversion(const platform::File& original) {
    return after_walk(original, [](Walk& pass) {
        run.report.length_after = pass.view().length();
        return true;
    });
}

void convert_records_fast() {
    // An allocation that fails (a huge element, say) stops the run like a
    // failed write.
    try {
        platform::File own;
        // A backup still being copied has the input's length once it is made.
        const bool behind = run.f1.valid() && run.pending_backup.copying;
        Offset length = behind ? run.input_info.size : run.f1.valid() ? platform::length(run.f1) : -1;
        if (!run.f1.valid()) own = snapshot_of_input(length);
        const platform::File& original = run.f1.valid() ? run.f1 : own;
        if (!original.valid() || length < 0) {
            run.note_failure(platform::last_error());
            log_stopped();
            return;
        }
        Walk pass(original, length, behind ? &run.pending_backup.copy : nullptr);
        if (!pass.walk() || !pass.write_input()) {
            if (!pass.copy_refused()) log_stopped();  // (a copy refused says why at the run's end)
        }
        else if (run.log_summary_only)
            (void)pass.log_duplicate_names();  // a failure loses those lines, not the conversion
    } catch (const std::bad_alloc&) {
        micro::wrlog("Out of memory\n");
        run.note_failure(ENOMEM);
        log_stopped();
    }
}

}  // namespace quelmix
