// The forward pass that turns the original and the edits into the converted
// file. It reads the original only (the input may be written meanwhile), each
// byte once, in order; where the machine has processors to spare, helper
// threads convert the contents while the pass reads and writes.
#include "fast/output.h"

#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "state/report.h"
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
        const std::size_t n = convert_once(original, r.data(), &run.report.markup_decoded);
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

// The final write with the conversion of the contents on helper threads. The
// original goes through in jobs of a few hundred KiB of its bytes: the main
// thread reads a job's bytes and lists what becomes of them (bytes kept, or a
// piece of an edit's content to convert), a helper converts it, and the main
// thread hands the jobs' results to the sink in order. Every system call is
// the main thread's, in the order of the single-threaded pass; the helpers
// only move bytes in memory. A long content is cut between jobs where its
// pieces convert as within the whole (whole_part). A stored content is read
// by the main thread into its job beside the original bytes (a long one is
// written by it directly, once the jobs before it are written). For an
// original without holes from its first edit on.
class Pipeline {
public:
    // Each job holds `piece` original bytes and the room for what they
    // become (six times as many for -b); where the conversion never makes
    // more bytes (-c), twice as many original bytes and as much room, so
    // that it makes half as many calls. Once it takes stored contents, also
    // room for `piece` bytes of them.
    Pipeline(View& view, Sink& sink, std::size_t piece, unsigned helpers)
        : view_(view), source_(view.source()), sink_(sink), factor_(run.dest_code == 1 ? 6 : 1),
          cap_(std::max<std::size_t>(factor_ == 1 ? 2 * piece : piece, 16)),
          extra_cap_(std::max<std::size_t>(piece, 16)), jobs_(helpers + 2) {
        for (Job& j : jobs_) {
            j.in.resize(cap_);
            j.out.resize(cap_ * factor_);  // (and room for stored contents, once there are any)
        }
        // Fewer helpers where threads cannot be had, or none: the jobs are
        // then converted on this thread.
        try {
            for (unsigned h = 0; h < helpers; ++h) helpers_.emplace_back([this] { help(); });
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
    }
    // Each helper is told to stop, through the flag its wait looks at, and
    // joined. (Not through the threads' stop tokens: a wait that ends at a
    // stop request can hang in the Windows build's runtime.)
    ~Pipeline() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        queued_cv_.notify_all();
        helpers_.clear();
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    bool write();

private:
    enum class Kind : std::uint8_t {
        keep,     // original bytes kept
        convert,  // a piece of a content, converted from the original bytes
        skip,     // original bytes under a stored content
        stored,   // a stored content, from `extra`
    };
    struct Seg {
        Kind kind = Kind::keep;
        bool content_end = false;  // the last piece of its edit's content
        std::uint32_t in_off = 0, in_len = 0;
        std::uint32_t out_len = 0;  // what the conversion made
        std::int64_t cur_len = 0;   // the edit's converted length
    };
    struct Job {
        Offset orig_at = 0;
        std::size_t in_len = 0;
        std::size_t extra_len = 0;
        Bytes in, extra, out;
        std::vector<Seg> segs;
        std::size_t out_len = 0;
        std::int64_t markup = 0;  // references its conversion decoded into markup
        bool converted = false;
    };

    void help();
    void convert_job(Job& j);
    Job& filling();
    std::size_t submit();
    bool write_oldest();
    bool drain();
    bool keep_original(Offset n);
    bool convert_content(const Edit& e);
    bool write_stored(const Edit& e);

    View& view_;
    Source& source_;
    Sink& sink_;
    const std::size_t factor_;
    const std::size_t cap_;        // original bytes of a job
    const std::size_t extra_cap_;  // stored contents' bytes of a job
    std::vector<Job> jobs_;  // a ring: jobs [oldest_, oldest_ + count_) are queued, then the one being filled
    std::size_t oldest_ = 0, count_ = 0;
    bool filling_ = false;
    std::size_t next_convert_ = 0;  // jobs handed to the helpers, counted from the start
    std::size_t queued_total_ = 0;
    Offset orig_ = 0;  // the next original byte to list
    Offset out_ = 0;   // where the next job's result goes
    std::int64_t made_ = 0;  // of the edit whose content is being written
    std::mutex mutex_;
    bool stopping_ = false;  // the helpers are to end
    std::condition_variable queued_cv_;
    std::condition_variable converted_cv_;
    std::vector<std::jthread> helpers_;  // the last member: they stop and join before the jobs go
};

void Pipeline::convert_job(Job& j) {
    std::byte* o = j.out.data();
    j.markup = 0;
    for (Seg& g : j.segs) {
        const auto in = std::span(g.kind == Kind::stored ? j.extra : j.in).subspan(g.in_off, g.in_len);
        switch (g.kind) {
            case Kind::convert:
                g.out_len = static_cast<std::uint32_t>(convert_once(in, o, &j.markup));
                break;
            case Kind::keep:
            case Kind::stored:
                std::memcpy(o, in.data(), in.size());
                g.out_len = g.in_len;
                break;
            case Kind::skip:
                g.out_len = 0;
                break;
        }
        o += g.out_len;
    }
    j.out_len = static_cast<std::size_t>(o - j.out.data());
}

void Pipeline::help() {
    platform::block_signals_in_this_thread();  // stop signals belong to the run
    std::unique_lock lock(mutex_);
    for (;;) {
        queued_cv_.wait(lock, [&] { return stopping_ || next_convert_ < queued_total_; });
        if (stopping_) return;
        Job& j = jobs_[next_convert_++ % jobs_.size()];
        lock.unlock();
        convert_job(j);
        lock.lock();
        j.converted = true;
        converted_cv_.notify_all();
    }
}

Pipeline::Job& Pipeline::filling() {
    if (!filling_) {
        Job& j = jobs_[(oldest_ + count_) % jobs_.size()];
        j.orig_at = orig_;
        j.in_len = 0;
        j.extra_len = 0;
        j.segs.clear();
        j.converted = false;
        filling_ = true;
    }
    return jobs_[(oldest_ + count_) % jobs_.size()];
}

// Reads the job's bytes and queues it; a content piece at its end is cut
// where it converts on its own. Returns how many bytes were cut off (they
// begin the next job). False (as SIZE_MAX) when the original cannot be read.
std::size_t Pipeline::submit() {
    Job& j = jobs_[(oldest_ + count_) % jobs_.size()];
    filling_ = false;
    if (!source_.read(j.orig_at, std::span(j.in).first(j.in_len))) return SIZE_MAX;
    std::size_t back = 0;
    if (!j.segs.empty() && j.segs.back().kind == Kind::convert && !j.segs.back().content_end) {
        Seg& g = j.segs.back();
        back = g.in_len - whole_part(std::span(j.in).subspan(g.in_off, g.in_len));
        g.in_len -= static_cast<std::uint32_t>(back);
        j.in_len -= back;
        if (g.in_len == 0) j.segs.pop_back();
    }
    ++count_;
    if (helpers_.empty()) {
        convert_job(j);
        j.converted = true;
    } else {
        {
            std::lock_guard lock(mutex_);
            ++queued_total_;
        }
        queued_cv_.notify_one();
    }
    return back;
}

bool Pipeline::write_oldest() {
    Job& j = jobs_[oldest_];
    {
        // Rather than wait for the helpers, this thread converts a job that
        // none has taken yet (the oldest itself, if it is so).
        std::unique_lock lock(mutex_);
        while (!j.converted) {
            if (next_convert_ < queued_total_) {
                Job& k = jobs_[next_convert_++ % jobs_.size()];
                lock.unlock();
                convert_job(k);
                lock.lock();
                k.converted = true;
                continue;
            }
            converted_cv_.wait(lock);
        }
    }
    for (const Seg& g : j.segs) {
        if (g.kind != Kind::convert) continue;
        made_ += g.out_len;
        if (made_ > g.cur_len || (g.content_end && made_ != g.cur_len)) {  // the original changed under the run
            run.note_failure(EIO);
            return false;
        }
        if (g.content_end) made_ = 0;
    }
    if (j.out_len > 0 && !sink_.put(out_, ByteSpan(j.out).first(j.out_len))) return false;
    out_ += static_cast<Offset>(j.out_len);
    run.report.markup_decoded += j.markup;
    oldest_ = (oldest_ + 1) % jobs_.size();
    --count_;
    note_progress(out_ >> 20, out_);
    return checkpoint();
}

bool Pipeline::drain() {
    if (filling_) {
        const std::size_t back = submit();
        if (back == SIZE_MAX) return false;
        orig_ -= static_cast<Offset>(back);  // (a job ends only inside a content when full)
    }
    while (count_ > 0)
        if (!write_oldest()) return false;
    return true;
}

bool Pipeline::keep_original(Offset n) {
    while (n > 0) {
        if (!filling_ && count_ + 1 >= jobs_.size() && !write_oldest()) return false;
        Job& j = filling();
        const auto k = static_cast<std::size_t>(std::min<Offset>(n, static_cast<Offset>(cap_ - j.in_len)));
        j.segs.push_back(Seg{Kind::keep, false, static_cast<std::uint32_t>(j.in_len), static_cast<std::uint32_t>(k), 0, 0});
        j.in_len += k;
        orig_ += static_cast<Offset>(k);
        n -= static_cast<Offset>(k);
        if (j.in_len == cap_ && submit() == SIZE_MAX) return false;
    }
    return true;
}

bool Pipeline::convert_content(const Edit& e) {
    Offset left = e.orig_len;
    while (left > 0) {
        if (!filling_ && count_ + 1 >= jobs_.size() && !write_oldest()) return false;
        Job& j = filling();
        const auto k = static_cast<std::size_t>(std::min<Offset>(left, static_cast<Offset>(cap_ - j.in_len)));
        j.segs.push_back(Seg{Kind::convert, static_cast<Offset>(k) == left, static_cast<std::uint32_t>(j.in_len),
                             static_cast<std::uint32_t>(k), 0, e.cur_len});
        j.in_len += k;
        orig_ += static_cast<Offset>(k);
        left -= static_cast<Offset>(k);
        if (j.in_len == cap_) {
            const std::size_t back = submit();
            if (back == SIZE_MAX) return false;
            orig_ -= static_cast<Offset>(back);
            left += static_cast<Offset>(back);
        }
    }
    return true;
}

bool Pipeline::write_stored(const Edit& e) {
    if (e.orig_len <= static_cast<Offset>(cap_) && e.cur_len <= static_cast<Offset>(extra_cap_)) {
        // In a job: its original bytes skipped, its content read now.
        const auto olen = static_cast<std::size_t>(e.orig_len), clen = static_cast<std::size_t>(e.cur_len);
        if (filling_) {
            Job& j = jobs_[(oldest_ + count_) % jobs_.size()];
            if ((j.in_len + olen > cap_ || j.extra_len + clen > extra_cap_) && submit() == SIZE_MAX) return false;
        }
        if (!filling_ && count_ + 1 >= jobs_.size() && !write_oldest()) return false;
        Job& j = filling();
        if (j.extra.empty()) {
            j.extra.resize(extra_cap_);
            j.out.resize(cap_ * factor_ + extra_cap_);
        }
        if (!view_.content(e, std::span(j.extra).subspan(j.extra_len, clen))) return false;
        j.segs.push_back(Seg{Kind::skip, false, static_cast<std::uint32_t>(j.in_len), static_cast<std::uint32_t>(olen), 0, 0});
        j.segs.push_back(Seg{Kind::stored, false, static_cast<std::uint32_t>(j.extra_len), static_cast<std::uint32_t>(clen), 0, 0});
        j.in_len += olen;
        j.extra_len += clen;
        orig_ += e.orig_len;
        return true;
    }
    if (!drain()) return false;
    std::span<std::byte> r = sink_.room(out_, static_cast<std::size_t>(e.cur_len));
    if (r.size() != static_cast<std::size_t>(e.cur_len) || !view_.content(e, r) || !sink_.commit(r.size())) return false;
    out_ += e.cur_len;
    return true;
}

bool Pipeline::write() {
    start_phase("writing MB", view_.length() >> 20);
    bool first = true;
    const bool ok = view_.edits().for_each([&](const Edit& e) {
        if (first) {
            first = false;
            orig_ = out_ = e.orig_off;
            if (!sink_.keep(e.orig_off)) return false;
        }
        if (!keep_original(e.orig_off - orig_)) return false;
        if (e.stored >= 0) {
            if (!write_stored(e)) return false;
            orig_ = e.orig_end();  // (where the job's listing has it already)
            return true;
        }
        return convert_content(e);
    });
    if (!ok || view_.failed() || !keep_original(source_.length() - orig_) || !drain()) return false;
    return sink_.finish(out_);
}

}  // namespace

bool write_output(View& view, Sink& sink) {
    Source& source = view.source();
    if (!view.edits().empty()) {
        // Helpers where the machine has processors to spare, and the original
        // no holes from the first edit on.
        const auto spare = static_cast<unsigned>(std::max(platform::usable_processors() - 1, 0));
        const unsigned helpers = std::min(spare, run.fast_limits.write_helpers);
        const Edit* low = view.edits().get(view.edits().lowest());
        if (low == nullptr) return false;
        const Source::Stretch st = source.stretch(low->orig_off);
        if (helpers > 0 && !st.hole && st.end >= source.length())
            return Pipeline(view, sink, run.fast_limits.write_piece, helpers).write();
    }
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

bool Sink::put(Offset at, ByteSpan bytes) { return write(at, bytes); }

bool InputSink::keep(Offset n) {
    if (original_ == nullptr || n == 0) return true;
    if (platform::copy_file(*original_, target_, n, platform::Holes::skip, true)) return true;
    run.note_failure(platform::last_error());
    return false;
}

bool InputSink::send(Offset at, ByteSpan bytes) {
    if (!platform::write_at(target_, at, bytes)) {
        run.note_failure(platform::last_error());
        return false;
    }
    // The written bytes start for the disk every few MiB, so that the final
    // sync waits for little more than the last piece.
    constexpr Offset piece = Offset{8} << 20;
    if (unsent_ < 0) unsent_ = at;
    at_ = at + static_cast<Offset>(bytes.size());
    if (at_ - unsent_ >= piece) {
        platform::start_writeback(target_, unsent_, at_ - unsent_);
        unsent_ = at_;
    }
    return true;
}

bool InputSink::flush() {
    if (used_ == 0) return true;
    const std::size_t n = used_;
    used_ = 0;
    return send(at_, ByteSpan(buf_).first(n));
}

bool InputSink::put(Offset at, ByteSpan bytes) {
    // Large pieces go out as they are, small ones through the buffer.
    if (bytes.size() < buf_.size() / 16) return Sink::put(at, bytes);
    return flush() && send(at, bytes);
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
    if (n < min_hole || !flush() || !platform::punch_hole(target_, at, n)) return Sink::zeros(at, n);
    at_ = at + n;
    return true;
}

bool InputSink::finish(Offset length) {
    if (!flush()) return false;
    if (!platform::set_length(target_, length)) {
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
