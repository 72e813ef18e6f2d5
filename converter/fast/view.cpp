// Reads through the pending edits, and the three shapes of an element's
// change: clear of all edits (a new edit rebuilt from the original on
// demand), or covering parts of edits (one stored edit replaces them).
#include "fast/view.h"

#include <cstring>

#include "bytes/entity.h"

namespace quelmix {

std::size_t convert_once(std::span<const std::byte> in, std::byte* out, std::int64_t* markup) {
    return run.dest_code == 1 ? encode_bytes(in, out) : decode_bytes(in, out, {run.keep_ascii_references, markup});
}

std::size_t whole_part(std::span<const std::byte> piece) {
    if (run.dest_code == 1) return piece.size();
    const std::size_t tail = std::min<std::size_t>(piece.size(), 5);
    for (std::size_t i = piece.size() - tail; i < piece.size(); ++i)
        if (piece[i] == std::byte{'&'}) return i;
    return piece.size();
}

ByteSpan original_piece(Source& source, const Edit& e, Offset orig, std::size_t max, Bytes& gather) {
    const Offset at = e.orig_off + orig;
    const auto len = static_cast<std::size_t>(std::min<Offset>(e.orig_len - orig, static_cast<Offset>(max)));
    ByteSpan piece = source.at(at);
    if (piece.size() < len) {  // across blocks of the original
        gather.resize(len);
        if (!source.read(at, gather)) return {};
        piece = gather;
    }
    piece = piece.first(len);
    return orig + static_cast<Offset>(len) < e.orig_len ? piece.first(whole_part(piece)) : piece;
}

View::View(Source& source, const FastLimits& limits)
    : source_(source),
      edits_(limits.edits_per_block, limits.resident_edit_blocks),
      cache_(limits.content_cache_slots, limits.content_cache_bytes),
      compact_floor_(static_cast<std::int64_t>(limits.store_compact_floor)) {}

const Bytes* View::content_of(const Edit& e) {
    if (const Bytes* c = cache_.find(e.id)) return c;
    const auto len = static_cast<std::size_t>(e.cur_len);
    if (e.stored >= 0) {
        Bytes& c = cache_.fill(e.id, len);
        if (!store_.get(e.stored, c)) {
            failed_ = true;
            run.note_failure(EIO);
            return nullptr;
        }
        return &c;
    }
    original_.resize(static_cast<std::size_t>(e.orig_len));
    if (!source_.read(e.orig_off, original_)) return nullptr;
    Bytes& c = cache_.fill(e.id, static_cast<std::size_t>(e.orig_len) * (run.dest_code == 1 ? 6 : 1));
    const std::size_t n = convert_once(original_, c.data());
    c.resize(n);
    if (n != len) {  // the original changed under the run
        failed_ = true;
        run.note_failure(EIO);
        return nullptr;
    }
    return &c;
}

bool View::content(const Edit& e, std::span<std::byte> out) {
    const Bytes* c = content_of(e);
    if (c == nullptr || c->size() != out.size()) return false;
    std::memcpy(out.data(), c->data(), out.size());
    return true;
}

bool View::set_piece(Offset p, const EditList::Pos& q) {
    const Edit* e = edits_.get(q);
    if (!q.at_end() && e == nullptr) return false;
    if (e != nullptr && p >= e->orig_off + q.shift)
        piece_ = {e->orig_off + q.shift, e->orig_off + q.shift + e->cur_len, 0, true, *e, q};
    else  // an original stretch up to the edit (its start is of no use: reads below p locate again)
        piece_ = {p, e != nullptr ? e->orig_off + q.shift : length(), q.shift, false, Edit{}, q};
    return true;
}

ByteSpan View::at(Offset p) {
    if (p < 0 || p >= length() || failed()) return {};
    if (p < piece_.start || p >= piece_.end) {
        bool ok;
        if (p == piece_.end && piece_.end > piece_.start) {
            // Just past the last piece: its neighbour, without a search.
            ok = set_piece(p, piece_.is_edit ? edits_.next(piece_.pos) : piece_.pos);
        } else {
            ok = set_piece(p, edits_.locate(p));
        }
        if (!ok) return {};
    }
    if (!piece_.is_edit) {
        ByteSpan s = source_.at(p - piece_.shift);
        return s.first(std::min<std::size_t>(s.size(), static_cast<std::size_t>(piece_.end - p)));
    }
    const Edit& e = piece_.edit;
    if (e.stored < 0 && e.orig_len > stream_piece && cache_.find(e.id) == nullptr) return stream_at(e, p - piece_.start);
    const Bytes* c = content_of(e);
    if (c == nullptr) return {};
    return ByteSpan(*c).subspan(static_cast<std::size_t>(p - piece_.start));
}

ByteSpan View::stream_at(const Edit& e, Offset k) {
    for (std::size_t i = 0; i < streams_.size(); ++i) {
        Stream& s = streams_[i];
        if (s.id == e.id && k >= s.lo && k < s.hi) {
            last_stream_ = i;
            return ByteSpan(s.bytes).subspan(static_cast<std::size_t>(k - s.lo), static_cast<std::size_t>(s.hi - k));
        }
    }
    // Go on from the furthest piece of e below k, or from the start; into
    // the slot not handed out last.
    Offset lo = 0, orig = 0;
    for (const Stream& s : streams_)
        if (s.id == e.id && s.hi <= k && s.hi > lo) lo = s.hi, orig = s.orig;
    const std::size_t slot = 1 - last_stream_;
    Stream& s = streams_[slot];
    s.id = 0;
    const std::size_t factor = run.dest_code == 1 ? 6 : 1;
    for (;;) {
        const ByteSpan in = original_piece(source_, e, orig, static_cast<std::size_t>(stream_piece) / factor, original_);
        if (in.empty()) break;
        s.bytes.resize(in.size() * factor);
        const std::size_t n = convert_once(in, s.bytes.data());
        s.lo = lo;
        s.hi = lo + static_cast<Offset>(n);
        s.orig = orig + static_cast<Offset>(in.size());
        const bool last = s.orig == e.orig_len;
        if (s.hi > e.cur_len || (last && s.hi != e.cur_len)) break;  // the original changed under the run
        if (k < s.hi) {
            s.id = e.id;
            last_stream_ = slot;
            return ByteSpan(s.bytes).subspan(static_cast<std::size_t>(k - s.lo), static_cast<std::size_t>(s.hi - k));
        }
        if (last) break;
        lo = s.hi;
        orig = s.orig;
    }
    if (!source_.failed()) {
        failed_ = true;
        run.note_failure(EIO);
    }
    return {};
}

bool View::read(Offset p, std::span<std::byte> out) {
    return read_pieces([this](Offset q) { return at(q); }, p, out);
}

namespace {

// The references that e's original bytes, converted once, decode into
// markup ("<", ">", "&").
std::int64_t original_markup(Source& source, const Edit& e) {
    Bytes gather;
    std::int64_t n = 0;
    for (Offset orig = 0; orig < e.orig_len;) {
        const ByteSpan piece = original_piece(source, e, orig, std::size_t{1} << 20, gather);
        if (piece.empty()) break;  // (a failed read fails the walk where it reads these bytes)
        n += markup_references(piece, run.keep_ascii_references);
        orig += static_cast<Offset>(piece.size());
    }
    return n;
}

}  // namespace

bool View::change(Offset pp1, std::int64_t l1, std::span<const std::byte> converted, std::int64_t markup) {
    const Offset pp2 = pp1 + l1;
    const auto l2 = static_cast<std::int64_t>(converted.size());
    EditList::Pos q = edits_.locate(pp1);
    const Edit* first = edits_.get(q);
    if (!q.at_end() && first == nullptr) return false;
    piece_ = Piece{};

    if (first == nullptr || first->orig_off + q.shift >= pp2) {
        // Clear of every edit: the original bytes converted once.
        Edit e;
        e.orig_off = pp1 - q.shift;
        e.orig_len = l1;
        e.cur_len = l2;
        e.id = next_id_++;  // its content is rebuilt when it is read
        return edits_.replace(q, 0, e);
    }

    // Across edits: the covered ones, from q's up to the last that begins
    // before pp2. The new edit spans them all, and the element.
    const Offset first_start = first->orig_off + q.shift;
    const Offset orig_start = pp1 < first_start ? pp1 - q.shift : first->orig_off;
    const Offset new_start = std::min(pp1, first_start);
    std::size_t count = 0;
    Offset last_end = 0, orig_end = 0;
    for (EditList::Pos r = q; !r.at_end();) {
        const Edit* e = edits_.get(r);
        if (e == nullptr) return false;
        if (e->orig_off + r.shift >= pp2) break;
        ++count;
        last_end = e->orig_off + r.shift + e->cur_len;
        orig_end = e->orig_end();
        if (e->stored >= 0)
            store_.drop(e->cur_len);
        else if (run.dest_code != 1)
            markup += original_markup(source_, *e);  // its conversion goes into the stored content
        r = edits_.next(r);
    }
    if (pp2 > last_end) orig_end += pp2 - last_end;  // the element runs on past the last covered edit
    const Offset new_end = std::max(pp2, last_end);

    // Its content: the view's bytes before the element, the converted
    // element, the view's bytes after it.
    const auto before = static_cast<std::size_t>(pp1 - new_start);
    const auto after = static_cast<std::size_t>(new_end - pp2);
    if (run.dest_code == 1) {
        // Encoding replaces each byte on its own and leaves what it made as
        // it is: every edit's content is its original bytes encoded (the
        // covered ones' included), and so is this one's, which need not be
        // stored.
        Edit e;
        e.orig_off = orig_start;
        e.orig_len = orig_end - orig_start;
        e.cur_len = static_cast<std::int64_t>(before + converted.size() + after);
        e.id = next_id_++;
        return edits_.replace(q, count, e);
    }
    scratch_.resize(before + converted.size() + after);
    if (!read(new_start, std::span(scratch_).first(before)) ||
        !read(pp2, std::span(scratch_).subspan(before + converted.size(), after)))
        return false;
    std::memcpy(scratch_.data() + before, converted.data(), converted.size());

    Edit e;
    e.orig_off = orig_start;
    e.orig_len = orig_end - orig_start;
    e.cur_len = static_cast<std::int64_t>(scratch_.size());
    e.id = next_id_++;
    e.stored = store_.put(scratch_);
    if (e.stored < 0) return false;
    run.report.markup_decoded += markup;
    Bytes& c = cache_.fill(e.id, scratch_.size());
    std::memcpy(c.data(), scratch_.data(), scratch_.size());
    piece_ = Piece{};  // the reads above cached a piece that no longer is
    return edits_.replace(q, count, e) && (!store_.worth_compacting(compact_floor_) || compact_store());
}

bool View::change_clear(const EditList::Pos& q, Offset orig_off, std::int64_t l1, std::int64_t l2) {
    piece_ = Piece{};
    Edit e;
    e.orig_off = orig_off;
    e.orig_len = l1;
    e.cur_len = l2;
    e.id = next_id_++;
    return edits_.replace(q, 0, e);
}

bool View::change_low(Offset orig_off, std::int64_t l1, std::int64_t l2) {
    piece_.end = -1;  // (no piece is valid any more)
    Edit e;
    e.orig_off = orig_off;
    e.orig_len = l1;
    e.cur_len = l2;
    e.id = next_id_++;
    return edits_.push_low(e);
}

// Moves the stored contents still in use to a fresh store, in order, and
// lets the old one go with its garbage.
bool View::compact_store() {
    ContentStore fresh;
    Bytes content;
    bool ok = edits_.for_each_stored([&](Edit& e) {
        content.resize(static_cast<std::size_t>(e.cur_len));
        if (!store_.get(e.stored, content)) return false;
        e.stored = fresh.put(content);
        return e.stored >= 0;
    });
    if (!ok) {
        failed_ = true;
        run.note_failure(EIO);
        return false;
    }
    store_ = std::move(fresh);
    piece_ = Piece{};
    return true;
}

}  // namespace quelmix
