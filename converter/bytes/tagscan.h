// What the converter takes a record to be, in one place: "<TEXT>", then the
// next "<Tag>", then a name that ends at the first "</Tag>" within the 8191
// bytes after it (and before any NUL). Both tag directories, the direct one
// and the fast pass's compact one, run this scan; they differ only in how they
// search and read the file and in what they keep of each record.
#pragma once

#include <cstring>
#include <span>
#include <string_view>

#include "state/report.h"
#include "state/run_state.h"

namespace quelmix {

inline constexpr std::string_view text1 = "<TEXT>";
inline constexpr std::string_view text2 = "<Tag>";
inline constexpr std::string_view tag_end = "</Tag>";
// A name and its "</Tag>" lie within this many bytes after "<Tag>".
inline constexpr std::size_t name_window = window_size - 1;

// The length of the name at the start of `window` (the bytes after a
// "<Tag>", at most name_window of them): the bytes before the first "</Tag>",
// or -1 when there is none, or a NUL comes before it. (A "</Tag>" after a NUL
// never counts, and any before it would be the first.)
inline std::int64_t name_length(std::span<const std::byte> window) {
    std::string_view bytes(reinterpret_cast<const char*>(window.data()), window.size());
    std::size_t end = bytes.find(tag_end);
    if (end == std::string_view::npos || bytes.substr(0, end).find('\0') != std::string_view::npos) return -1;
    return static_cast<std::int64_t>(end);
}

// find(from, pattern): the offset just past the first occurrence at or after
// from, or -1. name_at(offset, name): whether a name ends within the window
// after a "<Tag>" at offset (by name_length), and its bytes. on_record(name, offset) for
// each record, on_missing_end(offset) for a "<Tag>" whose name has no end.
// then(p), after each of those: where the scan goes on from, p or further
// (where the caller took the records up to there by other means).
template <typename Find, typename NameAt, typename OnRecord, typename OnMissingEnd, typename Then>
void scan_records(Find&& find, NameAt&& name_at, OnRecord&& on_record, OnMissingEnd&& on_missing_end, Then&& then) {
    for (Offset p = 0;; p = then(p)) {
        if (!checkpoint()) return;  // a stop request ends the scan
        Offset at = find(p, text1);
        if (at < 0) return;
        at = find(at, text2);
        if (at < 0) return;
        p = at;
        std::string_view name;
        if (!name_at(p, name)) {
            on_missing_end(p);
            continue;
        }
        on_record(name, p);
        p += static_cast<Offset>(name.size());  // the next "<TEXT>" is searched from the "</Tag>"
    }
}

template <typename Find, typename NameAt, typename OnRecord, typename OnMissingEnd>
void scan_records(Find&& find, NameAt&& name_at, OnRecord&& on_record, OnMissingEnd&& on_missing_end) {
    scan_records(find, name_at, on_record, on_missing_end, [](Offset p) { return p; });
}

}  // namespace quelmix
