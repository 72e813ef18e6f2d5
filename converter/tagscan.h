// What the converter takes a record to be, in one place: "<TEXT>", then the
// next "<Tag>", then a name that ends at the first "</Tag>" within the 8191
// bytes after it (and before any NUL). Both tag directories, the specified one
// and the fast pass's compact one, run this scan; they differ only in how they
// search and read the file and in what they keep of each record.
#pragma once

#include <cstring>
#include <span>
#include <string_view>

#include "report.h"
#include "run_state.h"

namespace quelmix {

inline constexpr std::string_view text1 = "<TEXT>";
inline constexpr std::string_view text2 = "<Tag>";
inline constexpr std::string_view tag_end = "</Tag>";

// find(from, pattern): the offset just past the first occurrence at or after
// from, or -1. read(offset, span): the bytes read there, or -1. window: a
// buffer of window_size bytes for the name. on_record(name, offset) for each
// record, on_missing_end(offset) for a "<Tag>" whose name has no end.
template <typename Find, typename Read, typename OnRecord, typename OnMissingEnd>
void scan_records(Find&& find, Read&& read, Bytes& window, OnRecord&& on_record, OnMissingEnd&& on_missing_end) {
    for (Offset p = 0;;) {
        if (!checkpoint()) return;  // a stop request ends the scan
        Offset at = find(p, text1);
        if (at < 0) return;
        at = find(at, text2);
        if (at < 0) return;
        p = at;
        // 8191 bytes and the NUL put after them; a failed read reads nothing.
        std::int64_t n = read(p, std::span(window.data(), window_size - 1));
        if (n < 0) n = 0;
        window[static_cast<std::size_t>(n)] = std::byte{0};
        const char* bytes = reinterpret_cast<const char*>(window.data());
        std::string_view names(bytes, std::strlen(bytes));
        std::size_t end = names.find(tag_end);
        if (end == std::string_view::npos) {
            on_missing_end(p);
            continue;
        }
        on_record(names.substr(0, end), p);
        p += static_cast<Offset>(end);  // the next "<TEXT>" is searched from the "</Tag>"
    }
}

}  // namespace quelmix
