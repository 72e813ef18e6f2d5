// What a run takes from its INI: the marker pairs, the direction and the log
// keys, read once into the run state; and, when the INI gives no marker pair,
// why, in words that point at the likely mistake.
#include "state/settings.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "state/run_state.h"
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
    if (micro::cfg.parts.empty() && run.ini_untrusted.empty()) micro::cfg_load(run.nm0);  // never another's
    for (std::size_t i = 0; i < run.tar_lang.size(); ++i)
        run.tar_lang[i] = micro::xstrcpy(micro::cfg_get_param("tar_lang", static_cast<int>(i)));
    if (run.dest_code_flag == 0) run.dest_code = parse_code(micro::cfg_get_param("dest_code", 0));
    run.log_summary_only = second_word("log_lines", "summary");
    if (second_word("log_flush", "batch")) micro::set_log_flush(micro::LogFlush::batch);
    run.keep_ascii_references = second_word("ascii_references", "keep");
    run.settings_loaded = true;
}

bool strict_command_line() { return second_word("command_line", "strict"); }

std::string ini_unreadable() {
    if (micro::cfg.open_error == EINVAL) return "unreadable (not a regular file)";
    if (micro::cfg.open_error == EFBIG)
        return "unreadable (larger than " + std::to_string(micro::max_file_bytes >> 20) + " MiB)";
    if (micro::cfg.open_error != 0) return "cannot be read (" + platform::error_text(micro::cfg.open_error) + ")";
    if (micro::cfg.parts.empty()) return "not read";
    if (micro::cfg.form == micro::CfgStore::Form::utf16)
        return "saved as UTF-16 (\"Unicode\"), which is not read: save it as UTF-8 or as ANSI";
    return {};
}

std::string settings_problem() {
    if (!run.tar_lang[0].empty() && !run.tar_lang[1].empty()) return {};
    if (std::string why = ini_unreadable(); !why.empty()) return why;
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

}  // namespace quelmix
