// The in-place tail shift: moves every byte from an offset to the end of the
// open file by a signed count, through the one 8192-byte window buf2, and then
// checks the file's new length. It is the only code that makes the input
// shorter.
//
// Order matters: a move towards the start goes front to back and a move
// towards the end goes back to front, and every chunk is read whole before
// any of it is written, so no write covers a byte not yet read.
#include <algorithm>
#include <cerrno>
#include <cinttypes>

#include "direct/direct.h"
#include "support/micro.h"

namespace quelmix {

namespace {

constexpr auto chunk = static_cast<Offset>(window_size);

// Reads the g bytes of one chunk at s and writes them at d. A chunk that
// cannot be read whole stops the move: writing part of it, or bytes from
// elsewhere, would misplace the tail.
bool move_chunk(const platform::File& fd, Offset s, Offset d, Offset g) {
    auto window = std::span(run.buf2.data(), static_cast<std::size_t>(g));
    if (platform::read(fd, window) != g) {
        micro::wrlog("move_tail: read failed: ms=%08" PRIX64 ", move stopped\n", hex(s));
        run.note_failure(platform::last_error());
        return false;
    }
    if (platform::seek(fd, d) != d || !platform::write(fd, window)) {
        micro::wrlog("move_tail: write failed: md=%08" PRIX64 ", move stopped\n", hex(d));
        run.note_failure(platform::last_error());
        return false;
    }
    return true;
}

void shrink(const platform::File& fd, Offset offset, Offset m, Offset tail) {
    Offset s = offset;
    Offset d = offset - m;
    for (Offset r = tail; r != 0;) {
        Offset g = std::min(r, chunk);
        platform::seek(fd, s);
        if (!move_chunk(fd, s, d, g)) return;  // the length stays: nothing more is cut
        r -= g;
        s += g;
        d += g;
    }
    if (!platform::set_length(fd, d)) {
        micro::wrlog("chsize failed; md=%08" PRIX64 "\n", hex(d));
        run.note_failure(platform::last_error());
    }
}

void grow(const platform::File& fd, Offset offset, Offset shift, Offset tail, Offset ll0) {
    Offset s = tail <= chunk - 1 ? offset : ll0 - chunk;
    Offset d = s + shift;
    for (Offset r = tail; r != 0;) {
        if (platform::seek(fd, s) != s) {
            micro::wrlog("seek failed: ms=%08" PRIX64 "\n", hex(s));
            run.note_failure(platform::last_error());
            return;
        }
        Offset g = std::min(r, chunk);
        if (!move_chunk(fd, s, d, g)) return;
        r -= g;
        Offset step = r > chunk - 1 ? chunk : r;
        s -= step;
        d -= step;
    }
}

}  // namespace

void move_tail(const platform::File& fd, Offset offset, Offset shift) {
    Offset ll0 = platform::length(fd);
    Offset tail = ll0 - offset;
    if (ll0 < 0 || tail < 0) {
        micro::wrlog("move_tail: no tail at %08" PRIX64 " (length %08" PRIX64 ")\n", hex(offset), hex(ll0));
        run.note_failure(platform::last_error());
        return;
    }
    if (shift < 0)
        shrink(fd, offset, -shift, tail);
    else if (shift > 0)
        grow(fd, offset, shift, tail, ll0);
    Offset ll1 = platform::length(fd);
    if (ll1 - ll0 != shift) {
        micro::wrlog("move_tail error! ll0=%08" PRIX64 " ll1=%08" PRIX64 " (%" PRId64 ") n=%" PRId64 "\n",
                     hex(ll0), hex(ll1), ll1 - ll0, shift);
        run.note_failure(EIO);
    }
}

}  // namespace quelmix
