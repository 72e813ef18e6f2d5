// direct/: the direct pass, the reference that the fast pass must match.
//
// The direct pass: the reference conversion, one tail shift per converted
// element. Its steps, in the order a run uses them: the windowed search, the
// tag directory, the in-place tail shift and the pass over records and
// marker pairs. They work on the run state (state/run_state.h) and report
// through the log. The fast pass (fast/fast.h) gives the same bytes and log.
#pragma once

#include <string_view>

#include "state/run_state.h"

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

// The direct pass over the whole input: the tag directory, then every
// configured element of every record, from the last record to the first,
// each converted and written back in place with the rest of the file shifted.
void convert_records_reference();

}  // namespace quelmix
