// The console on Windows: stop requests (Ctrl-C, Ctrl-Break, the console
// closed) through SetConsoleCtrlHandler, and the fault plan's side of them;
// text written to a console as characters and to anything else as bytes;
// whether standard output or error is a given file; the key wait, and whether
// the console belongs to this process alone.
#include "fault_os.h"
#include "windows_layer.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {

using namespace detail;
using namespace win;

bool is_console_file(const File& f) {
    FileInfo in;
    if (!info(f, in)) return false;
    for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE h = GetStdHandle(which);
        FileInfo out;
        if (h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK && info_of_handle(h, out) &&
            out.same_file(in))
            return true;
    }
    return false;
}

void detach_console_from(const File& f) {
    FileInfo in, out, err;
    if (!info(f, in)) return;
    HANDLE o = GetStdHandle(STD_OUTPUT_HANDLE), e = GetStdHandle(STD_ERROR_HANDLE);
    auto is_in = [&](HANDLE h, FileInfo& fi) {
        return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK && info_of_handle(h, fi) &&
               fi.same_file(in);
    };
    const bool out_is = is_in(o, out), err_is = is_in(e, err);
    if (!out_is && !err_is) return;
    HANDLE null = CreateFileW(L"NUL", GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING, 0, nullptr);
    if (out_is) SetStdHandle(STD_OUTPUT_HANDLE, err_is ? null : e);
    if (err_is) SetStdHandle(STD_ERROR_HANDLE, null);
}

// --- stop requests ----------------------------------------------------

namespace {

volatile LONG g_stop_signal = 0;
volatile LONG g_stop_requests = 0;

// The stop "signals" of Windows, numbered as the signals of the same
// meaning elsewhere: Ctrl-C as SIGINT (2), Ctrl-Break as SIGBREAK (21), the
// console closed, the user logging off or the system shutting down as a
// hang-up (1). A run stopped by one ends with status 128 + that number.
constexpr LONG stop_ctrl_c = 2, stop_ctrl_break = 21, stop_close = 1;

// The console event that asked first, for its words in the log.
volatile LONG g_stop_event = -1;

void note_stop(LONG sig, DWORD event) {
    if (InterlockedCompareExchange(&g_stop_signal, sig, 0) == 0) g_stop_event = static_cast<LONG>(event);
    InterlockedIncrement(&g_stop_requests);
}

// Runs on a thread of its own, which the system starts for each event.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            note_stop(stop_ctrl_c, event);
            return TRUE;
        case CTRL_BREAK_EVENT:
            note_stop(stop_ctrl_break, event);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The process ends as soon as this returns (or after a few
            // seconds in any case): wait here while the main thread
            // restores the input and exits.
            note_stop(stop_close, event);
            Sleep(INFINITE);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

namespace {
// What std::terminate and abort end in: the process dies with the status
// of SIGABRT elsewhere, never 3, which the C runtime would give it and
// which is the program's own "may be damaged".
void on_abort(int) { TerminateProcess(GetCurrentProcess(), 128 + 6); }
}  // namespace

void install_stop_signals() {
    fault::arm();
    std::signal(SIGABRT, on_abort);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    // No dialog box for a failed call or a crash: a console program reports.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

int stop_signal() { return static_cast<int>(g_stop_signal); }

void die_by_signal(int) {
    // A console event reaches every process of the console, the shell too,
    // which ends its own loop ("for %f in ..." in cmd.exe, a PowerShell
    // pipeline): the run ends with its status, 128 + the event's number.
}

std::string stop_text(int sig) {
    switch (g_stop_event) {
        case CTRL_C_EVENT: return "Stopped by Ctrl-C";
        case CTRL_BREAK_EVENT: return "Stopped by Ctrl-Break";
        case CTRL_CLOSE_EVENT: return "Stopped: the console was closed";
        case CTRL_LOGOFF_EVENT: return "Stopped: the user logged off";
        case CTRL_SHUTDOWN_EVENT: return "Stopped: the system is shutting down";
        default: return "Stopped by signal " + std::to_string(sig);
    }
}

int stop_requests() { return static_cast<int>(g_stop_requests); }

#ifdef QUELMIX_FAULT_INJECTION
namespace fault::os {

namespace {
DWORD WINAPI deliver(void* event) {
    on_console_event(static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(event)));
    return 0;
}
}  // namespace

// As the console would deliver it: on a thread of its own, which this waits
// for until the request is noted.
void raise_stop(Stop kind) {
    DWORD event = kind == Stop::interrupt   ? CTRL_C_EVENT
                  : kind == Stop::terminate ? CTRL_BREAK_EVENT
                                            : CTRL_CLOSE_EVENT;
    const LONG before = g_stop_requests;
    HANDLE t = CreateThread(nullptr, 0, deliver, reinterpret_cast<void*>(std::uintptr_t{event}), 0, nullptr);
    if (t == nullptr) return;
    CloseHandle(t);
    while (g_stop_requests == before) Sleep(1);
}

[[noreturn]] void kill_now() {
    // The status of a process killed by SIGKILL elsewhere, so that a test
    // reads one status on every system.
    TerminateProcess(GetCurrentProcess(), 128 + 9);
    for (;;) Sleep(INFINITE);
}

void write_error(const char* text, std::size_t n) {
    DWORD done;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(n), &done, nullptr);
}

namespace {
HANDLE g_resume = nullptr;
}  // namespace

void begin_pause() {
    std::wstring name = L"Local\\quelmix-continue-" + std::to_wstring(GetCurrentProcessId());
    if (g_resume == nullptr) g_resume = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
}

void wait_in_pause() {
    // The event "quelmix-continue-<pid>" that a test sets, or a stop request.
    const LONG requests = g_stop_requests;
    while (g_stop_requests == requests) {
        if (g_resume != nullptr ? WaitForSingleObject(g_resume, 10) == WAIT_OBJECT_0 : (Sleep(10), false)) break;
    }
}

// Windows keeps no record of what a disk holds: the plan's power losses are
// plain kills here, and the tests of them run on Linux.
void start_recording() {}
void synced(int) {}
void write_disk() {}
bool recording() { return false; }

}  // namespace fault::os
#endif  // QUELMIX_FAULT_INJECTION

// --- the console --------------------------------------------------------

namespace {

bool is_console(HANDLE h) {
    DWORD mode;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// Text for a console: UTF-8 sequences as their characters, any other byte
// as the console's code page shows it (so a byte of 175 looks as it always
// did there).
std::wstring console_text(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    const UINT cp = GetConsoleOutputCP();
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len > 1 && i + len <= text.size()) {
            wchar_t w[2];
            int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data() + i, static_cast<int>(len), w, 2);
            if (n > 0) {
                out.append(w, static_cast<std::size_t>(n));
                i += len;
                continue;
            }
        }
        wchar_t w = L'?';
        if (c < 0x80 || MultiByteToWideChar(cp, 0, text.data() + i, 1, &w, 1) != 1) w = c < 0x80 ? wchar_t(c) : L'?';
        out.push_back(w);
        ++i;
    }
    return out;
}

void write_std(DWORD which, std::string_view text) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    std::wstring w;
    if (is_console(h)) {
        try {
            w = console_text(text);
        } catch (const std::bad_alloc&) {
            w.clear();  // no memory for the characters: the bytes as they are
        }
    }
    if (!w.empty()) {
        DWORD done;
        for (std::size_t at = 0; at < w.size(); at += done) {
            if (!WriteConsoleW(h, w.data() + at, static_cast<DWORD>(std::min<std::size_t>(w.size() - at, 8192)), &done,
                               nullptr) ||
                done == 0)
                return;
        }
        return;
    }
    while (!text.empty()) {
        DWORD done = 0;
        if (!WriteFile(h, text.data(), static_cast<DWORD>(std::min<std::size_t>(text.size(), max_io)), &done,
                       nullptr) ||
            done == 0)
            return;  // nowhere left to report a console failure
        text.remove_prefix(done);
    }
}

}  // namespace

void write_stdout(std::string_view text) { write_std(STD_OUTPUT_HANDLE, text); }
void write_stderr(std::string_view text) { write_std(STD_ERROR_HANDLE, text); }


bool stderr_is_terminal() { return is_console(GetStdHandle(STD_ERROR_HANDLE)); }

bool stderr_info(FileInfo& out) {
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) return fail_with(EINVAL, false);
    return info_of_handle(h, out);
}

void block_signals_in_this_thread() {
    // Console events come on threads of their own: nothing to block.
}

#ifdef QUELMIX_FAULT_INJECTION
// The fault build can be told what the console is (QUELMIX_CONSOLE=own, a
// console of the program's own; shared, one that cmd.exe or PowerShell
// shares): wine gives a program that a test starts no console, so the key
// wait's rule is tested with the system's answer faked. A faked key wait
// says "quelmix-fault: key wait" on standard error instead of reading one.
namespace {
const char* faked_console() {
    const char* v = std::getenv("QUELMIX_CONSOLE");
    return v != nullptr && (std::strcmp(v, "own") == 0 || std::strcmp(v, "shared") == 0) ? v : nullptr;
}
}  // namespace
#endif

bool console_is_own() {
#ifdef QUELMIX_FAULT_INJECTION
    if (const char* faked = faked_console()) return std::strcmp(faked, "own") == 0;
#endif
    // The processes attached to this console: this one alone when the
    // console was made for it (a double click, a drop), more under cmd.exe
    // or PowerShell, which share theirs.
    DWORD ids[2];
    return GetConsoleProcessList(ids, 2) == 1;
}

void wait_key() {
    // Only a console of the program's own waits: the window closes as the
    // program ends, and what it said could not be read. At a prompt, in a
    // batch file or in PowerShell the console stays, and a wait would only
    // hold up the script.
    if (!console_is_own()) return;
#ifdef QUELMIX_FAULT_INJECTION
    if (faked_console() != nullptr) {
        write_stderr("quelmix-fault: key wait\n");
        return;
    }
#endif
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved;
    if (in == nullptr || in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &saved)) return;  // input from a file or a pipe
    // One key press, without echo and without waiting for Enter; Ctrl-C
    // stays a stop request, which ends the wait as a key would.
    SetConsoleMode(in, saved & ~DWORD{ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT});
    const LONG requests = g_stop_requests;
    bool done = g_stop_signal != 0;
    while (!done && g_stop_requests == requests) {
        if (WaitForSingleObject(in, 50) != WAIT_OBJECT_0) continue;
        INPUT_RECORD rec;
        DWORD n = 0;
        if (!ReadConsoleInputW(in, &rec, 1, &n)) break;
        if (n == 1 && rec.EventType == KEY_EVENT && rec.Event.KeyEvent.bKeyDown) {
            // Shift, Ctrl, Alt and the lock keys alone are no key press.
            switch (rec.Event.KeyEvent.wVirtualKeyCode) {
                case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_CAPITAL: case VK_NUMLOCK: case VK_SCROLL:
                case VK_LWIN: case VK_RWIN:
                    break;
                default:
                    done = true;
            }
        }
    }
    SetConsoleMode(in, saved);
}

int stderr_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace platform
