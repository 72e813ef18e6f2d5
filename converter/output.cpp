// The forward pass that turns the original and the edits into the converted
// file. It reads the original only (the input may be written meanwhile), each
// byte once, in order.
#include "output.h"

#include <cinttypes>
#include <cstring>

#include "report.h"
#include "support/micro.h"

namespace quelmix {

bool Sink::write(Offset at, ByteSpan bytes) {
    std::span<std::byte> r = room(at, bytes.size());
    if (r.size() < bytes.size()) return false;
    std::memcpy(r.data(), bytes.data(), bytes.size());
    return commit(bytes.size());
}

bool Sink::zeros(Offset at, Offset n) {
    constexpr std::size_t piece = std::size_t{1} << 16;
    while (n > 0) {
        auto k = static_cast<std::size_t>(std::min<Offset>(n, static_cast<Offset>(piece)));
        std::span<std::byte> r = room(at, k);
        if (r.size() < k) return false;
        std::memset(r.data(), 0, k);
        if (!commit(k)) return false;
        at += static_cast<Offset>(k);
        n -= static_cast<Offset>(k);
    }
    return true;
}

namespace {

// Hands the original bytes [a, b) to the sink; its holes as zeros (in the
// pieces that plan_output reserves for).
bool pass_original(Source& source, Sink& sink, Offset out, Offset a, Offset b) {
    while (a < b) {
        if (const Source::Stretch st = source.stretch(a); st.hole) {
            const Offset hole = std::min(st.end, b);
            if (!sink.zeros(out, hole - a)) return false;
            out += hole - a;
            a = hole;
            continue;
        }
        ByteSpan s = source.at(a);
        if (s.empty()) return false;
        auto n = static_cast<std::size_t>(std::min<Offset>(static_cast<Offset>(s.size()), b - a));
        if (!sink.write(out, s.first(n))) return false;
        a += static_cast<Offset>(n);
        out += static_cast<Offset>(n);
    }
    return true;
}

// Hands the content of e to the sink: converted from the original straight
// into the sink's room (a long content piece by piece, so that memory stays
// bounded), or read from the store.
bool pass_content(View& view, Sink& sink, Offset out, const Edit& e, Bytes& gather) {
    if (e.stored >= 0) {
        std::span<std::byte> r = sink.room(out, static_cast<std::size_t>(e.cur_len));
        return r.size() == static_cast<std::size_t>(e.cur_len) && view.content(e, r) && sink.commit(r.size());
    }
    const std::size_t factor = run.dest_code == 1 ? 6 : 1;
    constexpr std::size_t piece_size = std::size_t{1} << 20;
    std::int64_t made = 0;
    for (Offset orig = 0; orig < e.orig_len;) {
        const ByteSpan original = original_piece(view.source(), e, orig, piece_size, gather);
        if (original.empty()) return false;
        std::span<std::byte> r = sink.room(out, original.size() * factor);
        if (r.empty()) return false;
        const std::size_t n = convert_once(original, r.data());
        if (made + static_cast<std::int64_t>(n) > e.cur_len) break;  // the original changed under the run
        if (!sink.commit(n)) return false;
        made += static_cast<std::int64_t>(n);
        out += static_cast<Offset>(n);
        orig += static_cast<Offset>(original.size());
    }
    if (made != e.cur_len) {  // the original changed under the run
        run.note_failure(EIO);
        return false;
    }
    return true;
}

}  // namespace

bool write_output(View& view, Sink& sink) {
    Source& source = view.source();
    EditList& edits = view.edits();
    Offset first = -1;
    Offset original = 0;  // the next original byte to hand over
    Offset out = 0;       // where it goes
    Bytes gather;
    std::uint64_t n = 0;
    start_phase("writing MB", view.length() >> 20);
    bool ok = edits.for_each([&](const Edit& e) {
        if ((++n & 1023) == 0) {
            note_progress(out >> 20, out);
            if (!checkpoint()) return false;
        }
        if (first < 0) {
            first = original = out = e.orig_off;
            if (!sink.keep(first)) return false;
        }
        if (!pass_original(source, sink, out, original, e.orig_off)) return false;
        out += e.orig_off - original;
        if (!pass_content(view, sink, out, e, gather)) return false;
        out += e.cur_len;
        original = e.orig_end();
        return true;
    });
    if (!ok || view.failed()) return false;
    if (first < 0) return sink.keep(source.length()) && sink.finish(source.length());
    return pass_original(source, sink, out, original, source.length()) &&
           sink.finish(out + source.length() - original);
}

bool InputSink::flush() {
    if (used_ == 0) return true;
    if (!platform::write_at(run.f2, at_, {buf_.data(), used_})) {
        run.note_failure(platform::last_error());
        return false;
    }
    // The written bytes start for the disk every few MiB, so that the final
    // sync waits for little more than the last piece.
    constexpr Offset piece = Offset{8} << 20;
    if (unsent_ < 0) unsent_ = at_;
    at_ += static_cast<Offset>(used_);
    used_ = 0;
    if (at_ - unsent_ >= piece) {
        platform::start_writeback(run.f2, unsent_, at_ - unsent_);
        unsent_ = at_;
    }
    return true;
}

std::span<std::byte> InputSink::room(Offset at, std::size_t n) {
    if (used_ + n > buf_.size() && !flush()) return {};
    if (used_ == 0) at_ = at;
    if (n > buf_.size()) buf_.resize(n);  // one content larger than the buffer
    return std::span(buf_).subspan(used_, n);
}

bool InputSink::commit(std::size_t n) {
    used_ += n;
    return true;
}

bool InputSink::zeros(Offset at, Offset n) {
    // A long run of zeros becomes a hole, as it was in the original.
    if (n < min_hole || !flush() || !platform::punch_hole(run.f2, at, n)) return Sink::zeros(at, n);
    at_ = at + n;
    return true;
}

bool InputSink::finish(Offset length) {
    if (!flush()) return false;
    if (!platform::set_length(run.f2, length)) {
        micro::wrlog("chsize failed; md=%08" PRIX64 "\n", hex(length));
        run.note_failure(platform::last_error());
        return false;
    }
    return true;
}

bool CompareSink::compare(Offset at, ByteSpan bytes) {
    theirs_.resize(std::min<std::size_t>(bytes.size(), std::size_t{1} << 16));
    while (!bytes.empty() && !differs_) {
        const std::size_t k = std::min(bytes.size(), theirs_.size());
        const std::int64_t got = platform::read_at(candidate_, at, {theirs_.data(), k});
        if (got < 0) {
            run.note_failure(platform::last_error());
            return false;
        }
        if (got != static_cast<std::int64_t>(k) || std::memcmp(theirs_.data(), bytes.data(), k) != 0) differs_ = true;
        bytes = bytes.subspan(k);
        at += static_cast<Offset>(k);
    }
    return !differs_;
}

bool CompareSink::keep(Offset n) {
    for (Offset p = 0; p < n;) {
        ByteSpan s = original_.at(p);
        if (s.empty()) return false;
        s = s.first(static_cast<std::size_t>(std::min<Offset>(n - p, static_cast<Offset>(s.size()))));
        if (!compare(p, s)) return false;
        p += static_cast<Offset>(s.size());
    }
    return true;
}

std::span<std::byte> CompareSink::room(Offset at, std::size_t n) {
    at_ = at;
    mine_.resize(n);
    return mine_;
}

bool CompareSink::commit(std::size_t n) { return compare(at_, ByteSpan(mine_).first(n)); }

bool CompareSink::zeros(Offset at, Offset n) {
    if (platform::next_data(candidate_, at) >= at + n) return true;  // a hole there too
    return Sink::zeros(at, n);
}

bool CompareSink::finish(Offset length) {
    const Offset have = platform::length(candidate_);
    if (have < 0) {
        run.note_failure(platform::last_error());
        return false;
    }
    if (have != length) differs_ = true;
    return !differs_;
}

bool plan_output(View& view, const std::function<bool(Offset, Offset)>& reserve) {
    Source& source = view.source();
    Offset lo = -1, hi = -1;  // the range waiting to be handed to reserve
    auto data = [&](Offset a, Offset b) {
        if (a >= b) return true;
        if (a > hi) {
            if (lo < hi && !reserve(lo, hi)) return false;
            lo = a;
        }
        hi = std::max(hi, b);
        return true;
    };
    // The original's [a, b) at out, in the pieces that pass_original makes.
    auto original = [&](Offset out, Offset a, Offset b) {
        while (a < b) {
            const Source::Stretch st = source.stretch(a);
            const Offset e = std::min(st.end, b);
            if ((!st.hole || e - a < InputSink::min_hole) && !data(out, out + (e - a))) return false;
            out += e - a;
            a = e;
        }
        return true;
    };
    Offset first = -1, at = 0, out = 0;
    std::uint64_t n = 0;
    bool ok = view.edits().for_each([&](const Edit& e) {
        if ((++n & 1023) == 0 && !checkpoint()) return false;
        if (first < 0) first = at = out = e.orig_off;
        if (!original(out, at, e.orig_off)) return false;
        out += e.orig_off - at;
        if (!data(out, out + e.cur_len)) return false;
        out += e.cur_len;
        at = e.orig_end();
        return true;
    });
    if (!ok || view.failed()) return false;
    if (first >= 0 && !original(out, at, source.length())) return false;
    return lo >= hi || reserve(lo, hi);
}

}  // namespace quelmix
