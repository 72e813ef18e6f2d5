// The converter's operations, in the order a run uses them: the windowed
// search, the tag directory, the conversion of one element's content, the
// in-place tail shift and the pass over records and marker pairs. They work on
// the run state (run_state.h) and report through the log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "run_state.h"

namespace quelmix {

// The offset just past the first occurrence of pattern that begins at or
// after offset, searched through the 8192-byte window buf2; -1 when there is
// none up to the end of the file.
Offset run_upto(const platform::File& fd, Offset offset, std::string_view pattern);

// Lists the records of the file (each "<TEXT>" followed by "<Tag>name</Tag>")
// in file order, appending them to dir; warns of duplicate names and reports
// names without an end.
void get_dir(const platform::File& fd, TagDir& dir);
// With log_lines=summary, at the end of the pass: one line for each name
// that several records of dir carry, in the order of their first records.
void log_duplicate_names(const TagDir& dir);

// Moves every byte from offset to the end of the file by shift bytes, in
// place, through buf2, and fixes the file's length.
void move_tail(const platform::File& fd, Offset offset, Offset shift);

// Converts the l1 content bytes at pp1 of the input into buf4 and returns the
// converted length; decides the direction first when it is still open. -1
// when the element cannot be converted (logged): nothing is to be written.
std::int64_t convert_content(Offset pp1, std::int64_t l1);
// The direction scan with its two log lines; it loads the content into buf3
// first, and says whether that load succeeded.
bool define_dest_code(Offset pp1, std::int64_t l1);
bool load_content(Offset pp1, std::int64_t l1);
std::int64_t encode_content(std::int64_t l1);
// For a pass that reads the content itself: buf3 made to hold l1 bytes
// (false, and logged, when memory runs out); a content that could not be read
// in full logged as skipped; and convert_content's steps after the load, on
// the content in place (buf3, or bytes elsewhere).
bool reserve_content(Offset pp1, std::int64_t l1);
void skip_unread(Offset pp1, std::int64_t l1, std::int64_t got);
std::int64_t convert_span(Offset pp1, std::span<const std::byte> content);
std::int64_t decode_content(std::int64_t l1);

// The whole conversion pass: reads the configuration, builds the tag
// directory, then converts every configured element of every record, from the
// last record to the first, writing each back in place.
void convert_records();

// The direct pass, one tail shift per converted element: the reference
// for the fast pass, chosen by run.reference_pass.
void convert_records_reference();
// The same result through pending edits, written in one forward pass at the end.
void convert_records_fast();
// Reads the marker pairs, the direction and the log keys (log_lines,
// log_flush) from the configuration, once per run.
void load_settings();
// The configuration's dest_code as a decimal number: leading white space and
// one sign accepted, reading stops at the first non-digit, no digits give 0.
// Values beyond the 32-bit range are clamped (all of them decode anyway).
std::int32_t parse_code(std::string_view text);
// Why the configuration gives no marker pair (the INI missing, no tar_lang in
// the part in use, an empty first marker), for the user; empty when it gives
// one.
std::string settings_problem();
// Logs that the input holds no records.
void log_no_records();
// True (and logged) when a signal asked the run to stop.
bool stop_requested();

// What a comparison of files found.
enum class Match {
    same,
    different,
    failed,  // could not tell: run.io_error says why (ENOMEM, a read error,
             // EINTR for a stop request)
};
// Whether the two open files hold the same bytes; stops at a stop request.
Match same_bytes(const platform::File& a, const platform::File& b);
// Whether converting original with this run's settings (marker pairs and
// direction) gives exactly the bytes of candidate. The check of an earlier
// interrupted run: it converts nothing in place, writes neither file, logs
// nothing and counts nothing into the run's report; dest_code stays as it
// was.
Match conversion_matches(const platform::File& original, const platform::File& candidate);
// The fast pass over original, its output compared with candidate instead of
// written (conversion_matches without the quiet).
Match compare_conversion(const platform::File& original, const platform::File& candidate);
// Logs that a failed write stopped the pass.
void log_stopped();

}  // namespace quelmix
