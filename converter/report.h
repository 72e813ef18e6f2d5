// What a conversion pass tells its log, in one place: the per-record and
// per-element lines that both passes write (so that they stay identical), the
// directory's messages, and the counters of the run's summary line. Also the
// checkpoint that every long phase calls.
#pragma once

#include <cstdint>
#include <string_view>

#include "run_state.h"

namespace quelmix {

// "<Tag>%s\n" for the record about to be converted.
void log_tag(std::string_view name);
// "%s not found\n" for a marker that the search did not find.
void log_not_found(std::string_view marker);
// "lang=%s pp1=%08X pp2=%08X l1=%d\n" for an element found.
void log_element(std::string_view open, Offset pp1, Offset pp2, std::int64_t l1);
// The two lines around a direction scan.
void log_detection_start();
void log_detection_result(std::int32_t dest_code);
// An element was converted and written back: changed, or the same bytes.
void note_element_result(bool changed);

// The duplicate-name warnings of one record that has `earlier` records of the
// same name before it.
void log_duplicates(std::string_view name, std::uint64_t earlier);
// "Error: </Tag> not found at %08X\n".
void log_missing_end(Offset p);

// Called by every long phase at least every 0.1 s of its work. False when a
// stop signal asked the run to end (the phase then stops at once).
bool checkpoint();

}  // namespace quelmix
