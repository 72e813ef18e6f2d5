// What the INI got wrong, read from the configuration store after the load:
// each entry of the part in use against the keys that quelmix reads, and
// the values of those keys against what they take.
#include "frame/ini_check.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "frame/command_line.h"
#include "state/run_state.h"
#include "state/settings.h"
#include "support/micro.h"

namespace quelmix {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The edit distance of a and b, a swap of two neighbours counting as one
// edit, case ignored.
std::size_t distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// A dest_code that reads as a number: an optional sign and digits only.
bool is_number(std::string_view v) {
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) v.remove_prefix(1);
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string direction_read(std::int32_t code) {
    return code == 0 ? "0, auto mode" : code == 1 ? "1, like -b" : std::to_string(code) + ", like -c";
}

// The marker pairs that are never used: a marker without its pair, and the
// pairs after an empty marker (which ends the list). An empty first marker
// is told elsewhere (the run then has nothing to convert).
void check_markers(const micro::CfgParam& p, std::vector<std::string>& out, const std::string& head) {
    const auto value = [&](int i) -> const std::string& { return p.values[static_cast<std::size_t>(i)]; };
    for (int k = 0; 2 * k < p.count; ++k) {
        const std::string& open = value(2 * k);
        const bool has_close = 2 * k + 1 < p.count;
        const std::string empty;
        const std::string& close = has_close ? value(2 * k + 1) : empty;
        if (!open.empty() && !close.empty()) continue;
        if (!open.empty() && !has_close) {
            out.push_back(head + "tar_lang has an odd number of markers: " + open +
                          " has no closing marker and is not used");
        } else if (k > 0 && !open.empty()) {
            out.push_back(head + "tar_lang: " + open + " has an empty closing marker and is not used");
        } else if (k > 0 && !close.empty()) {
            out.push_back(head + "tar_lang: " + close + " has an empty opening marker and is not used");
        }
        if (k == 0 && (open.empty() || close.empty()) && has_close) return;  // nothing is used at all: said elsewhere
        std::string rest;
        for (int i = 2 * k + 2; i < p.count; ++i)
            if (!value(i).empty()) rest += (rest.empty() ? "" : ",") + value(i);
        if (!rest.empty())
            out.push_back(head + "tar_lang: the markers after an empty one are never used: " + rest);
        return;
    }
}

// What the markers in use look like, where that is likely a mistake: in
// quotes (which are part of the marker: no file holds "<French>" with its
// quotes), or more than four pairs (the store keeps eight values).
void check_marker_forms(const micro::CfgParam& p, std::vector<std::string>& out, const std::string& head) {
    for (int i = 0; i < p.count; ++i) {
        const std::string& m = p.values[static_cast<std::size_t>(i)];
        if (m.empty()) break;  // the list ends here (said by check_markers)
        if (m.size() >= 2 && (m.front() == '"' || m.front() == '\'') && m.back() == m.front())
            out.push_back(head + "tar_lang: the marker " + m + " is in quotes, which are part of it: write " +
                          m.substr(1, m.size() - 2) + " without them");
    }
    if (!p.dropped.empty())
        out.push_back(head + "tar_lang has more than four pairs: " + p.dropped +
                      " is not used (quelmix converts at most four languages)");
}

void check_word(const micro::CfgParam& p, std::string_view first, std::string_view second,
                std::vector<std::string>& out, const std::string& head) {
    const std::string& v = p.values[0];
    if (v.empty() || v == first || v == second) return;
    out.push_back(head + p.key + "=" + v + " is neither " + std::string(first) + " nor " + std::string(second) +
                  ": " + std::string(first) + " is used");
}

}  // namespace

std::string_view nearest_key(std::string_view key) {
    std::string_view best;
    std::size_t best_distance = 3;
    for (std::string_view known : known_keys) {
        if (std::size_t d = distance(key, known); d < best_distance) {
            best = known;
            best_distance = d;
        }
    }
    return best;
}

std::vector<std::string> ini_mistakes() {
    std::vector<std::string> out;
    const micro::CfgStore& cfg = micro::cfg;
    if (cfg.parts.empty()) return out;
    const micro::CfgPart& part = cfg.parts[cfg.cur_part];
    const std::string head = "quelmix: " + run.nm0 + ": ";
    const std::string where = cfg.parts.size() == 1 ? "" : cfg.cur_part == 0 ? " in the unnamed part at the top"
                                                                              : " in [" + part.name + "]";
    if (cfg.form == micro::CfgStore::Form::utf8_mark)
        out.push_back(head + "begins with a UTF-8 byte-order mark, which is read as if it were not there");
    std::vector<std::string_view> seen;  // only the first entry of a key is read
    for (const micro::CfgParam& p : part.entries) {
        if (p.is_comment) continue;
        if (std::find(std::begin(known_keys), std::end(known_keys), p.key) == std::end(known_keys)) {
            std::string line = head + "unknown key " + p.key + where + ", ignored";
            if (std::string_view near = nearest_key(p.key); !near.empty())
                line += " (did you mean " + std::string(near) + "?)";
            out.push_back(line);
            continue;
        }
        if (std::find(seen.begin(), seen.end(), p.key) != seen.end()) continue;
        seen.push_back(p.key);
        if (p.key == "tar_lang") {
            check_markers(p, out, head);
            check_marker_forms(p, out, head);
        } else if (p.key == "dest_code") {
            if (const std::string& v = p.values[0]; !v.empty() && !is_number(v))
                out.push_back(head + "dest_code=" + v + " is not a number: it reads as " +
                              direction_read(parse_code(v)) + " (0 auto, 1 like -b, 2 like -c)");
        } else if (p.key == "log_lines") {
            check_word(p, "all", "summary", out, head);
        } else if (p.key == "log_flush") {
            check_word(p, "line", "batch", out, head);
        } else if (p.key == "ascii_references") {
            check_word(p, "decode", "keep", out, head);
        } else if (p.key == command_line_key) {
            check_word(p, as_specified_word, strict_word, out, head);
        }
    }
    return out;
}

}  // namespace quelmix
