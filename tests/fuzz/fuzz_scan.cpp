// Fuzz target: the forward scan cut into chunks of every size, alone and
// with helper threads, against one chunk of the whole file. The first byte
// picks the markers and what is counted (as -b or as -c counts, and which
// decoded bytes make a reference unsafe); the rest is the file. Every cut
// must find the same "<TEXT>", "<Tag>" and names, and the same marker
// occurrences with the same counts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "scan_outcome.h"
#include "state/run_state.h"

namespace {

const std::vector<std::vector<std::string>> marker_sets = {
    {"<a>", "</a>", "<b>", "</b>"},
    {"|", "&#", "<a>", "</a>"},
    {"<Tag>", "</Tag>", ";", "\xE9"},
    {"<a", "<a>", "a>", "</a>", "#", "0"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 600) return 0;
    using quelmix::run;
    const std::uint8_t pick = data[0];
    run = quelmix::RunState{};
    run.nm2 = fuzz::put("scan.xml", std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    const platform::File file = platform::open_rw(run.nm2);
    if (!file.valid()) std::abort();
    const auto length = static_cast<platform::Offset>(size - 1);
    const std::vector<std::string>& markers = marker_sets[pick % marker_sets.size()];
    quelmix::Counting counting;
    counting.high = (pick & 4) == 0;
    counting.refs = (pick & 4) != 0;
    const std::string unsafe = (pick & 8) ? "<>/a|&#;\xE9" : "<>";
    for (unsigned char b : unsafe) counting.unsafe[b] = true;
    quelmix::FastLimits whole;
    whole.scan_chunk = size;
    whole.scan_threads = 0;
    const std::vector<std::string> expected = scan_outcome::scan(file, length, markers, counting, whole);
    for (std::size_t chunk = 1; chunk < size; ++chunk) {
        for (unsigned threads : {0u, 2u}) {
            quelmix::FastLimits cut = whole;
            cut.scan_chunk = chunk;
            cut.scan_threads = threads;
            if (scan_outcome::scan(file, length, markers, counting, cut) != expected) std::abort();
        }
    }
    return 0;
}
