// String helpers shared by the converter and the configuration store.
// Strings are bytes: no character set is assumed.
#pragma once

#include <string>
#include <string_view>

namespace micro {

// An owned copy of a string.
std::string xstrcpy(std::string_view text);

// Cuts carriage returns, line feeds, tabs and blanks off the end of s, in
// place. Exactly these four bytes: vertical tab and form feed end the cut.
void uneol(std::string& s);

// True for the bytes that the configuration reader skips at the start of a
// text: tab, line feed, vertical tab, form feed, carriage return and blank.
bool is_space(char c);
// s with its leading is_space bytes removed.
std::string_view skip_space(std::string_view s);

// A file or tag name as the log shows it: every byte below 32 as a visible
// escape (\n, \r, \t, else \xNN with two upper-case hex digits), so that a name
// cannot start a forged line; every other byte as it is.
std::string escape_name(std::string_view name);
void append_escaped(std::string& out, std::string_view name);

}  // namespace micro
