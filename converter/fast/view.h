// The virtual file: the original bytes with every pending edit applied, as the
// walk's searches must see them, without a byte of the input written. Holds
// the edit list, the content store and the content cache, and turns the
// conversion of one element into edits.
//
// Invariant: every byte of the view is either an original byte outside all
// edits (read from the source at its current offset minus the shift of the
// edits below it) or a byte of one edit's content; an edit's content is the
// original bytes it covers converted once (rebuilt on demand), or stored.
// When encoding, every content is rebuilt: an element that covers other
// edits encodes bytes that are encoded already, which stay as they are.
#pragma once

#include <array>
#include <span>

#include "fast/contents.h"
#include "fast/edits.h"
#include "fast/source.h"

namespace quelmix {

class View {
public:
    View(Source& source, const FastLimits& limits);

    Offset length() const { return source_.length() + edits_.total_delta(); }
    // The bytes from p on, up to the end of the piece (original stretch or
    // edit content) that holds p; empty at or past the end, or on a failure.
    // Valid until the next call on the view.
    ByteSpan at(Offset p);
    // Exactly out.size() bytes from p.
    bool read(Offset p, std::span<std::byte> out);
    bool failed() const { return failed_ || edits_.failed() || source_.failed(); }

    // The l1 bytes at pp1 now read as `converted`: a new edit, or one that
    // replaces the edits it covers (then the bytes of those edits around the
    // element are kept as they are; decoding stores the new content).
    // markup: the references that the conversion decoded into markup, which
    // the run counts once the content is stored (the final write counts
    // those of the contents it converts itself).
    bool change(Offset pp1, std::int64_t l1, std::span<const std::byte> converted, std::int64_t markup = 0);
    // The same for an element clear of every edit whose converted length l2
    // is known without converting it: the original bytes [orig_off, orig_off
    // + l1) become a new edit just below the edit at q (the lowest edit that
    // ends after them), rebuilt when it is read.
    bool change_clear(const EditList::Pos& q, Offset orig_off, std::int64_t l1, std::int64_t l2);
    // The same for an element below every edit.
    bool change_low(Offset orig_off, std::int64_t l1, std::int64_t l2);

    // Gives back the memory that only the walk's reads use (the cache of
    // contents, the pieces of long ones); what is read later is made again.
    void release_reads() {
        cache_.release();
        streams_ = {};
        piece_ = Piece{};
        Bytes().swap(original_);
        Bytes().swap(scratch_);
    }

    EditList& edits() { return edits_; }
    Source& source() { return source_; }
    // The content of e, cur_len bytes, written to out.
    bool content(const Edit& e, std::span<std::byte> out);

private:
    const Bytes* content_of(const Edit& e);
    bool compact_store();

    Source& source_;
    EditList edits_;
    ContentStore store_;
    ContentCache cache_;
    std::uint64_t next_id_ = 1;
    std::int64_t compact_floor_;
    Bytes original_;  // one edit's original bytes, while its content is rebuilt
    Bytes scratch_;   // the content of an edit that replaces others
    bool failed_ = false;

    // A long content rebuilt from the original is handed out in pieces of
    // about 1 MiB, converted front to back, never whole: two pieces are kept,
    // so that a search that reads ahead into the next piece finds the one it
    // came from again.
    static constexpr std::int64_t stream_piece = std::int64_t{1} << 20;
    struct Stream {
        std::uint64_t id = 0;   // the edit whose content it holds a piece of; 0 for none
        Offset lo = 0, hi = 0;  // the piece: content offsets
        Offset orig = 0;        // what of the edit's original bytes the pieces up to hi take
        Bytes bytes;
    };
    std::array<Stream, 2> streams_;
    std::size_t last_stream_ = 0;  // the piece handed out last
    // The content of e from its offset k on, up to the end of its piece.
    ByteSpan stream_at(const Edit& e, Offset k);

    // The last piece handed out, while the edits have not changed: answers
    // the next call on the same piece without a search, and a call just past
    // its end from its neighbour.
    struct Piece {
        Offset start = 0, end = -1;  // current offsets
        std::int64_t shift = 0;      // of an original stretch: current minus original offset
        bool is_edit = false;
        Edit edit;                   // of an edit's content: the edit
        EditList::Pos pos;           // the edit itself, or the one just above the stretch
    } piece_;
    // Sets piece_ to the piece at p: the edit at q, or the stretch below it.
    bool set_piece(Offset p, const EditList::Pos& q);
};

// Converts `in` once in the run's direction into out, which must hold 6 bytes
// per input byte when encoding and 1 when decoding; returns the length.
// markup, where given, adds the references decoded into "<", ">" or "&".
std::size_t convert_once(std::span<const std::byte> in, std::byte* out, std::int64_t* markup = nullptr);
// How many of the bytes of a piece of content, which more content follows,
// convert on their own as they do within the whole: decoding stops before an
// "&" among the last five bytes, where a reference may begin that the piece
// cuts (a reference's other bytes are never an "&", so the conversion of the
// whole is at a fresh start there too).
std::size_t whole_part(std::span<const std::byte> piece);
// The next piece of e's original bytes, from `orig` bytes into them on (at
// most `max` bytes), cut by whole_part unless it ends them: in place in the
// original's cache where it lies in one block, else copied into `gather`.
// Empty when it cannot be read.
ByteSpan original_piece(Source& source, const Edit& e, Offset orig, std::size_t max, Bytes& gather);

}  // namespace quelmix
