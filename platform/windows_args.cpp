// The command line of a Windows program: split by the rules of the C
// runtime, wildcards expanded, UTF-8 for the rest of the program.
#include "windows_args.h"

#include <windows.h>

#include <algorithm>

namespace platform::windows {

namespace {

// Space and tab alone separate arguments; a line break counts as ordinary text.
bool blank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Maps in place, which works because this mapping keeps the length. An empty string skips the
// call, which rejects a length of zero.
std::wstring upper(std::wstring s) {
    if (!s.empty())
        LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, s.data(), static_cast<int>(s.size()), s.data(),
                      static_cast<int>(s.size()), nullptr, nullptr, 0);
    return s;
}

// Whether name matches pattern (both upper case): * any run, ? one character.
bool matches(std::wstring_view pattern, std::wstring_view name) {
    // star is the place of the latest * in the pattern, and resume is where in name the text after
    // its run is tried. With *AB against AAB, the first A matches, B fails on the second A, so
    // resume becomes 1 and AB then matches from there.
    std::size_t p = 0, n = 0, star = std::wstring_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == L'?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == L'*') {
            star = p++;
            resume = n;
        } else if (star != std::wstring_view::npos) {
            // The latest * takes one more character and the rest of the pattern starts again.
            // Earlier stars need no retry, since a longer run for them gains nothing that the
            // latest one cannot cover.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*') ++p;
    return p == pattern.size();
}


}  // namespace

std::vector<Argument> split_command_line(std::wstring_view line) {
    std::vector<Argument> args;
    std::size_t i = 0;
    // Argument 0, the program: quotes group, nothing is escaped.
    Argument program;
    for (bool quoted = false; i < line.size() && (quoted || !blank(line[i])); ++i) {
        if (line[i] == L'"') quoted = !quoted;
        else program.text.push_back(line[i]);
    }
    // Pushed even when empty, so the result has at least one element. Its pattern flag stays
    // false, so a wildcard here is not expanded.
    args.push_back(std::move(program));
    for (;;) {
        while (i < line.size() && blank(line[i])) ++i;
        if (i >= line.size()) break;
        Argument arg;
        bool quoted = false;
        while (i < line.size() && (quoted || !blank(line[i]))) {
            std::size_t slashes = 0;
            while (i < line.size() && line[i] == L'\\') ++slashes, ++i;
            if (i < line.size() && line[i] == L'"') {
                // Three backslashes and a quote give one backslash and a literal quote; two and a
                // quote give one backslash, and the quote opens or closes a group.
                arg.text.append(slashes / 2, L'\\');
                if (slashes % 2 == 1) {
                    arg.text.push_back(L'"');
                } else if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
                    // Both quotes are consumed, one here and one below, and the group stays open:
                    // "a""b" gives a"b.
                    arg.text.push_back(L'"');
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
                continue;
            }
            arg.text.append(slashes, L'\\');
            // The backslashes may have run up to the end or to a separating blank, which the loop
            // condition tested before they were skipped.
            if (i >= line.size() || (!quoted && blank(line[i]))) break;
            if (!quoted && (line[i] == L'*' || line[i] == L'?')) arg.pattern = true;
            arg.text.push_back(line[i++]);
        }
        // An empty argument is kept, so "" on the line still counts as one.
        args.push_back(std::move(arg));
    }
    return args;
}

std::vector<std::wstring> expand(const std::wstring& pattern) {
    std::size_t cut = pattern.find_last_of(L"\\/:");
    // The separator stays in folder, so joining is plain concatenation: C:*.txt splits into C: and
    // *.txt, and stays relative to that drive's current folder.
    const std::wstring folder = cut == std::wstring::npos ? L"" : pattern.substr(0, cut + 1);
    const std::wstring last = upper(pattern.substr(folder.size()));
    if (last.find_first_of(L"*?") == std::wstring::npos || folder.find_first_of(L"*?") != std::wstring::npos)
        return {};  // wildcards only in the last part of a name
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    // Every entry of the folder, matched here against its long name only (the
    // system's own matching also looks at short 8.3 names).
    HANDLE h = FindFirstFileExW((folder + L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) return {};
    do {
        std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0) continue;
        // Upper case serves the comparison only; the name is kept as the file system spells it.
        if (matches(last, upper(std::wstring(name)))) names.emplace_back(name);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    // In one order whatever the file system's: case ignored, then case.
    std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
        int c = CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE);
        return c != CSTR_EQUAL ? c == CSTR_LESS_THAN : a < b;
    });
    for (std::wstring& name : names) name = folder + name;
    return names;
}

std::vector<std::string> arguments() {
    std::vector<std::string> out;
    for (const Argument& arg : split_command_line(GetCommandLineW())) {
        std::vector<std::wstring> names;
        if (arg.pattern) names = expand(arg.text);
        // Empty both for an argument that was not expanded and for a pattern without a match, so
        // either passes through as typed.
        if (names.empty()) {
            out.push_back(narrow(arg.text));
        } else {
            for (const std::wstring& name : names) out.push_back(narrow(name));
        }
    }
    if (out.empty()) out.emplace_back();
    return out;
}

std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    // The first call only measures, the second fills. As the length is passed explicitly, no
    // terminator is counted. With flags 0, malformed bytes become U+FFFD instead of failing the
    // call.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string narrow(std::wstring_view w) {
    if (w.empty()) return {};
    // n counts bytes, not characters: é is one UTF-16 unit but gives two. An unpaired surrogate
    // becomes U+FFFD.
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

}  // namespace platform::windows
