// What the fast pass's forward scan finds in an original, written out as
// lines so that two scans (cut into other chunks, with or without helper
// threads) can be compared: each "<TEXT>" and each "<Tag>" that the
// directory's searches meet, with the bytes that follow a "<Tag>" up to its
// name's end, and every marker occurrence in the index with its counts.
// Shared by the unit tests and the fuzz target of the scan.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "bytes/tagscan.h"
#include "fast/markindex.h"
#include "fast/source.h"

namespace scan_outcome {

inline std::vector<std::string> scan(const platform::File& file, platform::Offset length,
                                     const std::vector<std::string>& markers, const quelmix::Counting& counting,
                                     const quelmix::FastLimits& limits) {
    using namespace quelmix;
    std::vector<std::string> lines;
    // Each pattern on its own: a search for one skips the other's places.
    for (std::string_view pattern : {text1, text2}) {
        Source source(file, length);
        MarkerIndex index(limits);
        MarkerScan scan(source, limits, markers, counting, index);
        for (Offset from = 0;;) {
            const Offset at = scan.find(from, pattern);
            if (at < 0) break;
            std::string line = std::string(pattern) + " " + std::to_string(at);
            if (pattern == text2) {
                const Offset p = at + static_cast<Offset>(pattern.size());
                const auto want = static_cast<std::size_t>(std::clamp<Offset>(length - p, 0, name_window));
                const ByteSpan s = scan.bytes(p, want);
                line += " name " + std::to_string(name_length(s)) + " ";
                line.append(reinterpret_cast<const char*>(s.data()), std::min<std::size_t>(s.size(), 12));
            }
            lines.push_back(line);
            from = at + 1;
        }
        if (scan.failed() || !index.finish()) {
            lines.push_back("failed");
            return lines;
        }
        if (pattern != text1) continue;
        std::vector<MarkerIndex::Event> events;
        bool all = false;
        if (!index.between(0, length, SIZE_MAX, events, all) || !all) lines.push_back("index failed");
        for (const MarkerIndex::Event& e : events)
            lines.push_back("marker " + std::to_string(e.marker) + " " + std::to_string(e.pos) + " high " +
                            std::to_string(e.before.high) + " refs " + std::to_string(e.before.refs) + " unsafe " +
                            std::to_string(e.before.unsafe));
    }
    return lines;
}

}  // namespace scan_outcome
