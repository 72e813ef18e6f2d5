// String helpers: owned copies, the trailing strip of line ends, and names
// escaped for the log.
#include "strutil.h"

namespace micro {

std::string xstrcpy(std::string_view text) { return std::string(text); }

namespace {
bool is_eol_byte(char c) { return c == '\r' || c == '\n' || c == '\t' || c == ' '; }
}  // namespace

void uneol(std::string& s) {
    std::size_t n = s.size();
    while (n != 0 && is_eol_byte(s[n - 1])) --n;
    s.resize(n);
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view skip_space(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_space(s[i])) ++i;
    return s.substr(i);
}

void append_escaped(std::string& out, std::string_view name) {
    std::size_t plain = 0;  // bytes of name up to here that need no escape, not yet copied
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c >= 32) continue;
        out.append(name.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\x";
                out += "0123456789ABCDEF"[c >> 4];
                out += "0123456789ABCDEF"[c & 15];
        }
    }
    out.append(name.substr(plain));
}

std::string escape_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    append_escaped(out, name);
    return out;
}

}  // namespace micro
