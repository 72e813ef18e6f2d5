// The conversion pass: the marker pairs, the direction and the log keys from
// the configuration (and why it gives no marker pair, when it gives none), the
// tag directory, then every record from the last in the file to the first
// and, in each, every configured language element: found, converted, and
// written back in place with the rest of the file shifted.
//
// Working from the last record to the first keeps the directory's offsets
// exact: an edit changes the file only from the edited content onward, and
// every record still to be handled lies before it.
#include <algorithm>
#include <cinttypes>
#include <climits>

#include "converter.h"
#include "guard.h"
#include "report.h"
#include "support/micro.h"

namespace quelmix {

std::int32_t parse_code(std::string_view text) {
    text = micro::skip_space(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        v = std::min<std::int64_t>(v * 10 + (c - '0'), std::int64_t{INT32_MAX} + 1);
    }
    if (negative) v = -v;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

namespace {

// Finds, converts and writes back the element of one marker pair, searching
// from the record's offset. False when the file could not be written.
bool convert_pair(const TagRec& rec, const std::string& open, const std::string& close) {
    Offset pp1 = run_upto(run.f2, rec.offset, open);
    if (pp1 < 0) {
        log_not_found(open);
        return true;
    }
    Offset end = run_upto(run.f2, pp1, close);
    if (end < 0) {
        log_not_found(close);
        return true;
    }
    Offset pp2 = end - static_cast<Offset>(close.size());
    std::int64_t l1 = pp2 - pp1;
    log_element(open, pp1, pp2, l1);
    std::int64_t l2 = convert_content(pp1, l1);
    if (l2 < 0) return false;  // logged; nothing unread is written, and the run stops
    // A conversion changes the bytes exactly when it changes their count. The
    // write-back happens also when nothing changed (the same bytes go back to
    // the same place).
    note_element_result(l2 != l1);

    if (!run.input_touched && !(begin_editing() && start_writing())) return false;
    int before = run.io_error;
    move_tail(run.f2, pp2, l2 - l1);
    if (run.io_error != before) return false;
    if (platform::seek(run.f2, pp1) != pp1 ||
        !platform::write(run.f2, {run.buf4.data(), static_cast<std::size_t>(l2)})) {
        micro::wrlog("write failed: pp1=%08" PRIX64 " l2=%" PRId64 "\n", hex(pp1), l2);
        run.note_failure(platform::last_error());
        return false;
    }
    return true;
}

// Whether a key that takes one of two words holds the second; the first
// is the default, also for any other value (ini_check.h names those).
bool second_word(std::string_view key, std::string_view second) { return micro::cfg_get_param(key, 0) == second; }

// The part of the configuration that lookups search, as a message names it:
// nothing when the file has no header; otherwise the part and, with `why`,
// why it is the one in use.
std::string part_in_use(bool why) {
    if (micro::cfg.parts.size() == 1) return "";
    if (micro::cfg.cur_part == 0)
        return why ? " in the unnamed part at the top, the part in use (the last header of the file is empty)"
                   : " in the unnamed part at the top";
    std::string name = " in [" + micro::cfg.parts[micro::cfg.cur_part].name + "]";
    return why ? name + ", the part in use (the last header of the file)" : name;
}

bool has_key(const micro::CfgPart& part, std::string_view key) {
    return std::any_of(part.entries.begin(), part.entries.end(),
                       [&](const micro::CfgParam& p) { return !p.is_comment && p.key == key; });
}

}  // namespace

void load_settings() {
    if (run.settings_loaded) return;  // read once: at start-up, before the pass
    micro::cfg_load(run.nm0);
    for (std::size_t i = 0; i < run.tar_lang.size(); ++i)
        run.tar_lang[i] = micro::xstrcpy(micro::cfg_get_param("tar_lang", static_cast<int>(i)));
    if (run.dest_code_flag == 0) run.dest_code = parse_code(micro::cfg_get_param("dest_code", 0));
    run.log_summary_only = second_word("log_lines", "summary");
    if (second_word("log_flush", "batch")) micro::set_log_flush(micro::LogFlush::batch);
    run.settings_loaded = true;
}

std::string settings_problem() {
    if (!run.tar_lang[0].empty() && !run.tar_lang[1].empty()) return {};
    if (micro::cfg.parts.empty()) return "not read";
    if (micro::cfg.open_error == EINVAL) return "unreadable (not a regular file)";
    if (micro::cfg.open_error == EFBIG)
        return "unreadable (larger than " + std::to_string(micro::max_file_bytes >> 20) + " MiB)";
    if (micro::cfg.open_error != 0) return "cannot be read (" + platform::error_text(micro::cfg.open_error) + ")";
    const micro::CfgPart& part = micro::cfg.parts[micro::cfg.cur_part];
    if (has_key(part, "tar_lang"))
        return "tar_lang" + part_in_use(false) + " begins with an empty marker, so no marker pair is used";
    std::string problem = "no tar_lang" + part_in_use(true);
    // What the user most likely meant: tar_lang in another part, or a
    // misspelled key in this one.
    for (const micro::CfgPart& other : micro::cfg.parts) {
        if (&other != &part && has_key(other, "tar_lang"))
            return problem + "; tar_lang in " + (other.name.empty() ? "the unnamed part" : "[" + other.name + "]") +
                   " is not used";
    }
    std::string keys;
    for (const micro::CfgParam& p : part.entries)
        if (!p.is_comment) keys += (keys.empty() ? "" : ", ") + p.key;
    if (!keys.empty()) problem += " (keys there: " + keys + ")";
    return problem;
}

void convert_records() {
    load_settings();
    if (run.reference_pass)
        convert_records_reference();
    else
        convert_records_fast();
}

void convert_records_reference() {
    get_dir(run.f2, run.dir_f2);
    if (run.dir_f2.first == nullptr) log_no_records();
    const Offset length = platform::length(run.f2);
    start_phase("converting records", static_cast<std::int64_t>(run.dir_f2.store.size()));
    for (const TagRec* rec = run.dir_f2.last; rec != nullptr; rec = rec->prev) {
        note_progress(run.progress.done + 1, length - rec->offset);  // the walk goes from the end of the file
        log_tag(rec->name);
        for (std::size_t k = 0; k < 4; ++k) {
            const std::string& open = run.tar_lang[2 * k];
            const std::string& close = run.tar_lang[2 * k + 1];
            if (open.empty() || close.empty()) break;
            // A failed shift or write has left the file damaged from this
            // element on; editing further would only move damaged bytes.
            if (stop_requested() || !convert_pair(*rec, open, close)) {
                log_stopped();
                return;
            }
        }
    }
    if (run.log_summary_only) log_duplicate_names(run.dir_f2);
}

void log_no_records() {
    micro::wrlog("No records (<TEXT> with <Tag>name</Tag>) in %s\n", micro::escape_name(run.nm2).c_str());
}

bool stop_requested() {
    if (checkpoint()) return false;
    int sig = platform::stop_signal();
    if (sig != 0) micro::wrlog("Stopped by signal %d\n", sig);
    return sig != 0;
}

void log_stopped() {
    // The backup is named only once it is complete and on disk, just before
    // the first edit: before that, the input is what it was.
    if (run.input_touched)
        micro::wrlog("Conversion stopped: the original is in %s\n", micro::escape_name(run.nm1).c_str());
    else
        micro::wrlog("Conversion stopped before the first edit: %s was not changed\n",
                     micro::escape_name(run.nm2).c_str());
}

}  // namespace quelmix
