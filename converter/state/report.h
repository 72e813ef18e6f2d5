// What a run tells its log, in one place: the per-record and per-element
// lines that both passes write (so that they stay identical), the directory's
// messages, the counters behind them, and the run's first and last lines.
// Also the checkpoint that every long phase calls, which draws the progress
// line on a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state/run_state.h"

namespace quelmix {

// "<Tag>%s\n" for the record about to be converted.
void log_tag(std::string_view name);
// Whether the record lines are written (not with log_lines=summary): a pass
// need not read a name that no line shows.
inline bool records_logged() { return !run.log_summary_only || run.mode == RunMode::check; }
// "%s not found\n" for the marker of tar_lang slot `slot` (2k opens and
// 2k + 1 closes pair k) that the search did not find.
void log_not_found(std::size_t slot);
// "lang=%s pp1=%08X pp2=%08X l1=%d\n" for an element of pair k found.
void log_element(std::size_t k, Offset pp1, Offset pp2, std::int64_t l1);
// The markers in use that no search of the run found, each once: they are in
// no record of the file (a misspelt marker, as a rule).
std::vector<std::string> markers_never_found();
// The two lines around a direction scan.
void log_detection_start();
void log_detection_result(std::int32_t dest_code);
// An element was converted and written back: changed, or the same bytes.
void note_element_result(bool changed);
// The same, for an element of record `tag`, language slot k, whose content at
// `at` goes from before to after bytes; a check lists it where it changes.
// The walk goes from the last record to the first, so the lowest offsets
// come last.
void note_element(std::string_view tag, std::size_t k, Offset at, std::int64_t before, std::int64_t after);
// With log_lines=summary the five kinds of line above are only counted.

// The duplicate-name warnings of one record that has `earlier` records of the
// same name before it: one "Warning: Tag '%s' already exists\n" for each of
// the first max_duplicate_warnings of them, then one line with the number of
// the others, so that the log stays linear in the number of records.
// With log_lines=summary these lines are not written: the pass, once it has
// walked every record, writes one line per name that several records carry
// instead (log_duplicate_name), in the order of their first records.
inline constexpr std::uint64_t max_duplicate_warnings = 16;
void log_duplicates(std::string_view name, std::uint64_t earlier);
// "Warning: Tag '%s' names %d records, the first two at %08X and %08X\n".
void log_duplicate_name(std::string_view name, std::uint64_t records, Offset first, Offset second);
// "Error: </Tag> not found at %08X\n".
void log_missing_end(Offset p);

// The first line of a run: "quelmix: start NAME (ABSOLUTE), direction D,
// INI PATH", D being the direction asked for and where it comes from.
void log_start(const std::string& absolute_input);
// The last line of a run: "quelmix: summary direction=... records=... found=...
// converted=... unchanged=... not_found=... scans=... warnings=...
// bytes=BEFORE->AFTER status=S elapsed=1.234s file=NAME". Written once; the
// later calls do nothing.
void log_summary(int status);
// Logs that the input holds no records.
void log_no_records();
// Logs that a failed write or a stop request ended the pass, and where the
// original is.
void log_stopped();

// Called by every long phase at least every 0.1 s of its work. False when a
// stop signal asked the run to end (the phase then stops at once). When the
// progress line is on, it is redrawn here, a few times a second, once the run
// has lasted a second.
bool checkpoint();
// True (and logged) when a signal asked the run to stop.
bool stop_requested();
// A new phase of the run for the progress line: its name ("converting
// records") and the number of units it will do (0 when not known). The pass
// then sets run.progress.done and run.progress.bytes as it goes.
void start_phase(const char* name, std::int64_t total);
// How far the phase has come: units done, and bytes of the input handled.
inline void note_progress(std::int64_t done, std::int64_t bytes) {
    run.progress.done = done;
    run.progress.bytes = bytes;
}
// Turns the progress line on standard error on or off (main decides: only
// where standard error is a terminal that the log does not write to).
void show_progress(bool on);
// Clears the progress line from the terminal, if it is shown, before other
// output.
void erase_progress();

}  // namespace quelmix
