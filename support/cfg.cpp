// The configuration store: reads lines of at most 255 bytes at a time (a
// longer line is handled piece by piece, but a comment stays one comment),
// classifies each as empty, white space, comment, part header, key line or
// other, and keeps what it finds.
#include "cfg.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log.h"
#include "platform/platform.h"
#include "strutil.h"

namespace micro {

CfgStore cfg;

namespace {

const std::string empty_value;

CfgPart& current() { return cfg.parts[cfg.cur_part]; }

void select_part(std::string_view line) {
    std::string_view rest = line.substr(1);  // after the "["
    std::string name(rest.substr(0, rest.find(']')));
    uneol(name);
    name = std::string(skip_space(name));
    for (std::size_t i = 0; i < cfg.parts.size(); ++i) {
        if (cfg.parts[i].name == name) {
            cfg.cur_part = i;
            return;
        }
    }
    cfg.parts.push_back(CfgPart{std::move(name), {}});
    cfg.cur_part = cfg.parts.size() - 1;
}

// One value: leading white space skipped, then the trailing strip.
std::string trimmed(std::string_view field) {
    std::string v(skip_space(field));
    uneol(v);
    return v;
}

void add_key(std::string_view content, std::size_t eq) {
    std::string key(content.substr(0, eq));
    uneol(key);
    if (key.empty()) return;
    CfgParam p;
    p.key = std::move(key);
    std::string_view rest = content.substr(eq + 1);
    for (;;) {
        std::size_t comma = rest.find(',');
        p.values[static_cast<std::size_t>(p.count++)] = trimmed(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
        if (p.count == 8) {
            p.dropped = std::string(rest);
            break;
        }
    }
    current().entries.push_back(std::move(p));
}

void add_comment(std::string_view text) {
    CfgParam p;
    p.is_comment = true;
    p.comment = std::string(text);
    current().entries.push_back(std::move(p));
}

// One line or piece, already cut at its first NUL.
void handle_line(std::string line) {
    uneol(line);
    if (line.empty()) return;
    std::string_view content = skip_space(line);
    if (content.empty()) {
        add_comment("");
    } else if (content.front() == '#') {
        add_comment(content);
    } else if (content.front() == '[') {
        select_part(content);
    } else if (std::size_t eq = content.find('='); eq != std::string_view::npos) {
        add_key(content, eq);
    }
}

// Takes the next piece of a line from the text: up to and including its
// line feed, at most 255 bytes. ended: the piece ends its line. False at the
// end of the text.
bool read_piece(std::string_view& in, std::string& piece, bool& ended) {
    std::size_t n = std::min<std::size_t>(in.size(), 255);
    std::size_t lf = in.substr(0, n).find('\n');
    if (lf != std::string_view::npos) n = lf + 1;
    piece.assign(in.substr(0, n));
    in.remove_prefix(n);
    ended = lf != std::string_view::npos || piece.size() < 255;  // or the last line of the file
    return !piece.empty();
}

}  // namespace

void cfg_load(const std::string& path) {
    if (cfg.parts.empty()) cfg.parts.push_back(CfgPart{});
    cfg.cur_part = 0;
    cfg.form = CfgStore::Form::plain;
    // Read whole, and only a regular file of a sane size: a FIFO, a device
    // or a huge file is no configuration, and must not hold the run up.
    std::string file;
    if (!platform::read_small_file(path, max_file_bytes, file)) {
        cfg.open_error = platform::last_error() != 0 ? platform::last_error() : ENOENT;
        wrlog("cfg_load: unable to open %s\n", escape_name(path).c_str());
        return;
    }
    cfg.open_error = 0;
    std::string_view in = file;
    // An editor's byte-order mark belongs to no line: without this, the
    // first key would begin with it, and be unknown.
    if (in.starts_with("\xEF\xBB\xBF")) {
        cfg.form = CfgStore::Form::utf8_mark;
        in.remove_prefix(3);
    } else if (in.starts_with("\xFF\xFE") || in.starts_with("\xFE\xFF")) {
        cfg.form = CfgStore::Form::utf16;
        return;
    }
    // At most 255 bytes of a line, its line feed included, at a time; each
    // piece is handled as a line of its own, and a NUL ends the text of its
    // piece. The pieces after the first of a comment line belong to the
    // comment: a comment never configures anything.
    std::string piece;
    for (bool ended; read_piece(in, piece, ended);) {
        std::string text = piece.substr(0, piece.find('\0'));
        std::string_view content = skip_space(text);
        if (!ended && !content.empty() && content.front() == '#') {
            while (!ended && read_piece(in, piece, ended)) text += piece.substr(0, piece.find('\0'));
        }
        handle_line(std::move(text));
    }
}

const std::string& cfg_get_param(std::string_view key, int index) {
    if (index < 0 || index > 7) {
        wrlog("cfg_get_param: invalid index %d\n", index);
        return empty_value;
    }
    if (cfg.parts.empty()) return empty_value;
    for (const CfgParam& p : current().entries) {
        if (p.is_comment || p.key != key) continue;
        return index < p.count ? p.values[static_cast<std::size_t>(index)] : empty_value;
    }
    return empty_value;
}

void cfg_reset() { cfg = CfgStore{}; }

}  // namespace micro
