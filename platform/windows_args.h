// The command line of a Windows program, as the program gets it: the UTF-16
// text that started it, split into arguments by the rules of the C runtime,
// each unquoted argument with a wildcard expanded into the names it matches
// (as a shell does on Linux, and as the runtime of an old DOS program did),
// and every argument turned into UTF-8. Part of the Windows implementation;
// declared here for its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::windows {

struct Argument {
    std::wstring text;
    bool pattern = false;  // holds * or ? outside quotes: to be expanded
};

// Splits a command line: argument 0 up to the first blank outside quotes,
// taken as it is; then arguments separated by blanks, with quotes grouping
// and 2n backslashes before a quote giving n backslashes and the quote its
// meaning, 2n + 1 giving n and a literal quote; other backslashes are
// literal; a quote doubled inside quotes is a literal quote.
std::vector<Argument> split_command_line(std::wstring_view line);

// The names in the pattern's folder that match its last part (* any run of
// characters, ? one character, case ignored as the file system ignores it),
// hidden and system files left out, sorted, each with the folder as the
// pattern wrote it. Empty when nothing matches.
std::vector<std::wstring> expand(const std::wstring& pattern);

// The arguments of this process: split, expanded (a pattern that matches
// nothing stays as it is), in UTF-8.
std::vector<std::string> arguments();

// UTF-8 to UTF-16 and back: the system's wide names and the program's own.
std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view w);

}  // namespace platform::windows
