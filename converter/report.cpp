// The log lines of a conversion pass and the counters behind the summary
// line. Both passes (the direct one and the fast one) call these, so their
// logs cannot drift apart.
#include "report.h"

#include <cinttypes>

#include "support/micro.h"

namespace quelmix {

void log_tag(std::string_view name) {
    ++run.report.records;
    micro::wrlog("<Tag>%.*s\n", static_cast<int>(name.size()), name.data());
}

void log_not_found(std::string_view marker) {
    ++run.report.markers_not_found;
    micro::wrlog("%.*s not found\n", static_cast<int>(marker.size()), marker.data());
}

void log_element(std::string_view open, Offset pp1, Offset pp2, std::int64_t l1) {
    ++run.report.elements_found;
    micro::wrlog("lang=%.*s pp1=%08" PRIX64 " pp2=%08" PRIX64 " l1=%" PRId64 "\n", static_cast<int>(open.size()),
                 open.data(), hex(pp1), hex(pp2), l1);
}

void log_detection_start() { micro::wrlog("Try to define dest_code...\n"); }

void log_detection_result(std::int32_t dest_code) { micro::wrlog("dest code has ben set to %d\n", dest_code); }

void note_element_result(bool changed) { ++(changed ? run.report.elements_converted : run.report.elements_unchanged); }

void log_duplicates(std::string_view name, std::uint64_t earlier) {
    for (std::uint64_t k = 0; k < earlier; ++k) {
        if (k % 1024 == 0 && !checkpoint()) return;  // a stop request: the run ends anyway
        ++run.report.warnings;
        micro::wrlog("Warning: Tag '%.*s' already exists\n", static_cast<int>(name.size()), name.data());
    }
}

void log_missing_end(Offset p) {
    ++run.report.warnings;
    micro::wrlog("Error: </Tag> not found at %08" PRIX64 "\n", hex(p));
}

bool checkpoint() { return platform::stop_signal() == 0; }

}  // namespace quelmix
