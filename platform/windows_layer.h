// Inside the Windows side of the platform layer only: what its rooms
// (windows_files.cpp, windows_data.cpp, windows_tags.cpp, windows_console.cpp,
// windows_system.cpp, windows_errors.cpp) share: the gate every system call
// passes, the errors of Win32 calls, names in the "\\?\" form made without
// allocating, and the identity of open files.
#pragma once

#include "fault.h"
#include "layer.h"
#include "windows_args.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace platform::win {

using fault::Call;
using detail::failed;
using detail::set_error;
using windows::narrow;
using windows::widen;

// --- errors -------------------------------------------------------------

// Win32 errors without an errno of their own are kept as this plus their code,
// so that error_text can name them.
constexpr int win32_base = 0x20000;

// The errno that the program's code tests for a Win32 error code.
int errno_of(DWORD code);
// Records the Win32 code of the error just recorded, so that error_text can
// give the system's own message for it.
void note_code(DWORD code);

// Records the error of the failed Win32 call just made and passes the failure
// value through.
template <typename T>
T fail(T value) {
    const DWORD code = GetLastError();
    set_error(errno_of(code));
    note_code(code);
    return value;
}

// Records an error of our own.
template <typename T>
T fail_with(int err, T value) {
    return failed(err, std::move(value));
}

// Every system call goes through here. call_f returns true on success, or
// false with GetLastError() set. The fault gate may fail it first (its errno
// kept as the error), or ask for a short transfer; an injected EINTR makes the
// call again, as an interrupted call is made again on Linux.
template <typename F>
bool gated(Call call, bool mutating, F&& call_f) {
    for (;;) {
        fault::Gate g = fault::enter(call, mutating);
        bool ok;
        int err = 0;
        DWORD code = 0;
        if (g.err != 0) {
            ok = false;
            err = g.err;
        } else {
            ok = call_f(g.shorten);
            if (!ok) err = errno_of(code = GetLastError());
        }
        fault::leave(g);
        if (!ok && err == EINTR) continue;
        if (!ok) {
            set_error(err);
            if (code != 0) note_code(code);
        }
        return ok;
    }
}

constexpr DWORD max_io = DWORD{1} << 30;

inline DWORD transfer_size(std::size_t want, bool shorten) {
    DWORD n = static_cast<DWORD>(std::min<std::size_t>(want, max_io));
    return shorten && n > 1 ? n / 2 : n;
}

inline HANDLE handle_of(const File& f) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(f.get())); }
// Kernel handles keep their value in 32 bits on 64-bit Windows (so that
// 32-bit processes can share them), so a File holds one in its int.
inline File file_of(HANDLE h) {
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return File();
    return File(static_cast<int>(reinterpret_cast<std::intptr_t>(h)));
}

// --- names ----------------------------------------------------------------

// The full path of a name, as GetFullPathNameW makes it: against the working
// directory, with "\" separators, "." and ".." resolved. Empty on failure.
std::wstring full_path(const std::wstring& name);

// A name for the system's calls, in a buffer of its own: making one never
// allocates, as the failure paths of a run that is out of memory name files
// too (the mark removed, a name of the run's own taken back). Empty when
// there is no name to give, error() then says why: ENOENT for a name that
// names nothing, ENAMETOOLONG, EILSEQ for bytes that are no UTF-8.
class Name {
public:
    static constexpr std::size_t capacity = 32768 + 16;
    bool empty() const { return size_ == 0; }
    const wchar_t* c_str() const { return text_; }
    std::wstring_view view() const { return {text_, size_}; }
    int error() const { return error_; }
    // Appends UTF-8 text (invalid bytes refused) or UTF-16 text.
    bool append(std::string_view utf8) {
        if (utf8.empty()) return true;
        const std::size_t room = capacity - 1 - size_;
        int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                    text_ + size_, static_cast<int>(room));
        if (n <= 0) return give_up(GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ENAMETOOLONG : EILSEQ);
        size_ += static_cast<std::size_t>(n);
        text_[size_] = L'\0';
        return true;
    }
    bool append(std::wstring_view w) {
        if (w.size() > capacity - 1 - size_) return give_up(ENAMETOOLONG);
        std::wmemcpy(text_ + size_, w.data(), w.size());
        size_ += w.size();
        text_[size_] = L'\0';
        return true;
    }
    // Appends what f writes into the room left (f(where, room) gives the
    // count written, 0 or more than room when it could not).
    template <typename F>
    bool fill(F&& f) {
        const std::size_t room = capacity - 1 - size_;
        std::size_t n = f(text_ + size_, room);
        if (n == 0 || n > room) return give_up(n == 0 ? ENOENT : ENAMETOOLONG);
        size_ += n;
        text_[size_] = L'\0';
        return true;
    }
    bool give_up(int err) {
        size_ = 0;
        text_[0] = L'\0';
        error_ = err;
        return false;
    }

private:
    wchar_t text_[capacity];
    std::size_t size_ = 0;
    int error_ = ENOENT;

public:
    Name() { text_[0] = L'\0'; }
};

// The name given to every file call: absolute and in the "\\?\" form, which
// lifts the MAX_PATH limit and takes the name as it is. Device names ("NUL",
// "\\.\...") stay devices. The parts are joined with the separator.
void make_name(Name& out, std::string_view first, std::string_view second = {});
// The name of an entry of dir (dir invalid: the name as it is, against the
// working directory).
void make_name_in(Name& out, const Dir& dir, const std::string& name);
// False, with the error, when a name could not be made.
inline bool have_name(const Name& n) { return !n.empty() || fail_with(n.error(), false); }

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// CreateFileW through the gate, by a name made already, by a path, or by
// the name of an entry of dir.
HANDLE create_gated(Call call, bool creates, const Name& w, DWORD access, DWORD share, DWORD disposition,
                    DWORD flags);
HANDLE create_path(Call call, bool creates, std::string_view path, DWORD access, DWORD share, DWORD disposition,
                   DWORD flags);
HANDLE create_in(Call call, bool creates, const Dir& dir, const std::string& name, DWORD access, DWORD share,
                 DWORD disposition, DWORD flags);

// A file that is not a disk file (a console, a pipe, a device) or is a
// directory: not a file to convert.
bool is_disk_file(HANDLE h);

// The name of an open file or directory now, in the "\\?\" form, for the
// system's calls: false when the system cannot tell.
bool final_name(HANDLE h, Name& out);
// The same in UTF-8, without the "\\?\" form, for messages.
std::string path_of_handle(HANDLE h) noexcept;

// Renames the open file h to name (replace: over what is there; posix: by
// the POSIX semantics of Windows 10, which replace a file held open).
bool rename_handle(HANDLE h, const Name& name, bool replace, bool posix);

// --- the identity of open files --------------------------------------------

// A file's identity (its volume's serial number and its index there).
struct Identity {
    HANDLE h = nullptr;
    std::uint64_t device = 0, inode = 0;
};
// The identity of an open file, asked for once while it is open.
bool learn_identity(HANDLE h, Identity& id);
// Closes a handle, forgetting its identity first (its value may name
// another file next).
void close_handle(HANDLE h);

// The information of an open file (through the gate).
bool info_of_handle(HANDLE h, FileInfo& out);
// The names a file has left, from what the system says of it: a name waiting
// to be deleted (its file held open meanwhile) still leads to the file until
// the last handle closes, but is no name of it any more.
inline std::uint64_t names_left(DWORD links, bool delete_pending) {
    return links - (delete_pending && links > 0 ? 1 : 0);
}

}  // namespace platform::win
