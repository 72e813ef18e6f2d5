// The process and its user on Windows: the program's own path, paths made
// absolute, the arguments, processors, the heap, the process identifier and
// the clocks; the user's folders (the profile, %APPDATA%, %LOCALAPPDATA%),
// the folders made for the user's own files, and whether a folder takes new
// files.
#include "windows_layer.h"

#include <malloc.h>

#include <string>
#include <vector>

namespace platform {

using namespace detail;
using namespace win;

std::vector<std::string> arguments(int, char**) { return windows::arguments(); }

bool is_help_switch(std::string_view arg) { return arg == "/?"; }

std::string absolute_path(const std::string& path) {
    if (path.empty()) return path;
    std::wstring full = full_path(widen(path));
    return full.empty() ? path : narrow(full);
}

std::string program_path(const char* argv0) {
    // The program file itself, whatever started it and however argument 0
    // was written.
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0) return argv0 ? argv0 : "";
        if (n < name.size()) {
            name.resize(n);
            break;
        }
        name.resize(name.size() * 2);
    }
    if (name.starts_with(L"\\\\?\\") && !name.starts_with(L"\\\\?\\UNC\\")) name.erase(0, 4);
    return narrow(name);
}
int usable_processors() {
    DWORD_PTR mine = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &mine, &system)) return 1;
    int n = 0;
    for (; mine != 0; mine &= mine - 1) ++n;
    return std::max(1, n);
}

void trim_heap() { (void)_heapmin(); }
std::int64_t cache_memory() {
    MEMORYSTATUSEX m{};
    m.dwLength = sizeof m;
    if (!GlobalMemoryStatusEx(&m)) return -1;
    return static_cast<std::int64_t>(m.ullAvailPhys);
}


int process_id() { return static_cast<int>(GetCurrentProcessId()); }

std::int64_t clock_seconds() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    std::int64_t t = static_cast<std::int64_t>((std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime);
    return (t - 116444736000000000LL) / 10000000;  // 1601 to 1970, in 100 ns
}

std::int64_t monotonic_ns() {
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<std::int64_t>(now.QuadPart / frequency * 1'000'000'000 +
                                     now.QuadPart % frequency * 1'000'000'000 / frequency);
}

LocalTime local_time(std::int64_t seconds) {
    std::int64_t t = seconds * 10000000 + 116444736000000000LL;
    FILETIME utc{static_cast<DWORD>(t), static_cast<DWORD>(static_cast<std::uint64_t>(t) >> 32)};
    SYSTEMTIME u, local;
    FileTimeToSystemTime(&utc, &u);
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &u, &local)) local = u;
    return {local.wDay, local.wMonth, local.wYear, local.wHour, local.wMinute, local.wSecond};
}

// --- a program installed for many users --------------------------------

namespace {

// An environment variable's value in UTF-8; empty when unset.
std::string environment(const wchar_t* name) {
    std::wstring value(32768, L'\0');
    DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0 || n >= value.size()) return {};
    value.resize(n);
    return narrow(value);
}

// A folder variable where it holds an absolute path, else the profile with
// the default below it.
std::string profile_folder(const wchar_t* variable, const char* below_home) {
    return detail::folder_or_below_home(environment(variable), below_home);
}

}  // namespace

std::string home_directory() {
    if (std::string home = environment(L"USERPROFILE"); is_absolute(home)) return home;
    std::string drive = environment(L"HOMEDRIVE"), path = environment(L"HOMEPATH");
    return drive.empty() || path.empty() ? std::string() : drive + path;
}

std::string user_config_directory() { return profile_folder(L"APPDATA", "AppData\\Roaming"); }
std::string user_state_directory() { return profile_folder(L"LOCALAPPDATA", "AppData\\Local"); }

bool is_absolute(const std::string& path) {
    // "C:\..." (or "C:/..."), and "\\server\share\..." (or "\\?\...").
    if (path.size() >= 3 && root_length(path) == 2 && is_separator(path[2])) return true;
    return path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
}

bool make_private_folders(const std::string& path) {
    // Each level from the top: what exists is left as it is. A folder made
    // in the user's profile takes the profile's rights: the user's alone.
    std::string full = absolute_path(path);
    std::size_t from = is_separator(full[0]) ? full.find_first_of("/\\", 2) : 2;  // past "\\server" or "C:"
    if (from != std::string::npos) from = full.find_first_of("/\\", from + 1);
    for (std::size_t end = from;; end = full.find_first_of("/\\", end + 1)) {
        Name level;
        make_name(level, std::string_view(full).substr(0, end));
        if (!have_name(level)) return false;
        if (!gated(Call::open, true, [&](bool) {
                return CreateDirectoryW(level.c_str(), nullptr) != 0 || GetLastError() == ERROR_ALREADY_EXISTS;
            }))
            return false;
        if (end == std::string::npos) break;
    }
    FileInfo fi;
    if (!info_of_target(path, fi)) return false;
    if (!fi.directory) return fail_with(ENOTDIR, false);
    return true;
}

bool folder_writable(const std::string& path) {
    // Windows decides by the folder's rights and this user's token: the one
    // sure answer is to ask, with a file that goes when it is closed.
    Name probe;
    make_name(probe, path, ".quelmix-probe-" + std::to_string(GetCurrentProcessId()));
    if (!have_name(probe)) return false;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (!gated(Call::stat, false, [&](bool) {
            h = CreateFileW(probe.c_str(), GENERIC_WRITE | DELETE, share_all, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
            return h != INVALID_HANDLE_VALUE || GetLastError() == ERROR_FILE_EXISTS;
        }))
        return false;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return true;
}

std::string user_path(const std::string& value, bool) {
    // %NAME% from the environment, as cmd.exe expands it; "%%" and a name
    // that is not set stay as written.
    std::string out;
    for (std::size_t i = 0; i < value.size();) {
        const std::size_t end = value[i] == '%' ? value.find('%', i + 1) : std::string::npos;
        if (end == std::string::npos || end == i + 1) {
            out += value[i++];
            continue;
        }
        const std::string name = value.substr(i + 1, end - i - 1);
        std::wstring wide = widen(name);
        if (std::string v = environment(wide.c_str()); !v.empty()) {
            out += v;
            i = end + 1;
        } else {
            out += value.substr(i, end - i);  // the closing % may open the next name
            i = end;
        }
    }
    if (out.size() >= 2 && out[0] == '~' && is_separator(out[1])) {
        std::string home = home_directory();
        return home.empty() ? std::string() : join_path(home, out.substr(2));
    }
    return out;
}

Places places() {
    return {"%APPDATA%\\quelmix\\quelmix.ini", "%LOCALAPPDATA%\\quelmix\\quelmix.log",
            "quelmix.txt beside the program"};
}

}  // namespace platform
