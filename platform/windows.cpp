// The Windows implementation of the platform layer: every file call by
// handle through the wide (UTF-16) API, names kept as UTF-8 everywhere else
// and turned into "\\?\" paths here, so that long and non-ASCII names work;
// share modes as the lock that keeps other writers out of the input; renames
// in one write-through step; the watch on the input; the console (stop
// requests through SetConsoleCtrlHandler, the key wait, text written to a
// console as characters and to anything else as bytes); the program path,
// the clock and the process identifier. Nothing here translates line ends or
// applies a code page to a file's bytes.
#include "fault.h"
#include "fault_os.h"
#include "layer.h"
#include "windows_args.h"

#include <windows.h>
#include <winioctl.h>

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace platform {

using fault::Call;
using namespace detail;

namespace {

// --- errors -------------------------------------------------------------

// Win32 errors without an errno of their own are kept as this plus their code,
// so that error_text can name them.
constexpr int win32_base = 0x20000;

int errno_of(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_INVALID_NAME:
        case ERROR_DELETE_PENDING:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD:
            return EACCES;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_SHARING_VIOLATION:
            return EBUSY;
        case ERROR_LOCK_VIOLATION:
        case ERROR_IO_PENDING:
            return EWOULDBLOCK;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_FILE_TOO_LARGE:
            return EFBIG;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION:
        case ERROR_CALL_NOT_IMPLEMENTED:
            return EOPNOTSUPP;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_INVALID_PARAMETER:
        case ERROR_NEGATIVE_SEEK:
            return EINVAL;
        case ERROR_OPERATION_ABORTED:
            return EINTR;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            return EPIPE;
        case ERROR_CRC:
        case ERROR_READ_FAULT:
        case ERROR_WRITE_FAULT:
        case ERROR_GEN_FAILURE:
            return EIO;
        default:
            return win32_base + static_cast<int>(code & 0xFFFF);
    }
}

// Records the error of the failed Win32 call just made and passes the failure
// value through.
template <typename T>
T fail(T value) {
    set_error(errno_of(GetLastError()));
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
        if (g.err != 0) {
            ok = false;
            err = g.err;
        } else {
            ok = call_f(g.shorten);
            if (!ok) err = errno_of(GetLastError());
        }
        fault::leave(g);
        if (!ok && err == EINTR) continue;
        if (!ok) set_error(err);
        return ok;
    }
}

// Chunk limit of one ReadFile or WriteFile call.
constexpr DWORD max_io = DWORD{1} << 30;

DWORD transfer_size(std::size_t want, bool shorten) {
    DWORD n = static_cast<DWORD>(std::min<std::size_t>(want, max_io));
    return shorten && n > 1 ? n / 2 : n;
}

HANDLE handle_of(const File& f) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(f.get())); }
// Kernel handles keep their value in 32 bits on 64-bit Windows (so that
// 32-bit processes can share them), so a File holds one in its int.
File file_of(HANDLE h) {
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return File();
    return File(static_cast<int>(reinterpret_cast<std::intptr_t>(h)));
}

// --- names ----------------------------------------------------------------

using windows::narrow;
using windows::widen;

// The full path of a name, as GetFullPathNameW makes it: against the working
// directory, with "\" separators, "." and ".." resolved. Empty on failure.
std::wstring full_path(const std::wstring& name) {
    std::wstring out(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetFullPathNameW(name.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
        if (n == 0) return {};
        if (n < out.size()) {
            out.resize(n);
            return out;
        }
        out.resize(n);
    }
}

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
void make_name(Name& out, std::string_view first, std::string_view second = {}) {
    Name given;
    if (!given.append(first) || (!second.empty() && !first.empty() && !is_separator(first.back()) &&
                                 !given.append(std::wstring_view(L"\\"))) ||
        !given.append(second))
        return void(out.give_up(given.error()));
    if (given.empty()) return void(out.give_up(ENOENT));
    std::wstring_view g = given.view();
    if (g.starts_with(L"\\\\?\\") || g.starts_with(L"\\\\.\\")) return void(out.append(g));
    // The full path, written 6 places on, so that the prefix fits before it.
    static_assert(Name::capacity > 6);
    Name full;
    wchar_t* at = const_cast<wchar_t*>(full.c_str()) + 6;
    DWORD n = GetFullPathNameW(given.c_str(), static_cast<DWORD>(Name::capacity - 7), at, nullptr);
    if (n == 0 || n >= Name::capacity - 7) return void(out.append(g));  // left to the call to refuse
    std::wstring_view f(at, n);
    if (f.starts_with(L"\\\\.\\") || f.starts_with(L"\\\\?\\")) {
        out.append(f);
    } else if (f.starts_with(L"\\\\")) {
        out.append(std::wstring_view(L"\\\\?\\UNC")) && out.append(f.substr(1));
    } else {
        out.append(std::wstring_view(L"\\\\?\\")) && out.append(f);
    }
}

// The name of an entry of dir (dir invalid: the name as it is, against the
// working directory).
void make_name_in(Name& out, const Dir& dir, const std::string& name) {
    if (dir.valid()) make_name(out, dir.path(), name);
    else make_name(out, name);
}

// False, with the error, when a name could not be made.
bool have_name(const Name& n) { return !n.empty() || fail_with(n.error(), false); }

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE create_gated(Call call, bool creates, const Name& w, DWORD access, DWORD share, DWORD disposition,
                    DWORD flags) {
    if (!have_name(w)) return INVALID_HANDLE_VALUE;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (!gated(call, creates, [&](bool) {
            h = CreateFileW(w.c_str(), access, share, nullptr, disposition, flags, nullptr);
            return h != INVALID_HANDLE_VALUE;
        }))
        return INVALID_HANDLE_VALUE;
    return h;
}

HANDLE create_path(Call call, bool creates, std::string_view path, DWORD access, DWORD share, DWORD disposition,
                   DWORD flags) {
    Name n;
    make_name(n, path);
    return create_gated(call, creates, n, access, share, disposition, flags);
}

HANDLE create_in(Call call, bool creates, const Dir& dir, const std::string& name, DWORD access, DWORD share,
                 DWORD disposition, DWORD flags) {
    Name n;
    make_name_in(n, dir, name);
    return create_gated(call, creates, n, access, share, disposition, flags);
}

// A file that is not a disk file (a console, a pipe, a device) or is a
// directory: not a file to convert.
bool is_disk_file(HANDLE h) {
    if (GetFileType(h) != FILE_TYPE_DISK) return false;
    FILE_BASIC_INFO basic;
    return GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
           (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// --- the identity of open files --------------------------------------------

// A file's identity (its volume's serial number and its index there) does
// not change while a handle to it is open, and the one call that gives it
// asks for the volume, which is slow (under wine a millisecond, where the
// rest of a file's information takes two microseconds); the watch asks at
// every change. So the identity of the last handles asked about is kept
// until they close.
struct Identity {
    HANDLE h = nullptr;
    std::uint64_t device = 0, inode = 0;
};
SRWLOCK g_identity_lock = SRWLOCK_INIT;
Identity g_identities[16];
unsigned g_identity_next = 0;

bool known_identity(HANDLE h, Identity& out) {
    AcquireSRWLockShared(&g_identity_lock);
    bool found = false;
    for (const Identity& id : g_identities)
        if (id.h == h && h != nullptr) out = id, found = true;
    ReleaseSRWLockShared(&g_identity_lock);
    return found;
}

void keep_identity(const Identity& id) {
    AcquireSRWLockExclusive(&g_identity_lock);
    g_identities[g_identity_next++ % 16] = id;
    ReleaseSRWLockExclusive(&g_identity_lock);
}

// Before a handle closes: its value may name another file next.
void forget_identity(HANDLE h) {
    AcquireSRWLockExclusive(&g_identity_lock);
    for (Identity& id : g_identities)
        if (id.h == h) id = Identity{};
    ReleaseSRWLockExclusive(&g_identity_lock);
}

// The identity of an open file, asked for once while it is open.
bool learn_identity(HANDLE h, Identity& id) {
    if (known_identity(h, id)) return true;
    BY_HANDLE_FILE_INFORMATION bi;
    if (!GetFileInformationByHandle(h, &bi)) return false;
    id = {h, bi.dwVolumeSerialNumber, (std::uint64_t{bi.nFileIndexHigh} << 32) | bi.nFileIndexLow};
    // A serial of 0 is the volume not told (wine gives it when its look at
    // the volume fails): asked once more, and kept only when known.
    DWORD serial = 0;
    if (id.device == 0 && GetVolumeInformationByHandleW(h, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0))
        id.device = serial;
    if (id.device != 0) keep_identity(id);
    return true;
}

void close_handle(HANDLE h) {
    forget_identity(h);
    CloseHandle(h);
}

}  // namespace

// --- File -----------------------------------------------------------------

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close_handle(handle_of(*this));
        fd_ = other.release();
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) close_handle(handle_of(*this));
}

bool File::close() {
    if (fd_ < 0) return true;
    HANDLE h = handle_of(*this);
    release();
    forget_identity(h);
    // The handle is gone whatever comes of it, as a descriptor is on Linux:
    // a failure the gate makes up is reported, the handle closed all the same.
    const bool closed = CloseHandle(h) != 0;
    const DWORD err = GetLastError();
    return gated(Call::close, false, [&](bool) {
        SetLastError(err);
        return closed;
    });
}


std::string error_text(int err) {
    switch (err) {
        case changed_elsewhere: return "changed by another program";
        case 0: return "Success";
        case ENOENT: return "No such file or directory";
        case EIO: return "Input/output error";
        case ENOMEM: return "Cannot allocate memory";
        case EACCES: return "Permission denied";
        case EBUSY: return "another program has it open";
        case EEXIST: return "File exists";
        case ENOTDIR: return "Not a directory";
        case EISDIR: return "Is a directory";
        case EINVAL: return "Invalid argument";
        case EFBIG: return "File too large";
        case ENOSPC: return "No space left on device";
        case EROFS: return "Read-only file system";
        case EPIPE: return "Broken pipe";
        case EINTR: return "Interrupted system call";
        case ENAMETOOLONG: return "File name too long";
        case EOPNOTSUPP: return "Operation not supported";
        case EWOULDBLOCK: return "Resource temporarily unavailable";
        case EBADF: return "Bad file descriptor";
        case ELOOP: return "Too many levels of symbolic links";
        case ENOTSUP: return "Not supported";
        case name_moved: return "Stale file handle";
        case EILSEQ: return "Invalid or incomplete multibyte or wide character";
        default: break;
    }
    if (err >= win32_base) {
        wchar_t* text = nullptr;
        DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(err - win32_base), 0,
                                 reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        std::string s = n > 0 ? narrow({text, n}) : std::string();
        if (text != nullptr) LocalFree(text);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.' || s.back() == ' '))
            s.pop_back();
        if (!s.empty()) return s;
        return "Windows error " + std::to_string(err - win32_base);
    }
    return "Unknown error " + std::to_string(err);
}

File open_rw(const std::string& path) {
    return file_of(create_path(Call::open, false, path, GENERIC_READ | GENERIC_WRITE, share_all,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
}

// No owners of files to go by (see info): every configuration is the user's.
std::string untrusted_config(const std::string&) { return {}; }

File open_append(const std::string& path) {
    // Append access alone: every write lands at the end of the file, whole,
    // whoever else appends at the same time.
    return file_of(create_path(Call::open, true, path,
                                FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, share_all, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL));
}

namespace {

// The free bytes of the volume of an open file; -1 when the system cannot
// tell.
std::int64_t free_bytes_of(HANDLE h) noexcept;

// Near a full disk, appends look at the free space first.
constexpr std::int64_t free_space_recheck = std::int64_t{1} << 20;
constexpr std::int64_t low_free_space = std::int64_t{4} << 20;

struct AppendState {
    HANDLE h = nullptr;
    std::int64_t until_recheck = 0;
    bool low = false;
};
thread_local AppendState g_append;

}  // namespace

bool append_whole(const File& f, std::span<const std::byte> bytes) {
    HANDLE h = handle_of(f);
    const auto n = static_cast<std::int64_t>(bytes.size());
    if (g_append.h != h || (g_append.until_recheck -= n) <= 0) {
        const std::int64_t free = free_bytes_of(h);
        g_append = {h, free_space_recheck, free >= 0 && free < low_free_space};
    }
    // Near a full disk: bytes that the volume has no room for are not begun.
    if (g_append.low) {
        const std::int64_t free = free_bytes_of(h);
        if (free >= 0 && free < n) return fail_with(ENOSPC, false);
    }
    LARGE_INTEGER before{};
    GetFileSizeEx(h, &before);
    DWORD written = 0;
    fault::writing(bytes.size());
    const bool done = gated(Call::write, true, [&](bool shorten) {
        return WriteFile(h, bytes.data(), transfer_size(bytes.size(), shorten), &written, nullptr) != 0;
    });
    if (done && written == bytes.size()) return true;
    const int err = done ? ENOSPC : last_error();
    if (written > 0) {
        // A part went in: it is cut off again where it is still the end of
        // the file (through a handle that may cut: appending ones may not).
        LARGE_INTEGER now{};
        HANDLE cut = ReOpenFile(h, GENERIC_WRITE, share_all, 0);
        if (cut != INVALID_HANDLE_VALUE) {
            if (GetFileSizeEx(cut, &now) && now.QuadPart == before.QuadPart + written) {
                FILE_END_OF_FILE_INFO eof;
                eof.EndOfFile = before;
                (void)gated(Call::truncate, true, [&](bool) {
                    return SetFileInformationByHandle(cut, FileEndOfFileInfo, &eof, sizeof eof) != 0;
                });
            }
            CloseHandle(cut);
        }
    }
    return fail_with(err, false);
}

File detail::open_to_read(const std::string& path) {
    HANDLE h = create_path(Call::open, false, path, GENERIC_READ, share_all, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS);
    return file_of(h);
}

bool detail::is_separator(char c) { return c == '/' || c == '\\'; }

char detail::separator() { return '\\'; }

std::size_t detail::root_length(const std::string& path) {
    // "C:name" names a file of drive C's working directory.
    return path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])) ? 2 : 0;
}

std::vector<std::string> arguments(int, char**) { return windows::arguments(); }

// --- directories ------------------------------------------------------

namespace {

// The path of an open file or directory now, without the "\\?\" form where
// it has a drive letter; empty when the system cannot tell.
// The name of an open file or directory now, in the "\\?\" form, for the
// system's calls: false when the system cannot tell.
bool final_name(HANDLE h, Name& out) {
    return out.fill([&](wchar_t* at, std::size_t room) -> std::size_t {
        DWORD n = GetFinalPathNameByHandleW(h, at, static_cast<DWORD>(room + 1), FILE_NAME_NORMALIZED);
        return n > room ? room + 1 : n;
    });
}

// The same in UTF-8, without the "\\?\" form, for messages.
std::string path_of_handle(HANDLE h) noexcept try {
    Name name;
    if (!final_name(h, name)) return {};
    std::wstring_view v = name.view();
    if (v.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + narrow(v.substr(8));
    if (v.starts_with(L"\\\\?\\")) v.remove_prefix(4);
    return narrow(v);
} catch (const std::bad_alloc&) {
    return {};
}

}  // namespace

Dir open_directory(const std::string& path) {
    // Held open without delete sharing: while the run lasts the directory
    // can be neither renamed nor removed, and (on NTFS) neither can any
    // directory above it, so its path keeps naming it. Names in it are made
    // from that path.
    Dir d;
    HANDLE h = create_path(Call::open, false, path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE) return Dir();
    d.handle_ = file_of(h);
    FileInfo fi;
    if (!info(d.handle_, fi)) return Dir();
    if (!fi.directory) return fail_with(ENOTDIR, Dir());
    d.device_ = fi.device;
    d.inode_ = fi.inode;
    d.path_ = path_of_handle(h);
    if (d.path_.empty()) {
        try {
            d.path_ = absolute_path(path);
        } catch (const std::bad_alloc&) {
            return fail_with(ENOMEM, Dir());
        }
    }
    return d;
}

Dir open_directory_of(const std::string& path) { return open_directory(folder_of(path)); }

// --- opening files beside the input -------------------------------------

File open_input(const Dir& dir, const std::string& name) {
    // Read-only until the run holds the lock; others may still read and
    // write it meanwhile (a second run must get as far as the lock), but
    // neither rename nor delete it.
    Name w;
    make_name_in(w, dir, name);
    HANDLE h = create_gated(Call::open, false, w, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE) {
        // A directory cannot be opened as a file: say what it is.
        const DWORD attrs = GetFileAttributesW(w.c_str());
        if (last_error() == EACCES && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0)
            set_error(EISDIR);
        return File();
    }
    File f = file_of(h);
    if (!is_disk_file(h)) return fail_with(EINVAL, File());
    return f;
}

File reopen_writable(const File& f, const Dir& dir, const std::string& name) {
    HANDLE h = handle_of(f);
    // A read-only file is refused as it is, whoever runs the program.
    FILE_BASIC_INFO basic;
    if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
        return fail_with(EACCES, File());
    // Through the open file itself. From now on other programs may read the
    // file but not write to it, rename it or delete it: the share mode is
    // the lock. Where one has it open for writing already, this fails
    // (EBUSY) and nothing is touched.
    HANDLE w = INVALID_HANDLE_VALUE;
    bool reopened = gated(Call::open, false, [&](bool) {
        w = ReOpenFile(h, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, 0);
        return w != INVALID_HANDLE_VALUE;
    });
    if (!reopened && last_error() == EOPNOTSUPP) {
        // No reopening here: by its name, which must still lead to the file.
        w = create_in(Call::open, false, dir, name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
        reopened = w != INVALID_HANDLE_VALUE;
    }
    if (!reopened) return File();
    File out = file_of(w);
    FileInfo a, b;
    if (!info(f, a) || !info(out, b)) return File();
    if (!a.same_file(b)) return fail_with(name_moved, File());
    return out;
}

File create_new_in(const Dir& dir, const std::string& name, unsigned mode) {
    DWORD attrs = (mode & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    return file_of(create_in(Call::open, true, dir, name, GENERIC_READ | GENERIC_WRITE | DELETE, share_all,
                                CREATE_NEW, attrs | FILE_FLAG_OPEN_REPARSE_POINT));
}

namespace {

// A new file of a unique name of the form .quelmix-KIND-<pid>-<k> in dir,
// set to be deleted when its last handle closes, so that it goes however the
// process ends. Windows has no files without names; this is the nearest.
File create_vanishing(const Dir& dir, const char* kind) {
    for (int k = 0; k < 100; ++k) {
        char name[64];
        std::snprintf(name, sizeof name, ".quelmix-%s-%lu-%d", kind, GetCurrentProcessId(), k);
        Name n;
        make_name_in(n, dir, name);
        if (!have_name(n)) return File();
        // Made and set to be deleted in one call of the gate: a kill between
        // the two would leave the file behind. (Its identity is learnt while
        // its name is the one it was opened by: wine cannot tell the volume
        // of a file renamed through its handle.)
        HANDLE h = INVALID_HANDLE_VALUE;
        const bool made = gated(Call::open, true, [&](bool) {
            h = CreateFileW(n.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, share_all, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr);
            if (h == INVALID_HANDLE_VALUE) return false;
            Identity known;
            (void)learn_identity(h, known);
            FILE_DISPOSITION_INFO gone{TRUE};
            if (SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone)) return true;
            const DWORD err = GetLastError();
            close_handle(h);
            h = INVALID_HANDLE_VALUE;
            DeleteFileW(n.c_str());
            SetLastError(err);
            return false;
        });
        if (made) return file_of(h);
        if (last_error() == EEXIST) continue;
        return File();
    }
    return fail_with(EEXIST, File());
}

// Renames the open file h to path (replace: over what is there).
bool rename_handle(HANDLE h, const Name& name, bool replace, bool posix) {
    // On the stack: a rename allocates nothing.
    alignas(FILE_RENAME_INFO) std::byte buf[sizeof(FILE_RENAME_INFO) + Name::capacity * sizeof(wchar_t)];
    const std::wstring_view to = name.view();
    // The name ends in a NUL too: the system reads it as a string.
    const std::size_t used = sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t);
    std::memset(buf, 0, sizeof(FILE_RENAME_INFO));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf);
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, to.data(), to.size() * sizeof(wchar_t));
    info->FileName[to.size()] = L'\0';
    if (posix) {
        // FileRenameInfoEx (Windows 10 1709 and later): Flags in place of
        // ReplaceIfExists. POSIX semantics replace a target that others hold
        // open (with delete sharing) in one step; 0x40 (since 1809) replaces
        // a read-only one too.
        DWORD flags = FILE_RENAME_FLAG_POSIX_SEMANTICS | (replace ? FILE_RENAME_FLAG_REPLACE_IF_EXISTS | 0x40 : 0);
        std::memcpy(buf, &flags, sizeof flags);
        return SetFileInformationByHandle(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(22), info,
                                          static_cast<DWORD>(used)) != 0;
    }
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    return SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(used)) != 0;
}

}  // namespace

File open_scratch_in(const Dir& dir) { return create_vanishing(dir, "scratch"); }

File create_unnamed_in(const Dir& dir, unsigned) {
    // Named, but deleted when closed until link_unnamed_in gives it its name.
    return create_vanishing(dir, "new");
}

bool link_unnamed_in(const File& f, const Dir& dir, const std::string& name) {
    HANDLE h = handle_of(f);
    Name to;
    make_name_in(to, dir, name);
    if (!have_name(to)) return false;
    // Kept, then named, in one call of the gate (a kill between the two
    // would leave the file under its own hidden name); made to vanish again
    // if the name cannot be given.
    FILE_DISPOSITION_INFO keep{FALSE}, gone{TRUE};
    if (gated(Call::rename, true, [&](bool) {
            if (!SetFileInformationByHandle(h, FileDispositionInfo, &keep, sizeof keep)) return false;
            if (rename_handle(h, to, false, false)) return true;
            const DWORD err = GetLastError();
            SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
            SetLastError(err);
            return false;
        }))
        return true;
    return false;
}

bool no_unnamed_files(int) {
    // Every directory has the nearest thing (create_unnamed_in): a failure is
    // a failure.
    return false;
}

File duplicate(const File& f) {
    HANDLE out = nullptr;
    if (!gated(Call::open, false, [&](bool) {
            return DuplicateHandle(GetCurrentProcess(), handle_of(f), GetCurrentProcess(), &out, 0, FALSE,
                                   DUPLICATE_SAME_ACCESS) != 0;
        }))
        return File();
    return file_of(out);
}

File open_read_nofollow_in(const Dir& dir, const std::string& name) {
    HANDLE h = create_in(Call::open, false, dir, name, GENERIC_READ, share_all, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE) return File();
    File f = file_of(h);
    FILE_BASIC_INFO basic;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
        (basic.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
        return fail_with(ELOOP, File());
    return f;
}

// --- file information -------------------------------------------------

namespace {

// FILETIME (100 ns since 1601) as nanoseconds since 1970, as on Linux (in
// 1601's count they would not fit 64 bits).
std::int64_t nanoseconds(LARGE_INTEGER t) { return (t.QuadPart - 116444736000000000LL) * 100; }

bool info_of_handle(HANDLE h, FileInfo& out) {
    Identity id;
    FILE_STANDARD_INFO standard;
    FILE_BASIC_INFO basic;
    if (!gated(Call::stat, false, [&](bool) {
            if (!learn_identity(h, id)) return false;
            return GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) != 0 &&
                   GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) != 0;
        }))
        return false;
    FileInfo fi;
    fi.device = id.device;
    fi.inode = id.inode;
    fi.links = standard.NumberOfLinks;
    fi.size = standard.EndOfFile.QuadPart;
    const DWORD attrs = basic.FileAttributes;
    fi.directory = standard.Directory || (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
    fi.regular = !fi.directory && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && GetFileType(h) == FILE_TYPE_DISK;
    // Windows has no permission bits: a file is writable unless it has the
    // read-only attribute. Ownership is by ACL, which a file edited in place
    // keeps: owner and group read 0 for every file.
    fi.mode = (attrs & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    if (fi.directory) fi.mode |= 0111;
    fi.modified_ns = nanoseconds(basic.LastWriteTime);
    fi.changed_ns = nanoseconds(basic.ChangeTime);
    out = fi;
    return true;
}

bool info_of_name(const Name& w, FileInfo& out, bool follow) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE h = create_gated(Call::stat, false, w, FILE_READ_ATTRIBUTES, share_all, OPEN_EXISTING, flags);
    if (h == INVALID_HANDLE_VALUE) return false;
    File f = file_of(h);
    return info_of_handle(h, out);
}

}  // namespace

bool info(const File& f, FileInfo& out) { return info_of_handle(handle_of(f), out); }

bool info_in(const Dir& dir, const std::string& name, FileInfo& out) {
    Name n;
    make_name_in(n, dir, name);
    return info_of_name(n, out, false);
}

bool info_of_target_in(const Dir& dir, const std::string& name, FileInfo& out) {
    Name n;
    make_name_in(n, dir, name);
    return info_of_name(n, out, true);
}

bool may_have_other_mounts(const File&, const Dir&, const std::string&) { return false; }

int read_capabilities(const File&, std::string&) { return 0; }
bool write_capabilities(const File&, const std::string&) { return true; }

bool is_link_in(const Dir& dir, const std::string& name) {
    // A symbolic link or a junction: any name that leads elsewhere.
    Name w;
    make_name_in(w, dir, name);
    if (!have_name(w)) return false;
    DWORD attrs = INVALID_FILE_ATTRIBUTES;
    return gated(Call::stat, false,
                 [&](bool) { return (attrs = GetFileAttributesW(w.c_str())) != INVALID_FILE_ATTRIBUTES; }) &&
           (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool info_of_target(const std::string& path, FileInfo& out) {
    Name n;
    make_name(n, path);
    return info_of_name(n, out, true);
}

// --- transfers --------------------------------------------------------

Offset seek(const File& f, Offset offset) {
    LARGE_INTEGER to, at;
    to.QuadPart = offset;
    if (!gated(Call::seek, false, [&](bool) { return SetFilePointerEx(handle_of(f), to, &at, FILE_BEGIN) != 0; }))
        return -1;
    return at.QuadPart;
}

namespace {

// The loop shared by the four transfers: short counts are continued; a read
// ends at the end of the file (or of a pipe), a write that moves nothing
// fails. at < 0: at the handle's position.
std::int64_t transfer(HANDLE h, Offset at, std::byte* data, std::size_t size, bool is_write) {
    std::size_t done = 0;
    while (done < size) {
        DWORD n = 0;
        bool ok = gated(is_write ? Call::write : Call::read, is_write, [&](bool shorten) {
            DWORD want = transfer_size(size - done, shorten);
            if (is_write) fault::writing(want);
            // A positional transfer moves the handle's position there first:
            // on a handle of synchronous I/O that is what an offset given
            // with the call does too, and it costs wine far less.
            if (at >= 0) {
                LARGE_INTEGER pos;
                pos.QuadPart = at + static_cast<Offset>(done);
                if (!SetFilePointerEx(h, pos, nullptr, FILE_BEGIN)) return false;
            }
            BOOL r = is_write ? WriteFile(h, data + done, want, &n, nullptr) : ReadFile(h, data + done, want, &n, nullptr);
            if (!r && !is_write && (GetLastError() == ERROR_HANDLE_EOF || GetLastError() == ERROR_BROKEN_PIPE)) {
                n = 0;
                return true;
            }
            return r != 0;
        });
        if (!ok) return -1;
        if (n == 0) {
            if (!is_write) break;
            return fail_with(EIO, std::int64_t{-1});
        }
        done += n;
    }
    return static_cast<std::int64_t>(done);
}

Offset position(const File& f) {
    LARGE_INTEGER zero{}, at;
    if (!gated(Call::seek, false, [&](bool) { return SetFilePointerEx(handle_of(f), zero, &at, FILE_CURRENT) != 0; }))
        return -1;
    return at.QuadPart;
}

}  // namespace

std::int64_t read(const File& f, std::span<std::byte> buf) {
    return transfer(handle_of(f), -1, buf.data(), buf.size(), false);
}

bool write(const File& f, std::span<const std::byte> buf) {
    Offset expected = -1;
    if (watched(f)) {
        if (!before_change(f)) return false;
        Offset at = position(f);
        if (at < 0) return false;
        expected = grown_to(at + static_cast<Offset>(buf.size()));
    }
    bool done = transfer(handle_of(f), -1, const_cast<std::byte*>(buf.data()), buf.size(), true) >= 0;
    return after_change(f, done, expected);
}

// The positional forms leave the handle's position after the bytes moved
// (Windows moves it); every sequential transfer of the program seeks first.
std::int64_t read_at(const File& f, Offset offset, std::span<std::byte> buf) {
    return transfer(handle_of(f), offset, buf.data(), buf.size(), false);
}

bool write_at(const File& f, Offset offset, std::span<const std::byte> buf) {
    if (!before_change(f)) return false;
    const Offset expected = watched(f) ? grown_to(offset + static_cast<Offset>(buf.size())) : -1;
    bool done = transfer(handle_of(f), offset, const_cast<std::byte*>(buf.data()), buf.size(), true) >= 0;
    return after_change(f, done, expected);
}

Offset length(const File& f) {
    LARGE_INTEGER size;
    if (!gated(Call::stat, false, [&](bool) { return GetFileSizeEx(handle_of(f), &size) != 0; })) return -1;
    return size.QuadPart;
}

bool set_length(const File& f, Offset len) {
    if (!before_change(f)) return false;
    FILE_END_OF_FILE_INFO eof;
    eof.EndOfFile.QuadPart = len;
    bool done = gated(Call::truncate, true, [&](bool) {
        return SetFileInformationByHandle(handle_of(f), FileEndOfFileInfo, &eof, sizeof eof) != 0;
    });
    return after_change(f, done, len);
}

// --- sparse files -----------------------------------------------------

namespace {

bool is_sparse(HANDLE h) {
    FILE_BASIC_INFO basic;
    return GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
           (basic.FileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
}

// The first stretch of data at or after from in a sparse file: [begin, end),
// or begin == end == the length when only a hole is left. False where the
// file system cannot tell.
bool data_stretch(HANDLE h, Offset from, Offset& begin, Offset& end) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h, &size)) return false;
    if (from >= size.QuadPart) {
        begin = end = std::max<Offset>(from, size.QuadPart);
        return true;
    }
    FILE_ALLOCATED_RANGE_BUFFER query, range;
    query.FileOffset.QuadPart = from;
    query.Length.QuadPart = size.QuadPart - from;
    DWORD got = 0;
    if (!DeviceIoControl(h, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, &range, sizeof range, &got, nullptr) &&
        GetLastError() != ERROR_MORE_DATA)
        return false;
    if (got < sizeof range) {
        begin = end = size.QuadPart;
        return true;
    }
    begin = std::max<Offset>(from, range.FileOffset.QuadPart);
    end = std::min<Offset>(size.QuadPart, range.FileOffset.QuadPart + range.Length.QuadPart);
    return true;
}

}  // namespace

Offset next_data(const File& f, Offset from) {
    HANDLE h = handle_of(f);
    Offset begin, end;
    if (is_sparse(h) && data_stretch(h, from, begin, end)) return begin;
    Offset len = length(f);
    return len >= 0 && from > len ? len : from;  // no holes: data from here on
}

Offset next_hole(const File& f, Offset from) {
    HANDLE h = handle_of(f);
    Offset begin, end;
    if (is_sparse(h) && data_stretch(h, from, begin, end)) return begin > from ? from : end;
    Offset len = length(f);
    return len >= 0 ? std::max(from, len) : from;
}

bool punch_hole(const File& f, Offset at, Offset n) {
    if (n <= 0) return true;
    HANDLE h = handle_of(f);
    // Only a sparse file frees the blocks of zeroed bytes; elsewhere the
    // caller writes zeros.
    if (!is_sparse(h)) return fail_with(EOPNOTSUPP, false);
    if (!before_change(f)) return false;
    const Offset expected = watched(f) ? left_size() : -1;
    FILE_ZERO_DATA_INFORMATION zero;
    zero.FileOffset.QuadPart = at;
    zero.BeyondFinalZero.QuadPart = at + n;
    DWORD got = 0;
    bool done = gated(Call::allocate, true, [&](bool) {
        return DeviceIoControl(h, FSCTL_SET_ZERO_DATA, &zero, sizeof zero, nullptr, 0, &got, nullptr) != 0;
    });
    return after_change(f, done, expected);
}

Offset file_size_limit() { return -1; }

// --- space ------------------------------------------------------------

std::int64_t detail::kernel_copy(const File&, const File&, Offset, Offset) {
    return 0;  // copies go through the layer's buffer
}

namespace {

std::int64_t free_bytes_of(HANDLE h) noexcept {
    // The folder that holds the file: the free space of its volume, as
    // this user may use it (quotas included).
    Name path;
    if (!final_name(h, path)) return -1;
    const std::wstring_view v = path.view();
    const std::size_t slash = v.rfind(L'\\');
    if (slash == std::wstring_view::npos) return -1;
    Name dir;
    if (!dir.append(v.substr(0, slash + 1))) return -1;
    ULARGE_INTEGER free_bytes{};
    if (!GetDiskFreeSpaceExW(dir.c_str(), &free_bytes, nullptr, nullptr)) return -1;
    return static_cast<std::int64_t>(std::min<std::uint64_t>(free_bytes.QuadPart, INT64_MAX));
}

}  // namespace

bool reserve(const File& f, Offset from, Offset to) {
    if (to <= from) return true;
    if (!before_change(f)) return false;
    HANDLE h = handle_of(f);
    // The bytes beyond the file's end must fit the free space of its volume;
    // then the file system is asked to reserve them (NTFS keeps the
    // allocation while the file is open; where it cannot, the free space
    // checked is what there is).
    Offset len = length(f);
    if (len < 0) return false;
    if (const Offset needed = to - std::max(from, len); needed > 0) {
        std::int64_t free = -1;
        if (!gated(Call::allocate, false, [&](bool) {
                free = free_bytes_of(h);
                return true;
            }))
            return false;
        if (free >= 0 && free < needed) return fail_with(ENOSPC, false);
    }
    FILE_ALLOCATION_INFO alloc;
    alloc.AllocationSize.QuadPart = to;
    const Offset expected = watched(f) ? left_size() : -1;
    bool done = gated(Call::allocate, true, [&](bool) {
        if (SetFileInformationByHandle(h, FileAllocationInfo, &alloc, sizeof alloc)) return true;
        DWORD e = GetLastError();
        // Nothing to reserve with: the free space was checked.
        return e != ERROR_DISK_FULL && e != ERROR_HANDLE_DISK_FULL;
    });
    return after_change(f, done, expected);
}

// --- names and metadata ---------------------------------------------

namespace {

bool move_replacing(const Name& from, const Name& to) {
    // POSIX semantics first (Windows 10 1709 and later, on NTFS): the target
    // is replaced in one step even while others hold it open with delete
    // sharing. Elsewhere MoveFileExW, which waits for the rename to reach
    // the disk before it returns.
    HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, share_all, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        bool done = rename_handle(h, to, true, true);
        DWORD err = GetLastError();
        CloseHandle(h);
        if (done) {
            // The rename is in the file system's journal; one more
            // write-through move of nothing is not needed, but the journal
            // must reach the disk: a flush of the renamed file does that.
            HANDLE t = CreateFileW(to.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            if (t != INVALID_HANDLE_VALUE) {
                FlushFileBuffers(t);
                CloseHandle(t);
            }
            return true;
        }
        SetLastError(err);
    }
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace

bool rename_in(const Dir& dir, const std::string& from, const std::string& to) {
    Name a, b;
    make_name_in(a, dir, from);
    make_name_in(b, dir, to);
    if (!have_name(a) || !have_name(b)) return false;
    return gated(Call::rename, true, [&](bool) {
        if (move_replacing(a, b)) return true;
        const DWORD err = GetLastError();
        const DWORD target = GetFileAttributesW(b.c_str());
        if (target == INVALID_FILE_ATTRIBUTES || (target & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
            (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION && err != ERROR_SUCCESS)) {
            SetLastError(err == ERROR_SUCCESS ? ERROR_ACCESS_DENIED : err);
            return false;
        }
        // The file at `to` is open (with delete sharing, by this process or
        // another), and the system replaces no open file: it is moved aside
        // first, which an open file allows, and goes when its last handle
        // closes. A process that dies between the two moves leaves it at
        // that name, beside the file it was to back up, which is unchanged.
        Name aside;
        wchar_t suffix[32];
        std::swprintf(suffix, 32, L".quelmix-old-%lu", GetCurrentProcessId());
        if (!aside.append(b.view()) || !aside.append(std::wstring_view(suffix))) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return false;
        }
        if (!MoveFileExW(b.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) {
            SetLastError(err);
            return false;
        }
        if (!MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_WRITE_THROUGH)) {
            const DWORD e = GetLastError();
            MoveFileExW(aside.c_str(), b.c_str(), MOVEFILE_WRITE_THROUGH);
            SetLastError(e);
            return false;
        }
        HANDLE old = CreateFileW(aside.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, share_all,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (old != INVALID_HANDLE_VALUE) {
            FILE_BASIC_INFO basic;
            if (GetFileInformationByHandleEx(old, FileBasicInfo, &basic, sizeof basic) &&
                (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
                FILE_BASIC_INFO set{};  // a read-only file cannot be deleted
                set.FileAttributes = (basic.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY}) | FILE_ATTRIBUTE_NORMAL;
                SetFileInformationByHandle(old, FileBasicInfo, &set, sizeof set);
            }
            FILE_DISPOSITION_INFO gone{TRUE};
            SetFileInformationByHandle(old, FileDispositionInfo, &gone, sizeof gone);
            CloseHandle(old);
        }
        return true;
    });
}

bool remove_in(const Dir& dir, const std::string& name) {
    Name w;
    make_name_in(w, dir, name);
    if (!have_name(w)) return false;
    return gated(Call::unlink, true, [&](bool) { return DeleteFileW(w.c_str()) != 0; });
}

bool sync_directory(const Dir& dir) {
    // Windows flushes no directory: the renames are write-through, and a
    // flushed file's name is in the journal that the flush wrote.
    return dir.valid() || fail_with(EBADF, false);
}

// --- tags ---------------------------------------------------------------

namespace {

// A tag is an alternate data stream of the file, "file:name", which belongs
// to the file whatever name it is reached by. Where the volume has no
// streams (FAT, or wine's view of a Linux file system), there are no tags.
bool stream_of(HANDLE h, const std::string& name, Name& out) {
    DWORD flags = 0;
    if (!GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) ||
        (flags & FILE_NAMED_STREAMS) == 0)
        return fail_with(EOPNOTSUPP, false);
    if (!final_name(h, out)) return fail(false);
    if (!out.append(std::wstring_view(L":")) || !out.append(name)) return fail_with(out.error(), false);
    return true;
}

}  // namespace

int read_tag(const File& f, const std::string& name, std::string& value) {
    Name stream;
    if (!stream_of(handle_of(f), name, stream)) return -1;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (!gated(Call::tag, false, [&](bool) {
            h = CreateFileW(stream.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, 0, nullptr);
            return h != INVALID_HANDLE_VALUE;
        }))
        return last_error() == ENOENT ? 0 : -1;
    File s = file_of(h);
    // A stream of any length, read to its end.
    value.clear();
    for (;;) {
        char buf[4096];
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return fail(-1);
        if (n == 0) break;
        value.append(buf, n);
    }
    return 1;
}

bool write_tag(const File& f, const std::string& name, std::string_view value, bool even_if_changed) {
    Name stream;
    if (!stream_of(handle_of(f), name, stream)) return false;
    if (!even_if_changed && !before_change(f)) return false;
    bool done = gated(Call::tag, true, [&](bool) {
        HANDLE h = CreateFileW(stream.c_str(), GENERIC_WRITE, share_all, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        DWORD n = 0;
        bool ok = WriteFile(h, value.data(), static_cast<DWORD>(value.size()), &n, nullptr) && n == value.size() &&
                  FlushFileBuffers(h);
        const DWORD err = GetLastError();
        CloseHandle(h);
        SetLastError(err);
        return ok;
    });
    if (done && even_if_changed && (!watched(f) || !watch_knows())) return true;
    return after_change(f, done, watched(f) ? left_size() : -1);
}

bool remove_tag(const File& f, const std::string& name) {
    // Taking a tag off touches no byte of the file: it is done also once
    // another process has changed the file.
    Name stream;
    if (!stream_of(handle_of(f), name, stream)) return last_error() == EOPNOTSUPP;  // no tags: none to remove
    bool done = gated(Call::tag, true, [&](bool) {
        return DeleteFileW(stream.c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND;
    });
    if (!done) return false;
    if (watched(f) && watch_knows()) return after_change(f, true, left_size());
    return true;
}

bool no_tags(int err) { return err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS; }

int try_lock(const File& f) {
    // One byte far beyond any data, locked exclusively: a lock that only
    // another run asks for, and that the system drops when the run ends.
    OVERLAPPED ov{};
    ov.OffsetHigh = 0x40000000;
    if (gated(Call::lock, false, [&](bool) {
            return LockFileEx(handle_of(f), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov) != 0;
        }))
        return 0;
    return last_error();
}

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

bool set_mode(const File& f, unsigned mode) {
    // The one permission bit Windows has: the read-only attribute.
    if (!before_change(f)) return false;
    HANDLE h = handle_of(f);
    FILE_BASIC_INFO basic;
    bool done = gated(Call::stat, true, [&](bool) {
        if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return false;
        DWORD attrs = basic.FileAttributes;
        attrs = (mode & 0222) == 0 ? attrs | FILE_ATTRIBUTE_READONLY : attrs & ~DWORD{FILE_ATTRIBUTE_READONLY};
        if (attrs == basic.FileAttributes) return true;
        FILE_BASIC_INFO set{};  // times of 0: left as they are
        set.FileAttributes = attrs == 0 ? FILE_ATTRIBUTE_NORMAL : attrs;
        return SetFileInformationByHandle(h, FileBasicInfo, &set, sizeof set) != 0;
    });
    return after_change(f, done, watched(f) ? left_size() : -1);
}

bool set_owner(const File&, std::int64_t, std::int64_t) {
    // Ownership is by ACL: a new file takes its folder's, and the input,
    // edited in place, keeps its own.
    return true;
}

std::uint32_t user_id() { return 0; }

void start_writeback(const File&, Offset, Offset) {
    // Windows writes a file's cached bytes out on its own within seconds.
}

std::jthread start_writeback_behind(const File&) { return {}; }

bool sync(const File& f) {
    if (!gated(Call::sync, false, [&](bool) { return FlushFileBuffers(handle_of(f)) != 0; })) return false;
    fault::synced(f.get());
    return true;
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

void note_stop(LONG sig) {
    InterlockedCompareExchange(&g_stop_signal, sig, 0);
    InterlockedIncrement(&g_stop_requests);
}

// Runs on a thread of its own, which the system starts for each event.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            note_stop(stop_ctrl_c);
            return TRUE;
        case CTRL_BREAK_EVENT:
            note_stop(stop_ctrl_break);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The process ends as soon as this returns (or after a few
            // seconds in any case): wait here while the main thread
            // restores the input and exits.
            note_stop(stop_close);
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

bool stderr_is_terminal() { return is_console(GetStdHandle(STD_ERROR_HANDLE)); }

bool stderr_info(FileInfo& out) {
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) return fail_with(EINVAL, false);
    return info_of_handle(h, out);
}

void block_signals_in_this_thread() {
    // Console events come on threads of their own: nothing to block.
}

int usable_processors() {
    DWORD_PTR mine = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &mine, &system)) return 1;
    int n = 0;
    for (; mine != 0; mine &= mine - 1) ++n;
    return std::max(1, n);
}

void trim_heap() { (void)_heapmin(); }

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

bool is_help_switch(std::string_view arg) { return arg == "/?"; }

bool console_is_own() {
    // The processes attached to this console: this one alone when the
    // console was made for it (a double click, a drop), more under cmd.exe
    // or PowerShell, which share theirs.
    DWORD ids[2];
    return GetConsoleProcessList(ids, 2) == 1;
}

void wait_key() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved;
    if (in == nullptr || in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &saved)) return;  // scripts never wait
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

int stderr_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace platform
