// The conversion of one language element: the direction decided from the
// content while it is open, the content read into buf3, buf4 sized for the
// worst case, and the content converted into buf4. The file is not changed.
#include <cerrno>
#include <new>
#include <stdexcept>

#include "bytes/content.h"

#include "bytes/entity.h"
#include "state/report.h"
#include "support/micro.h"

namespace quelmix {

namespace {

// Replaces buf by a zero-filled buffer of size bytes. The old buffer is let go
// first so that a huge element never needs both at once; when the new one
// cannot be had, buf is left empty (capacity 0) and false is returned.
bool replace_buffer(Bytes& buf, std::int64_t size) {
    Bytes().swap(buf);
    try {
        buf = Bytes(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

std::span<const std::byte> content(std::int64_t l1) {
    return {run.buf3.data(), static_cast<std::size_t>(l1)};
}

void skip_no_memory(Offset pp1, std::int64_t l1) {
    micro::wrlog("Element at pp1=%08llX (l1=%lld) skipped: out of memory\n",
                 static_cast<unsigned long long>(pp1), static_cast<long long>(l1));
    run.note_failure(ENOMEM);
}

}  // namespace

bool reserve_content(Offset pp1, std::int64_t l1) {
    if (run.lbuf3() < l1 && !replace_buffer(run.buf3, l1)) {
        skip_no_memory(pp1, l1);
        return false;
    }
    return true;
}

bool load_content(Offset pp1, std::int64_t l1) {
    if (!reserve_content(pp1, l1)) return false;
    std::int64_t got = -1;
    if (platform::seek(run.f2, pp1) == pp1)
        got = platform::read(run.f2, {run.buf3.data(), static_cast<std::size_t>(l1)});
    if (got != l1) {
        skip_unread(pp1, l1, got);
        return false;
    }
    return true;
}

void skip_unread(Offset pp1, std::int64_t l1, std::int64_t got) {
    micro::wrlog("Element at pp1=%08llX (l1=%lld) skipped: read %lld bytes\n",
                 static_cast<unsigned long long>(pp1), static_cast<long long>(l1),
                 static_cast<long long>(got));
    run.note_failure(got < 0 ? platform::last_error() : EIO);
}

// The direction scan, between its two log lines; it loads the content first.
bool define_dest_code(Offset pp1, std::int64_t l1) {
    log_detection_start();
    bool loaded = load_content(pp1, l1);
    if (loaded) run.dest_code = detect_direction(content(l1));
    log_detection_result(run.dest_code);
    return loaded;
}

std::int64_t encode_content(std::int64_t l1) {
    return static_cast<std::int64_t>(encode_bytes(content(l1), run.buf4.data()));
}

std::int64_t decode_content(std::int64_t l1) {
    return static_cast<std::int64_t>(decode_bytes(content(l1), run.buf4.data(), {run.keep_ascii_references}));
}

namespace {
// buf4 sized for the worst case of the direction, then the conversion; the
// references it decodes into markup are added to *markup.
std::int64_t convert_into_buf4(Offset pp1, std::span<const std::byte> in, std::int64_t* markup) {
    const auto l1 = static_cast<std::int64_t>(in.size());
    std::int64_t factor = run.dest_code == 1 ? 6 : 1;
    if (run.lbuf4() <= l1 * factor && !replace_buffer(run.buf4, l1 * factor + 1)) {
        skip_no_memory(pp1, l1);
        return -1;
    }
    return static_cast<std::int64_t>(run.dest_code == 1
                                         ? encode_bytes(in, run.buf4.data())
                                         : decode_bytes(in, run.buf4.data(), {run.keep_ascii_references, markup}));
}
}  // namespace

std::int64_t convert_content(Offset pp1, std::int64_t l1) {
    // Detection loads the content itself; the conversion then uses the same
    // bytes, as nothing writes to the file in between.
    bool loaded = run.dest_code == 0 ? define_dest_code(pp1, l1) : load_content(pp1, l1);
    if (!loaded) return -1;
    return convert_into_buf4(pp1, content(l1), &run.report.markup_decoded);
}

std::int64_t convert_span(Offset pp1, std::span<const std::byte> in, std::int64_t* markup) {
    if (run.dest_code == 0) {  // the same scan on the content in place
        log_detection_start();
        run.dest_code = detect_direction(in);
        log_detection_result(run.dest_code);
    }
    return convert_into_buf4(pp1, in, markup);
}

}  // namespace quelmix
