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

// The final write with the reads and the conversion of the contents on
// helper threads. The original goes through in jobs of a few hundred KiB of
// its bytes: the main thread lists what becomes of a job's bytes (bytes kept,
// or a piece of an edit's content to convert) and hands it on, a helper reads
// its bytes and converts them, and the main thread hands the jobs' results to
// the sink in order. The main thread passes the fault gate for each read
// where it lists the job, in the order of the single-threaded pass, and makes
// every other system call itself; the helpers make the reads it passed and
// move bytes in memory. A long content is cut between jobs where its pieces
// convert as within the whole (whole_part), a cut that depends on its bytes:
// the job after the cut reads the few bytes before its own too and finds the
// same cut in them, so that the listing never waits for a read. A stored
// content is read by the main thread into its job beside the original bytes
// (a long one is written by it directly, once the jobs before it are
// written). Where the original is larger than memory can keep beside the
// input, the system is asked to read it a window ahead of the reads. For an
// original without holes from its first edit on.
class Pipeline {
public:
    // Each job holds `piece` original bytes and the room for what they
    // become (six times as many for -b); where the conversion never makes
    // more bytes (-c), half as many original bytes again and as much room,
    // so that it makes fewer calls (its helpers are twice as many: see
    // write_output). Once it takes stored contents, also room for `piece`
    // bytes of them.
    Pipeline(View& view, Sink& sink, std::size_t piece, unsigned helpers)
        : view_(view), source_(view.source()), sink_(sink), factor_(run.dest_code == 1 ? 6 : 1),
          cap_(std::max<std::size_t>(factor_ == 1 ? 3 * piece / 2 : piece, 16)),
          extra_cap_(std::max<std::size_t>(piece, 16)), jobs_(helpers + 3) {
        for (Job& j : jobs_) {
            j.in.resize(cap_ + lead_max);
            j.out.resize((cap_ + lead_max) * factor_);  // (and room for stored contents, once there are any)
        }
        const FastLimits& limits = run.fast_limits;
        if (limits.read_ahead_window > 0) {
            const std::int64_t room = platform::cache_memory();
            if (limits.read_ahead_always || (room >= 0 && source_.length() + view_.length() > room))
                window_ = static_cast<Offset>(limits.read_ahead_window);
        }
        // Fewer helpers where threads cannot be had, or none: the jobs are
        // then read and converted on this thread.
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
        listed_cv_.notify_all();
        helpers_.clear();
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    bool write();

private:
    // The bytes before a job that its read takes where a content runs on
    // into it: as many as whole_part looks at.
    static constexpr std::size_t lead_max = 5;

    enum class Kind : std::uint8_t {
        keep,     // original bytes kept
        convert,  // a piece of a content, converted from the original bytes
        skip,     // original bytes under a stored content
        stored,   // a stored content, from `extra`
    };
    struct Seg {
        Kind kind = Kind::keep;
        bool content_end = false;  // the last piece of its edit's content
        std::uint32_t in_off = 0, in_len = 0;  // of the job's listed bytes
        std::uint32_t out_len = 0;  // what the conversion made
        std::int64_t cur_len = 0;   // the edit's converted length
    };
    struct Job {
        Offset orig_at = 0;       // where its listed original bytes begin
        std::size_t lead = 0;     // the bytes before them that its read takes too
        std::size_t in_len = 0;   // listed bytes
        std::size_t extra_len = 0;
        Bytes in, extra, out;     // in: the lead, then the listed bytes
        std::vector<Seg> segs;
        std::size_t out_len = 0;
        std::int64_t markup = 0;  // references its conversion decoded into markup
        platform::PassedRead how;  // its read, passed through the gate
        int read_error = 0;        // of its read, once made
        bool converted = false;
    };

    void read_job(Job& j);
    void help();
    void convert_job(Job& j);
    Job& filling();
    bool submit();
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
    std::vector<Job> jobs_;  // a ring: jobs [oldest_, oldest_ + count_) are handed on, then the one being filled
    std::size_t oldest_ = 0, count_ = 0;
    bool filling_ = false;
    Offset orig_ = 0;  // the next original byte to list
    Offset out_ = 0;   // where the next job's result goes
    std::int64_t made_ = 0;  // of the edit whose content is being written
    Offset window_ = 0;      // read ahead by this much, where at all
    Offset asked_ = -1;      // the original up to here is asked to be read ahead
    // Jobs counted from the start: listed (handed on), taken by a thread
    // that reads and converts it.
    std::size_t listed_ = 0, next_convert_ = 0;
    const std::size_t wake_batch_ = jobs_.size() >= 5 ? 2 : 1;  // jobs listed and not taken that wake a helper
    std::mutex mutex_;
    bool stopping_ = false;       // the threads are to end
    const Job* awaited_ = nullptr;  // the oldest job, while the main thread waits for it
    unsigned helpers_waiting_ = 0;
    std::condition_variable listed_cv_;     // the helpers wait for a job
    std::condition_variable converted_cv_;  // the main thread waits for the oldest job
    std::vector<std::jthread> helpers_;  // the last member: they stop and join before the jobs go
};

void Pipeline::read_job(Job& j) {
    const std::span<std::byte> bytes = std::span(j.in).first(j.lead + j.in_len);
    const std::int64_t got = platform::read_passed(source_.file(), j.orig_at - static_cast<Offset>(j.lead), bytes, j.how);
    // The backup shorter than it was, or unreadable: the run stops.
    j.read_error = got == static_cast<std::int64_t>(bytes.size()) ? 0 : got < 0 ? platform::last_error() : EIO;
}

void Pipeline::convert_job(Job& j) {
    std::byte* o = j.out.data();
    j.markup = 0;
    j.out_len = 0;
    if (j.read_error != 0) return;  // (the main thread fails the run with it)
    const std::byte* base = j.in.data() + j.lead;
    // A content that runs on past the job ends before an "&" among its last
    // bytes; the next job finds the same cut in the bytes it read before its
    // own (its lead), and begins the content's next piece there.
    std::size_t before = 0, after = 0;
    if (j.lead > 0) before = j.lead - whole_part(std::span(j.in).first(j.lead));
    if (!j.segs.empty()) {
        const Seg& g = j.segs.back();
        if (g.kind == Kind::convert && !g.content_end) after = g.in_len - whole_part({base + g.in_off, g.in_len});
    }
    for (std::size_t i = 0; i < j.segs.size(); ++i) {
        Seg& g = j.segs[i];
        if (g.kind == Kind::stored) {
            std::memcpy(o, j.extra.data() + g.in_off, g.in_len);
            g.out_len = g.in_len;
            o += g.out_len;
            continue;
        }
        const std::byte* in = base + g.in_off;
        std::size_t len = g.in_len;
        if (i == 0) in -= before, len += before;
        if (i + 1 == j.segs.size()) len -= after;
        switch (g.kind) {
            case Kind::convert:
                g.out_len = static_cast<std::uint32_t>(convert_once({in, len}, o, &j.markup));
                break;
            case Kind::keep:
                std::memcpy(o, in, len);
                g.out_len = static_cast<std::uint32_t>(len);
                break;
            default:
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
        ++helpers_waiting_;
        listed_cv_.wait(lock, [&] { return stopping_ || next_convert_ < listed_; });
        --helpers_waiting_;
        if (stopping_) return;
        Job& j = jobs_[next_convert_++ % jobs_.size()];
        // The jobs left for another helper: it is woken here rather than by
        // the main thread.
        if (next_convert_ < listed_ && helpers_waiting_ > 0) listed_cv_.notify_one();
        lock.unlock();
        read_job(j);
        convert_job(j);
        lock.lock();
        j.converted = true;
        if (awaited_ == &j) converted_cv_.notify_one();
    }
}

Pipeline::Job& Pipeline::filling() {
    if (!filling_) {
        Job& j = jobs_[(oldest_ + count_) % jobs_.size()];
        j.orig_at = orig_;
        j.lead = 0;
        j.in_len = 0;
        j.extra_len = 0;
        j.segs.clear();
        j.read_error = 0;
        j.converted = false;
        filling_ = true;
    }
    return jobs_[(oldest_ + count_) % jobs_.size()];
}

// Passes the job's read through the gate and hands the job on. False when
// the read fails there.
bool Pipeline::submit() {
    Job& j = jobs_[(oldest_ + count_) % jobs_.size()];
    filling_ = false;
    // The read ahead: a window past the job's end asked for, once for each
    // window.
    if (window_ > 0) {
        if (asked_ < 0) asked_ = j.orig_at;
        const Offset want = std::min(source_.length(), j.orig_at + static_cast<Offset>(j.in_len) + window_);
        for (; asked_ < want; asked_ += window_) platform::read_ahead(source_.file(), asked_, window_);
    }
    j.how = platform::pass_read(j.lead + j.in_len);
    if (j.how.err != 0) {
        run.note_failure(j.how.err);
        return false;
    }
    ++count_;
    if (helpers_.empty()) {
        read_job(j);
        convert_job(j);
        j.converted = true;
        return true;
    }
    std::lock_guard lock(mutex_);
    ++listed_;
    // A waiting helper is woken for two jobs at once, where the ring has
    // room for them to wait (a wake-up costs this thread more than listing
    // a job); what none has taken when this thread waits, it converts.
    if (helpers_waiting_ > 0 && listed_ - next_convert_ >= wake_batch_) listed_cv_.notify_one();
    return true;
}

bool Pipeline::write_oldest() {
    Job& j = jobs_[oldest_];
    {
        // Rather than wait for the helpers, this thread reads and converts a
        // job that none has taken yet: the oldest itself, or, while every
        // helper is busy, a later one. Where a helper waits, the later job is
        // left to it (woken for it here), so that the oldest is written as
        // soon as it is done.
        std::unique_lock lock(mutex_);
        while (!j.converted) {
            if (next_convert_ < listed_ && (next_convert_ == listed_ - count_ || helpers_waiting_ == 0)) {
                Job& k = jobs_[next_convert_++ % jobs_.size()];
                lock.unlock();
                read_job(k);
                convert_job(k);
                lock.lock();
                k.converted = true;
                continue;
            }
            if (next_convert_ < listed_) listed_cv_.notify_one();
            awaited_ = &j;
            converted_cv_.wait(lock);
            awaited_ = nullptr;
        }
    }
    if (j.read_error != 0) {  // the helper's error, as this thread's own
        platform::set_last_error(j.read_error);
        run.note_failure(j.read_error);
        return false;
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
    if (filling_ && !submit()) return false;  // (a job ends inside a content only when full)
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
        if (j.in_len == cap_ && !submit()) return false;
    }
    return true;
}

bool Pipeline::convert_content(const Edit& e) {
    Offset left = e.orig_len;
    while (left > 0) {
        if (!filling_ && count_ + 1 >= jobs_.size() && !write_oldest()) return false;
        Job& j = filling();
        if (j.in_len == 0 && orig_ > e.orig_off && factor_ == 1)  // the content runs on from the job before
            j.lead = static_cast<std::size_t>(std::min<Offset>(orig_ - e.orig_off, static_cast<Offset>(lead_max)));
        const auto k = static_cast<std::size_t>(std::min<Offset>(left, static_cast<Offset>(cap_ - j.in_len)));
        j.segs.push_back(Seg{Kind::convert, static_cast<Offset>(k) == left, static_cast<std::uint32_t>(j.in_len),
                             static_cast<std::uint32_t>(k), 0, e.cur_len});
        j.in_len += k;
        orig_ += static_cast<Offset>(k);
        left -= static_cast<Offset>(k);
        if (j.in_len == cap_ && !submit()) return false;
    }
    return true;
}

bool Pipeline::write_stored(const Edit& e) {
    if (e.orig_len <= static_cast<Offset>(cap_) && e.cur_len <= static_cast<Offset>(extra_cap_)) {
        // In a job: its original bytes skipped, its content read now.
        const auto olen = static_cast<std::size_t>(e.orig_len), clen = static_cast<std::size_t>(e.cur_len);
        if (filling_) {
            Job& j = jobs_[(oldest_ + count_) % jobs_.size()];
            if ((j.in_len + olen > cap_ || j.extra_len + clen > extra_cap_) && !submit()) return false;
        }
        if (!filling_ && count_ + 1 >= jobs_.size() && !write_oldest()) return false;
        Job& j = filling();
        if (j.extra.empty()) {
            j.extra.resize(extra_cap_);
            j.out.resize((cap_ + lead_max) * factor_ + extra_cap_);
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
        // no holes from the first edit on. Decoding, more: two leave the
        // main thread converting a tenth of the pass, and its jobs, with no
        // room to grow, take less memory with four helpers (2.6 MiB) than
        // encoding's with two (4.4 MiB).
        const auto spare = static_cast<unsigned>(std::max(platform::usable_processors() - 1, 0));
        const FastLimits& limits = run.fast_limits;
        const unsigned helpers = std::min(spare, run.dest_code == 1 ? limits.write_helpers : limits.decode_write_helpers);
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
    // The written bytes start for the disk every few MiB, on a thread of
    // their own, so that the final sync waits for little more than the last
    // piece. Whole pages only: a write into a page on its way to the disk
    // may wait for it, and the last page is written in part.
    constexpr Offset piece = Offset{8} << 20, page = 4096;
    if (unsent_ < 0) unsent_ = at;
    at_ = at + static_cast<Offset>(bytes.size());
    if (const Offset to = at_ & ~(page - 1); to - unsent_ >= piece) {
        behind_.send(unsent_, to - unsent_);
        unsent_ = to;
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
