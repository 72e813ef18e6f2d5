// Files by handle on Windows: names made into "\\?\" paths (so that long
// and non-ASCII names work) and the name a file is stored under, files
// opened with share modes that are the lock which keeps other writers out
// of the input, the files without names (a delete disposition until they
// are named) and the backup held without delete sharing, renames in one
// write-through step, and the information and identity of open files. Their
// data (transfers, sparse files, space, the log's appends) is
// windows_data.cpp's.
#include "windows_layer.h"

#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace platform {

using namespace detail;
using namespace win;

namespace {

// The file of create_unnamed_in (the backup) and its name once it has one:
// no other program may delete or rename it while the run holds it, as it is
// opened without delete sharing, and so neither can this process by its
// name: its renames and its removal go through this handle.
struct Unnamed {
    HANDLE h = nullptr;
    std::wstring name;  // empty until link_unnamed_in names it
};
Unnamed g_unnamed;

}  // namespace

// --- names ----------------------------------------------------------------

std::wstring win::full_path(const std::wstring& name) {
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

void win::make_name(Name& out, std::string_view first, std::string_view second) {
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
void win::make_name_in(Name& out, const Dir& dir, const std::string& name) {
    if (dir.valid()) make_name(out, dir.path(), name);
    else make_name(out, name);
}

HANDLE win::create_gated(Call call, bool creates, const Name& w, DWORD access, DWORD share, DWORD disposition,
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

HANDLE win::create_path(Call call, bool creates, std::string_view path, DWORD access, DWORD share, DWORD disposition,
                   DWORD flags) {
    Name n;
    make_name(n, path);
    return create_gated(call, creates, n, access, share, disposition, flags);
}

HANDLE win::create_in(Call call, bool creates, const Dir& dir, const std::string& name, DWORD access, DWORD share,
                 DWORD disposition, DWORD flags) {
    Name n;
    make_name_in(n, dir, name);
    return create_gated(call, creates, n, access, share, disposition, flags);
}

bool win::is_disk_file(HANDLE h) {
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
namespace {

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

}  // namespace

bool win::learn_identity(HANDLE h, Identity& id) {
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

void win::close_handle(HANDLE h) {
    forget_identity(h);
    if (h == g_unnamed.h) g_unnamed = Unnamed{};
    CloseHandle(h);
}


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
    if (h == g_unnamed.h) g_unnamed = Unnamed{};
    // The handle is gone whatever comes of it, as a descriptor is on Linux:
    // a failure the gate makes up is reported, the handle closed all the same.
    const bool closed = CloseHandle(h) != 0;
    const DWORD err = GetLastError();
    return gated(Call::close, false, [&](bool) {
        SetLastError(err);
        return closed;
    });
}


File open_rw(const std::string& path) {
    return file_of(create_path(Call::open, false, path, GENERIC_READ | GENERIC_WRITE, share_all,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
}

// No owners of files to go by (see info): every configuration is the user's.
std::string untrusted_config(const std::string&) { return {}; }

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


// --- directories ------------------------------------------------------

// The name of an open file or directory now, in the "\\?\" form, for the
// system's calls: false when the system cannot tell.
bool win::final_name(HANDLE h, Name& out) {
    return out.fill([&](wchar_t* at, std::size_t room) -> std::size_t {
        DWORD n = GetFinalPathNameByHandleW(h, at, static_cast<DWORD>(room + 1), FILE_NAME_NORMALIZED);
        return n > room ? room + 1 : n;
    });
}

// The same in UTF-8, without the "\\?\" form, for messages.
std::string win::path_of_handle(HANDLE h) noexcept try {
    Name name;
    if (!final_name(h, name)) return {};
    std::wstring_view v = name.view();
    if (v.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + narrow(v.substr(8));
    if (v.starts_with(L"\\\\?\\")) v.remove_prefix(4);
    return narrow(v);
} catch (const std::bad_alloc&) {
    return {};
}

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

std::string name_as_stored(const File& f, const std::string& leaf) {
    // The last part of the file's final path: the system expands a short
    // name and gives the case stored; the name it was opened by, of a file
    // of several names.
    Name name;
    if (!final_name(handle_of(f), name)) return leaf;
    const std::wstring_view v = name.view();
    const std::size_t slash = v.find_last_of(L"\\/");
    const std::wstring_view last = slash == std::wstring_view::npos ? v : v.substr(slash + 1);
    if (last.empty()) return leaf;
    try {
        return narrow(last);
    } catch (const std::bad_alloc&) {
        return leaf;
    }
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
File create_vanishing(const Dir& dir, const char* kind, DWORD share) {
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
            h = CreateFileW(n.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, share, nullptr, CREATE_NEW,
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

}  // namespace

// Renames the open file h to path (replace: over what is there).
bool win::rename_handle(HANDLE h, const Name& name, bool replace, bool posix) {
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


File open_scratch_in(const Dir& dir) { return create_vanishing(dir, "scratch", share_all); }

namespace {


// The handle of this process that holds the file at name, opened without
// delete sharing; nullptr when there is none.
HANDLE holder_of(const Name& name) {
    if (g_unnamed.h == nullptr || g_unnamed.name.empty()) return nullptr;
    return CompareStringOrdinal(g_unnamed.name.c_str(), static_cast<int>(g_unnamed.name.size()), name.c_str(),
                                static_cast<int>(name.view().size()), TRUE) == CSTR_EQUAL
               ? g_unnamed.h
               : nullptr;
}

void held_name_is(HANDLE h, const Name& name) noexcept {
    if (h != g_unnamed.h) return;
    try {
        g_unnamed.name.assign(name.view());
    } catch (const std::bad_alloc&) {
        g_unnamed.name.clear();
    }
}

// A file named by link_unnamed_in ends as a normal, visible file: without
// the hidden and temporary attributes it was built with, with the input's
// attributes (hidden, system, archive, not indexed: what a copy keeps) and
// its own read-only attribute (set_mode's).
void make_visible(HANDLE h) {
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return;
    constexpr DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    DWORD attrs = (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_ARCHIVE;
    FILE_BASIC_INFO input;
    const int watched_fd = detail::watched_file();
    if (watched_fd >= 0 && GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(watched_fd)),
                                                        FileBasicInfo, &input, sizeof input))
        attrs = (attrs & ~FILE_ATTRIBUTE_ARCHIVE) | (input.FileAttributes & kept);
    FILE_BASIC_INFO set{};  // times of 0: left as they are
    set.FileAttributes = attrs == 0 ? FILE_ATTRIBUTE_NORMAL : attrs;
    SetFileInformationByHandle(h, FileBasicInfo, &set, sizeof set);
}

}  // namespace

File create_unnamed_in(const Dir& dir, unsigned) {
    // Named, but deleted when closed until link_unnamed_in gives it its name;
    // shared for reading and writing, never for deleting.
    File f = create_vanishing(dir, "new", FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (f.valid()) g_unnamed = {handle_of(f), {}};
    return f;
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
            if (rename_handle(h, to, false, false)) {
                held_name_is(h, to);
                make_visible(h);
                return true;
            }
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

}  // namespace

bool win::info_of_handle(HANDLE h, FileInfo& out) {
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
    fi.links = names_left(standard.NumberOfLinks, standard.DeletePending);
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

namespace {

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

// The same for the file that h holds without delete sharing: through h,
// POSIX semantics first, and a flush of the file, as the rename's journal
// must reach the disk.
bool rename_held(HANDLE h, const Name& to, bool replace = true) {
    if (!(replace && rename_handle(h, to, true, true)) && !rename_handle(h, to, replace, false)) return false;
    held_name_is(h, to);
    FlushFileBuffers(h);
    return true;
}

}  // namespace

bool rename_in(const Dir& dir, const std::string& from, const std::string& to) {
    Name a, b;
    make_name_in(a, dir, from);
    make_name_in(b, dir, to);
    if (!have_name(a) || !have_name(b)) return false;
    const HANDLE holder = holder_of(a);
    return gated(Call::rename, true, [&](bool) {
        if (holder != nullptr ? rename_held(holder, b) : move_replacing(a, b)) return true;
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
        if (!(holder != nullptr ? rename_held(holder, b, false) : MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_WRITE_THROUGH))) {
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
    // The file held without delete sharing goes through its handle: its name
    // at once where the system has POSIX semantics (Windows 10), else when
    // the handle closes.
    if (const HANDLE holder = holder_of(w)) {
        return gated(Call::unlink, true, [&](bool) {
            DWORD posix_delete = 0x1 | 0x2;  // FILE_DISPOSITION_FLAG_DELETE | POSIX_SEMANTICS
            FILE_DISPOSITION_INFO gone{TRUE};
            if (!SetFileInformationByHandle(holder, static_cast<FILE_INFO_BY_HANDLE_CLASS>(21), &posix_delete,
                                            sizeof posix_delete) &&
                !SetFileInformationByHandle(holder, FileDispositionInfo, &gone, sizeof gone))
                return false;
            g_unnamed.name.clear();
            return true;
        });
    }
    return gated(Call::unlink, true, [&](bool) { return DeleteFileW(w.c_str()) != 0; });
}

bool sync_directory(const Dir& dir) {
    // Windows flushes no directory: the renames are write-through, and a
    // flushed file's name is in the journal that the flush wrote.
    return dir.valid() || fail_with(EBADF, false);
}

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

struct WritebackBehind::State {};
WritebackBehind::WritebackBehind(const File& f) : file_(f) {}
WritebackBehind::~WritebackBehind() = default;
void WritebackBehind::send(Offset, Offset) {}

bool sync(const File& f) {
    if (!gated(Call::sync, false, [&](bool) { return FlushFileBuffers(handle_of(f)) != 0; })) return false;
    fault::synced(f.get());
    return true;
}

}  // namespace platform
