// Test helpers for Windows: scratch directories under the user's temporary
// folder, child processes by CreateProcessW with their output in files that
// vanish when closed, the end of a child by TerminateProcess, and the event
// that lets a paused child go on.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <map>
#include <random>

#include "helpers.h"

namespace testing_support {

const std::string program_file = "quelmix.exe";

fs::path any_length(const fs::path& path) {
    std::wstring p = fs::absolute(path).wstring();
    std::replace(p.begin(), p.end(), L'/', L'\\');
    if (p.starts_with(L"\\\\?\\")) return p;
    if (p.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + p.substr(2);
    return L"\\\\?\\" + p;
}

namespace {

std::wstring widen(const std::string& s) { return u8path(s).wstring(); }

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// One argument as the C runtime's parser reads it back: quoted when it holds
// a blank, a quote or a wildcard (a program expands an unquoted wildcard),
// with backslashes doubled before a quote.
std::wstring quoted(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"*?") == std::wstring::npos) return arg;
    std::wstring q = L"\"";
    for (std::size_t i = 0;; ++i) {
        std::size_t slashes = 0;
        while (i < arg.size() && arg[i] == L'\\') ++slashes, ++i;
        if (i == arg.size()) {
            q.append(slashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            q.append(slashes * 2 + 1, L'\\');
        } else {
            q.append(slashes, L'\\');
        }
        q.push_back(arg[i]);
    }
    return q + L"\"";
}

// The environment of this process with the assignments added (names compare
// without case, as Windows compares them), as a block sorted by name.
std::wstring environment_with(const std::vector<std::string>& additions) {
    auto less = [](const std::wstring& a, const std::wstring& b) {
        return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
    };
    std::map<std::wstring, std::wstring, decltype(less)> vars(less);
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
        std::wstring entry = p;
        std::size_t eq = entry.find(L'=', 1);  // names like "=C:" begin with "="
        if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
    for (const std::string& a : additions) {
        std::wstring entry = widen(a);
        std::size_t eq = entry.find(L'=');
        if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    std::wstring out;
    for (const auto& [name, value] : vars) out += name + L"=" + value + L'\0';
    return out + L'\0';
}

// A file for a child's output: the parent's handle reads it, the child's
// (inherited) writes it, and it is gone when both are closed.
HANDLE capture_file(HANDLE& child_side) {
    wchar_t dir[MAX_PATH + 1], name[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, dir);
    GetTempFileNameW(dir, L"qmx", 0, name);
    HANDLE parent = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING,
                                FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    child_side = CreateFileW(name, GENERIC_WRITE, share_all, &inherit, OPEN_EXISTING, 0, nullptr);
    return parent;
}

std::string whole(HANDLE h) {
    std::string s;
    char buf[65536];
    for (std::uint64_t at = 0;;) {
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(at);
        ov.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, &ov) || n == 0) break;
        s.append(buf, n);
        at += n;
    }
    return s;
}

std::string beside_this_program(const char* name) {
    wchar_t self[32768];
    DWORD n = GetModuleFileNameW(nullptr, self, 32768);
    return u8string(fs::path(std::wstring(self, n)).parent_path() / name);
}

}  // namespace

ScratchDir::ScratchDir() {
    std::random_device rd;
    for (int k = 0; k < 100; ++k) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", rd());
        fs::path p = fs::temp_directory_path() / ("quelmix-test-" + std::string(suffix));
        if (fs::create_directory(p)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("no scratch directory");
}

Child start_program(const std::vector<std::string>& argv, const std::string& cwd, const RunOptions& options) {
    Child c;
    if (options.as_nobody || options.file_size_limit >= 0 || options.umask >= 0) {
        ADD_FAILURE() << "a POSIX-only run option on Windows";
        return c;
    }
    std::wstring line = quoted(widen(argv.at(0)));
    if (!options.command_line.empty()) {
        line += L" " + widen(options.command_line);
    } else {
        for (std::size_t i = 1; i < argv.size(); ++i) line += L" " + quoted(widen(argv[i]));
    }
    // No INI of the user running the tests: each test says where its INI is.
    std::vector<std::string> env_additions{"APPDATA=C:\\nonexistent\\quelmix-tests\\config"};
    env_additions.insert(env_additions.end(), options.env.begin(), options.env.end());
    std::wstring env = environment_with(env_additions);
    HANDLE out_child, err_child;
    c.out_file = capture_file(out_child);
    c.err_file = capture_file(err_child);
    HANDLE read_end = nullptr, write_end = nullptr;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (options.stdout_broken_pipe && CreatePipe(&read_end, &write_end, &inherit, 0)) {
        CloseHandle(out_child);
        out_child = write_end;
    }
    HANDLE in_child = CreateFileW(L"NUL", GENERIC_READ, share_all, &inherit, OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_child;
    si.hStdOutput = out_child;
    si.hStdError = err_child;
    PROCESS_INFORMATION pi{};
    std::wstring dir = widen(cwd);
    std::wstring app = widen(argv.at(0));
    // (Wine now and then fails a start with an internal error under load: it
    // is tried again.)
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        started = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, env.data(), dir.c_str(), &si,
                                 &pi) != 0;
        if (!started && GetLastError() != ERROR_INTERNAL_ERROR) break;
        if (!started) Sleep(50);
    }
    if (started) {
        CloseHandle(pi.hThread);
        c.pid = static_cast<int>(pi.dwProcessId);
        c.process = pi.hProcess;
        // Wine runs a program several times slower than Windows: it gets four
        // times the time limit.
        c.deadline_ms = static_cast<long long>(GetTickCount64()) +
                        1000LL * options.timeout_seconds * (under_wine() ? 4 : 1);
    } else {
        ADD_FAILURE() << "CreateProcessW failed (" << GetLastError() << "): " << argv.at(0);
    }
    CloseHandle(in_child);
    CloseHandle(out_child);
    CloseHandle(err_child);
    if (read_end != nullptr) CloseHandle(read_end);  // nobody reads: a write fails
    return c;
}

Result wait_program(Child& c) {
    Result r;
    if (c.process != nullptr) {
        HANDLE h = static_cast<HANDLE>(c.process);
        long long left = c.deadline_ms - static_cast<long long>(GetTickCount64());
        if (WaitForSingleObject(h, static_cast<DWORD>(std::max(0LL, left))) == WAIT_TIMEOUT) {
            TerminateProcess(h, 128 + 14);  // as SIGALRM ends a hanging child elsewhere
            WaitForSingleObject(h, INFINITE);
        }
        DWORD code = 0;
        GetExitCodeProcess(h, &code);
        r.status = static_cast<int>(code);
        FILETIME created, ended, kernel, user;
        if (GetProcessTimes(h, &created, &ended, &kernel, &user)) {
            auto ticks = [](FILETIME t) { return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
            r.cpu_seconds = static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
        }
        PROCESS_MEMORY_COUNTERS mem{};
        if (GetProcessMemoryInfo(h, &mem, sizeof mem)) r.peak_kb = static_cast<long>(mem.PeakWorkingSetSize / 1024);
        CloseHandle(h);
        c.process = nullptr;
    }
    for (void** f : {&c.out_file, &c.err_file}) {
        if (*f == nullptr) continue;
        (f == &c.out_file ? r.out : r.err) = whole(static_cast<HANDLE>(*f));
        CloseHandle(static_cast<HANDLE>(*f));
        *f = nullptr;
    }
    return r;
}

std::string stderr_so_far(const Child& c) { return c.err_file ? whole(static_cast<HANDLE>(c.err_file)) : ""; }

bool wait_for_stderr(const Child& c, const std::string& text) {
    for (int i = 0; i < 30000; ++i) {
        if (stderr_so_far(c).find(text) != std::string::npos) return true;
        if (c.process == nullptr || WaitForSingleObject(static_cast<HANDLE>(c.process), 0) == WAIT_OBJECT_0)
            return false;
        Sleep(1);
    }
    return false;
}

double cpu_seconds_of(const Child& c) {
    FILETIME created, ended, kernel, user;
    if (c.process == nullptr || !GetProcessTimes(static_cast<HANDLE>(c.process), &created, &ended, &kernel, &user))
        return 0;
    auto ticks = [](FILETIME t) { return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

void kill_program(const Child& c) {
    if (c.process != nullptr) TerminateProcess(static_cast<HANDLE>(c.process), killed_status);
}

void continue_program(const Child& c) {
    // The child makes the event when its pause begins, just after it says so.
    std::wstring name = L"Local\\quelmix-continue-" + std::to_wstring(c.pid);
    for (int i = 0; i < 1000; ++i) {
        if (HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str())) {
            SetEvent(e);
            CloseHandle(e);
            return;
        }
        Sleep(1);
    }
}

const bool file_size_limits = false;

bool under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

void link_program(const std::string& target, const std::string& link) {
    // A copy: symbolic links need a privilege on Windows, and no name of a
    // program file that runs can be removed, so that a hard link would keep
    // every test's scratch directory while any other test runs the program.
    fs::copy_file(u8path(target), u8path(link), fs::copy_options::overwrite_existing);
}

long long free_disk_bytes() {
    ULARGE_INTEGER free_bytes{};
    if (!GetDiskFreeSpaceExW(fs::temp_directory_path().wstring().c_str(), &free_bytes, nullptr, nullptr)) return 0;
    return static_cast<long long>(free_bytes.QuadPart);
}

SmallDisk::SmallDisk(long long, const std::string&) : why_("no small file system of its own on Windows") {}
SmallDisk::~SmallDisk() = default;
void SmallDisk::fill(long long) {}

long long disk_bytes(const std::string& path) {
    // What the file takes on its volume: less than its size where it is
    // sparse or compressed.
    DWORD high = 0;
    DWORD low = GetCompressedFileSizeW(widen(path).c_str(), &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return -1;
    return static_cast<long long>((std::uint64_t{high} << 32) | low);
}

std::string quelmix_binary() { return beside_this_program(QUELMIX_BINARY); }
std::string faulty_binary() { return beside_this_program(QUELMIX_FAULTY_BINARY); }

}  // namespace testing_support
