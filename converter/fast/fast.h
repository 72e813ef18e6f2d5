// fast/: the fast pass and every piece of it (see walk.cpp for the whole).
//
// The fast pass: the direct pass's result and log through pending edits, in
// time linear in the file's size plus the bytes converted and in bounded
// memory; the input is written once, in one forward pass at the end. Also
// the same pass with its output compared with a file instead of written,
// behind the check of an interrupted earlier run.
#pragma once

#include "safety/guard.h"
#include "state/run_state.h"

namespace quelmix {

// The whole conversion of the input, as convert_records_reference gives it.
void convert_records_fast();
// The conversion of original (only read) written into out, a new empty
// file: the bytes that the run in place would leave in original. False
// where it fails (run.io_error says why) or is stopped.
bool convert_into(const platform::File& original, const platform::File& out);
// What converting original would change, without writing anything: the
// run's report counts it and lists the changes (RunMode::check), and its
// length_after is the converted length.
bool check_conversion(const platform::File& original);
// Whether converting original with this run's settings (marker pairs and
// direction) gives exactly the bytes of candidate. The check of an earlier
// interrupted run: it converts nothing in place, writes neither file, logs
// nothing and counts nothing into the run's report; dest_code stays as it
// was.
Match conversion_matches(const platform::File& original, const platform::File& candidate);
// The fast pass over original, its output compared with candidate instead of
// written (conversion_matches without the quiet).
Match compare_conversion(const platform::File& original, const platform::File& candidate);

}  // namespace quelmix
