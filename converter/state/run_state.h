// state/: the run state (this header), the settings from the INI
// (settings.h) and what a run tells its log (report.h).
//
// The run state: every program-wide variable of a conversion run, gathered in
// one struct with one instance, `run`. The converter's steps share their state
// through it; a test starts each case with `run = RunState{}`.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quelmix {

using platform::Offset;
using Bytes = std::vector<std::byte>;

// Size of the fixed work windows buf1 and buf2, and the starting size of buf3
// and buf4.
inline constexpr std::size_t window_size = 8192;

// One record of the tag directory: its tag name and the offset of the name's
// first byte, just past the record's "<Tag>".
struct TagRec {
    TagRec* next = nullptr;
    TagRec* prev = nullptr;
    std::string name;
    Offset offset = 0;
};

// The tag directory: a doubly linked list of TagRec in file order. The deque
// owns the entries and keeps their addresses stable as it grows.
struct TagDir {
    std::deque<TagRec> store;
    TagRec* first = nullptr;
    TagRec* last = nullptr;

    void append(std::string name, Offset offset);
};

// The fast pass's bounds on memory: what it keeps in memory before it spills
// to its scratch files. Tests lower them so that every spill path runs.
struct FastLimits {
    std::size_t edits_per_block = 4096;        // 48 bytes per edit in memory, a few in the scratch file
    std::size_t resident_edit_blocks = 8;
    std::size_t content_cache_slots = 256;
    std::size_t content_cache_bytes = std::size_t{4} << 20;
    std::size_t store_compact_floor = std::size_t{64} << 20;  // garbage tolerated in the content store
    std::size_t dir_entries_per_block = 4096;  // 16 bytes per entry
    std::size_t sort_items = std::size_t{1} << 17;  // 32 bytes per item, per sorter
    unsigned name_hash_bits = 64;              // fewer make equal hashes of unequal names likely
    unsigned filter_bits = 24;                 // the duplicate filter: 2 bits per bucket, 4 MiB
    std::size_t scan_chunk = std::size_t{1} << 19;      // the directory scan reads the original in these
    unsigned scan_threads = 3;                          // threads that scan chunks, where processors are spare
    std::size_t index_events_per_block = 16384;         // marker occurrences, a few bytes each
    std::size_t record_events = 4096;  // a record handled on its own: its marker occurrences, 40 bytes each
    std::size_t write_piece = std::size_t{1} << 17;     // the final write's jobs: original bytes each (-c: 1.5 times as many)
    unsigned write_helpers = 2;                         // its converting threads, where processors are spare
    unsigned decode_write_helpers = 4;  // as many for -c, whose jobs need no room to grow (see output.cpp)
    std::size_t read_ahead_window = std::size_t{16} << 20;  // the final write asks for the original this far ahead
    bool read_ahead_always = false;  // also where memory could keep the original and the input (else: only where not)

    // Bounds so small that every spill path runs at once (n of 1 to 3).
    static FastLimits tiny(std::size_t n) {
        FastLimits t;
        t.edits_per_block = n + 1;
        t.resident_edit_blocks = 2;
        t.content_cache_slots = n;
        t.content_cache_bytes = 64;
        t.store_compact_floor = 64;
        t.dir_entries_per_block = n;
        t.sort_items = 16;
        t.name_hash_bits = static_cast<unsigned>(n);
        t.filter_bits = static_cast<unsigned>(n);
        t.scan_chunk = 61 * n;
        t.scan_threads = static_cast<unsigned>(n - 1);
        t.index_events_per_block = n;
        t.record_events = 4 * n;
        t.write_piece = 16 + 5 * n;
        t.write_helpers = static_cast<unsigned>(n - 1);
        t.decode_write_helpers = static_cast<unsigned>(n);
        t.read_ahead_window = 64 * n;
        t.read_ahead_always = true;
        return t;
    }
};

// What the run did, for the summary line of its log. The counters count
// what the per-record and per-element lines report, also when those lines
// are not written (log_lines=summary).
// An element that a check found the run would change: its record's tag
// name, its language's slot, where its content starts, and its length
// before and after.
struct ElementChange {
    std::string tag;
    std::size_t k = 0;
    Offset at = 0;
    std::int64_t before = 0, after = 0;
};

struct RunReport {
    std::int64_t records = 0;             // "<Tag>" lines: records walked
    std::int64_t elements_found = 0;      // "lang=" lines
    std::int64_t elements_converted = 0;  // found and changed
    std::int64_t elements_unchanged = 0;  // found, converted, the same bytes
    std::int64_t markers_not_found = 0;   // "not found" lines
    std::int64_t direction_scans = 0;     // "Try to define dest_code..." lines
    std::int64_t warnings = 0;            // directory warning and error lines written
    // References that decoding made into "<", ">" or "&", which the file's
    // markup may now take for its own.
    std::int64_t markup_decoded = 0;
    // Each tar_lang marker a search found at least once.
    std::array<bool, 8> marker_found{};
    Offset length_before = -1;            // the input's length at the start, -1 when not known
    Offset length_after = -1;             // and at the end
    std::int64_t started_ns = 0;          // platform::monotonic_ns() when the run began
    std::string input_logged;             // the input name escaped, made early: the summary of
                                          // a run out of memory needs no allocation for it
    bool summary_written = false;
    // --check: the changes as the walk meets them (from the end of the file
    // to its start), of which only the last max_changes_listed are listed,
    // and how many more there are. (A vector: an empty one allocates nothing,
    // so that a fresh run state can always be made.)
    std::vector<ElementChange> changes;
    std::int64_t changes_not_listed = 0;
};
inline constexpr std::size_t max_changes_listed = 10000;

// What a run does with its input: converts it in place, only reads it to
// tell what a conversion would change (--check), or writes its conversion
// into another file (-o).
enum class RunMode { in_place, check, copy };

// What the run is busy with, for the progress line on a terminal. The passes
// set the phase with start_phase (report.h) and update done and bytes as
// they go; checkpoint() shows it.
struct Progress {
    const char* phase = nullptr;  // e.g. "converting records"; null: nothing to show
    std::int64_t done = 0;        // units of the phase done, of total (0: not known)
    std::int64_t total = 0;
    std::int64_t bytes = 0;       // bytes of the input handled in the phase, for MB/s
    std::int64_t phase_started_ns = 0;
};

struct RunState {
    // Conversion direction: 0 = decide from the content, 1 = single byte to
    // multi-byte, any other value = multi-byte to single byte.
    std::int32_t dest_code = 0;
    // 1 when a command-line option chose the direction: the configuration's
    // dest_code is then not read.
    std::int32_t dest_code_flag = 0;

    std::string nm2;     // the input file name as given
    std::string nm0;     // the configuration file name
    // Why the INI is not trusted (owned or writable by another user), or
    // empty: such an INI is not read, and the run stops before its input.
    std::string ini_untrusted;
    std::string nm_log;  // the log file name
    std::string nm1;     // the backup file name: the input name and ".BAK" (name_input)
    // Where the INI and the log are (locations.h): --ini and --log as given,
    // and why the log is not beside the program, for the start line (empty
    // when it is there).
    std::optional<std::string> ini_option, log_option;
    std::string log_origin;
    // The command line was read strictly (command_line=strict), for the
    // start line.
    bool strict_command_line = false;
    RunMode mode = RunMode::in_place;
    bool restoring = false;  // --restore: an interrupted run's .BAK is put back, nothing converted
    std::string output;  // -o: the file the conversion goes to
    // Lines for the user about what the command line and the INI got wrong
    // or left unused: said on standard error and in the log at the start.
    std::vector<std::string> notices;
    // Standard error writes to the input: the lines for the user go to the
    // log only (not a byte into the file).
    bool stderr_is_input = false;

    platform::File f2;  // the input, open for reading and writing for the whole run
    platform::File f1;  // the backup, open from its copy to the end: the restore reads it
    // The input opened for reading only, before anything else: it holds the
    // run's lock on the input (so that a run that is refused never opened the
    // input for writing), and it is what f2 is opened again from.
    platform::File f2_held;
    // The input's directory, opened once at the start: the backup, its own
    // name, the mark and the scratch files are names in it, so that a
    // directory renamed or swapped meanwhile changes nothing the run does.
    // leaf2 and leaf1 are the input's and the backup's names there.
    platform::Dir dir2;
    std::string leaf2;
    std::string leaf1;
    // The input's name in dir2 as the directory stores it (leaf2, see
    // platform::name_as_stored), and the backup's names made from it (leaf1,
    // and nm1 with the directory part of nm2): every spelling of the input's
    // name meets the same backup and the same mark.
    void name_input(std::string stored) {
        leaf2 = std::move(stored);
        leaf1 = leaf2 + ".BAK";
        nm1 = platform::directory_prefix(nm2) + leaf1;
    }
    // The input's directory, opened on first use where the run did not open
    // it (a pass run on its own, in a test).
    const platform::Dir& input_directory() {
        if (!dir2.valid()) dir2 = platform::open_directory_of(nm2);
        return dir2;
    }

    Bytes buf1 = Bytes(window_size);  // backup chunks, tag-name reads
    Bytes buf2 = Bytes(window_size);  // search window, shift chunks
    Bytes buf3 = Bytes(window_size);  // one element's content as read
    Bytes buf4 = Bytes(window_size);  // the same content converted

    // The marker pairs: slot 2k opens and slot 2k+1 closes language element k.
    std::array<std::string, 8> tar_lang;
    // The records of the input, in file order.
    TagDir dir_f2;

    // Runs the direct pass (one tail shift per element) instead of the
    // fast pass; both give the same bytes and log lines.
    bool reference_pass = false;
    // The fast pass's memory bounds (tests lower them to exercise spilling).
    FastLimits fast_limits;
    // Set by the first write, move or read of the input that failed while it
    // was being edited: the run then ends with a non-zero status.
    int io_error = 0;
    // Set just before the first byte of the input is written: from then on a
    // failure is mended by restoring the input from its backup.
    bool input_touched = false;
    // The safety of the run (safety/): the input as it was found, whether
    // the mark beside it is this run's own (only then may a failure remove
    // it), and whether the input's name stopped naming the file converted.
    platform::FileInfo input_info;
    // The input's capabilities as found, which its first write drops: put
    // back after the final write (restore.h).
    bool has_capabilities = false;
    std::string capabilities;
    bool input_watched = false;
    bool mark_ours = false;
    bool input_moved = false;
    // The mark tied to the input itself (safety/mark.h: the tag), seen by a run on
    // any of its names: it is this run's own (set just before the first edit,
    // or adopted from an earlier run on this name that died before its first
    // edit), and whether the file system keeps tags at all.
    bool tag_ours = false;
    bool tags_kept = true;
    // The tag of a run on another name of the input: whether that name
    // still leads to the input.
    bool other_name_leads_here = false;
    // The mark of an earlier run found beside the input: what its backup was
    // when it was named, where the mark says.
    struct EarlierMark {
        bool has_backup = false;
        std::uint64_t device = 0, inode = 0;
        Offset size = 0;
        std::int64_t modified_ns = 0;
    } earlier_mark;
    // What the tag of an earlier run on this name says of its mark (the
    // mark's device and inode) and of its backup (its size), where the tag
    // is of a version that says it: only that very mark is the run's, and
    // only a .BAK of that size its backup.
    bool tag_names_mark = false;
    std::uint64_t tagged_mark_device = 0, tagged_mark_inode = 0;
    Offset tagged_backup_size = 0;
    // This run's own mark as it created it, for its tag.
    platform::FileInfo mark_info;
    // Another user's file at the mark's or the backup's name (safety/owners.h):
    // its name as shown and its owner. The run stops before any edit.
    std::string foreign_shown;
    std::uint32_t foreign_owner = 0;
    // This run's backup is complete, on disk, and at the backup's name, and
    // what it was then (nothing of the run writes it afterwards).
    bool backup_in_place = false;
    bool backup_named = false;  // it has the backup's name (its directory may not be flushed yet)
    platform::FileInfo backup_info;
    bool backup_info_known = false;
    // A backup started but not yet flushed and named (safety/backup.h:
    // start_backup): the old backup at its name, held locked until it is
    // replaced, and the new one's own name where the file system gives no
    // unnamed files. While copying, its copy still runs on a thread of its
    // own (run.f2 into run.f1) and is not yet checked (backup_copied).
    struct PendingBackup {
        bool active = false;
        platform::File held;
        std::string own_name;
        bool copying = false;
        platform::CopyBehind copy;
        std::jthread writeback;  // starts its bytes for the disk meanwhile
    } pending_backup;
    // Why the input was not edited after all: finishing the backup failed
    // (a Backup value of safety/backup.h other than made), or the mark could not be
    // written. The run then ends with status 1, as if it had not started.
    int backup_refused = 0;
    bool mark_refused = false;
    // The error of the first step of the backup that failed (0: none), for
    // the line that says why there is no backup.
    int backup_error = 0;
    // Set once the converted input is on disk and its mark is gone: from then
    // on nothing turns the status into a failure (a closed output, a stop
    // signal during the key wait, memory). committed_status is the status to
    // end with.
    bool committed = false;
    int committed_status = 0;
    // Counters of the summary line.
    RunReport report;
    Progress progress;
    // log_lines=summary: the per-record and per-element lines are counted
    // in the summary line instead of written.
    bool log_summary_only = false;
    // ascii_references=keep: decoding leaves the references to bytes below
    // 128 (and those that wrap to them) as they are, so that no "&#060;"
    // becomes a "<" of the file's markup.
    bool keep_ascii_references = false;
    // The configuration has been read: at start-up, before the first line
    // of the log, which names the direction it gives. It is read once.
    bool settings_loaded = false;

    // Records err (EIO when the call left none) as the run's failure, unless
    // an earlier failure is recorded already: the first one is the one reported.
    void note_failure(int err) {
        if (io_error == 0) io_error = err != 0 ? err : EIO;
    }

    // Capacities of buf3 and buf4: they grow as an element needs, and shrink
    // back only when the elements are done (release_content_buffers).
    std::int64_t lbuf3() const { return static_cast<std::int64_t>(buf3.size()); }
    std::int64_t lbuf4() const { return static_cast<std::int64_t>(buf4.size()); }
    void release_content_buffers() {
        if (buf3.size() > window_size) Bytes(window_size).swap(buf3);
        if (buf4.size() > window_size) Bytes(window_size).swap(buf4);
    }
};

extern RunState run;

// An offset as printed by "%08" PRIX64 in log lines.
inline std::uint64_t hex(Offset v) { return static_cast<std::uint64_t>(v); }

}  // namespace quelmix
