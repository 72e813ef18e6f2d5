// The conversion of one language element, as both passes do it: the
// direction decided from the content while it is open (with its two log
// lines), buf4 sized for the worst case, and the content converted into buf4.
// The direct pass reads the content from the input into buf3 first; the fast
// pass hands it in place.
#pragma once

#include <cstdint>
#include <span>

#include "state/run_state.h"

namespace quelmix {

// Converts the l1 content bytes at pp1 of the input into buf4 and returns the
// converted length; decides the direction first when it is still open. -1
// when the element cannot be converted (logged): nothing is to be written.
// The references it decodes into "<", ">" or "&" are counted in the run's
// report (the direct pass writes every conversion it makes).
std::int64_t convert_content(Offset pp1, std::int64_t l1);
// The direction scan with its two log lines; it loads the content into buf3
// first, and says whether that load succeeded.
bool define_dest_code(Offset pp1, std::int64_t l1);
bool load_content(Offset pp1, std::int64_t l1);
std::int64_t encode_content(std::int64_t l1);
std::int64_t decode_content(std::int64_t l1);
// For a pass that reads the content itself: buf3 made to hold l1 bytes
// (false, and logged, when memory runs out); a content that could not be read
// in full logged as skipped; and convert_content's steps after the load, on
// the content in place (buf3, or bytes elsewhere).
bool reserve_content(Offset pp1, std::int64_t l1);
void skip_unread(Offset pp1, std::int64_t l1, std::int64_t got);
// markup, where given, adds the references decoded into "<", ">" or "&".
std::int64_t convert_span(Offset pp1, std::span<const std::byte> content, std::int64_t* markup = nullptr);

}  // namespace quelmix
