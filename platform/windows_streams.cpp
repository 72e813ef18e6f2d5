// Windows: the standard streams as files of their own, and the folder for
// scratch files that belong to no input.
#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace platform {

namespace {

// The copy is a handle of its own, so closing it leaves the process's standard handle open.
File duplicate_of(DWORD which) {
    HANDLE h = ::GetStdHandle(which);
    HANDLE copy = nullptr;
    // INVALID_HANDLE_VALUE must be caught before the call: it equals the pseudo-handle of the
    // current process, which DuplicateHandle would copy.
    if (h == INVALID_HANDLE_VALUE || h == nullptr ||
        !::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return File();
    return File(static_cast<int>(reinterpret_cast<std::intptr_t>(copy)));
}

}  // namespace

File standard_input() { return duplicate_of(STD_INPUT_HANDLE); }
File standard_output() { return duplicate_of(STD_OUTPUT_HANDLE); }

// Trailing separators are cut, "C:\Temp\" to "C:\Temp", but "C:\" stays, as "C:" means the drive's
// current directory.
std::string scratch_folder() {
    wchar_t wide[MAX_PATH + 2];
    const DWORD n = ::GetTempPathW(MAX_PATH + 2, wide);
    // When the buffer is too small, n is the size needed, terminator included.
    if (n == 0 || n > MAX_PATH + 1) return ".";
    // Given the length n, the size counts no terminator.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), out.data(), size, nullptr, nullptr);
    while (out.size() > 3 && (out.back() == '\\' || out.back() == '/')) out.pop_back();
    return out;
}

}  // namespace platform
