// String helpers: owned copies and the trailing strip of line ends.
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

}  // namespace micro
