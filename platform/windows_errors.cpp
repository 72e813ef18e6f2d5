// The errors of the Windows side: the errno that the program's code tests
// for each Win32 error, and the text that names an error, in the system's
// own words (FormatMessageW, in the user's language) wherever the system has
// them; the program's own words only for what is the program's own (a change
// by another program, a name that moved).
#include "windows_layer.h"

#include <string>

namespace platform {

using namespace win;

namespace {
// The Win32 code of the last error recorded on this thread, and the errno
// recorded with it.
thread_local DWORD g_code = 0;
thread_local int g_code_errno = 0;
}  // namespace

void win::note_code(DWORD code) {
    g_code = code;
    g_code_errno = last_error();
}

int win::errno_of(DWORD code) {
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

namespace {

// The Win32 code that stands for an errno of the program's own (an error
// that no Win32 call gave, such as one the fault plan made up), for its
// message; 0 where there is none.
DWORD code_of(int err) {
    switch (err) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case EACCES: return ERROR_ACCESS_DENIED;
        case EROFS: return ERROR_WRITE_PROTECT;
        case EBUSY: return ERROR_SHARING_VIOLATION;
        case EWOULDBLOCK: return ERROR_LOCK_VIOLATION;
        case EEXIST: return ERROR_FILE_EXISTS;
        case ENOSPC: return ERROR_DISK_FULL;
        case EFBIG: return ERROR_FILE_TOO_LARGE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
        case ENOTDIR: return ERROR_DIRECTORY;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case EINTR: return ERROR_OPERATION_ABORTED;
        case EPIPE: return ERROR_BROKEN_PIPE;
        case EIO: return ERROR_IO_DEVICE;
        case EBADF: return ERROR_INVALID_HANDLE;
        case EILSEQ: return ERROR_NO_UNICODE_TRANSLATION;
        default: return err >= win32_base ? static_cast<DWORD>(err - win32_base) : 0;
    }
}

// The system's message for a Win32 code, without its closing stop and line
// end; empty where the system has none.
std::string system_message(DWORD code) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string s;
    try {
        if (n > 0) s = narrow({text, n});
    } catch (const std::bad_alloc&) {
    }
    if (text != nullptr) LocalFree(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

std::string error_text(int err) {
    switch (err) {
        case changed_elsewhere: return "changed by another program";
        case name_moved: return "the name no longer names the file opened";
        case 0: return system_message(ERROR_SUCCESS);
        default: break;
    }
    // The code of the failed call itself where this is its error, else the
    // code that stands for the errno.
    const DWORD code = err == g_code_errno && g_code != 0 ? g_code : code_of(err);
    if (code != 0) {
        if (std::string s = system_message(code); !s.empty()) return s;
    }
    if (err >= win32_base) return "Windows error " + std::to_string(err - win32_base);
    return "Unknown error " + std::to_string(err);
}

}  // namespace platform
