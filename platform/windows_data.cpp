// Data by handle on Windows: transfers with 64-bit offsets, a file's length,
// sparse files and their holes, free and reserved space, and the log's
// appends, each whole in the file that several processes share. Nothing
// here translates line ends or applies a code page to a file's bytes.
#include "windows_layer.h"

#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace platform {

using namespace detail;
using namespace win;

// --- the log's appends ------------------------------------------------

File open_append(const std::string& path) {
    // Append access, without write access: every write lands at the end of
    // the file. Read access too, which the lock of append_whole needs (a
    // file that this user may append to but not read is appended to
    // without it).
    constexpr DWORD append = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    HANDLE h = create_path(Call::open, true, path, append | FILE_READ_DATA, share_all, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE && last_error() == EACCES)
        h = create_path(Call::open, true, path, append, share_all, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    return file_of(h);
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

// The appends of every process that shares a log take turns: each holds an
// exclusive lock on one byte far past any end of file while it writes its
// lines. Windows does not promise that appends through handles of append
// access alone are whole when several processes write at once (its
// documentation says only that each lands at the end of the file; wine's
// move to the end and then write, so that two at once overwrite each
// other). The lock is advisory for this purpose: nothing is ever written
// at that byte. Released whatever the append gave; a handle the system
// will not lock (no read access) appends without it.
class AppendTurn {
public:
    explicit AppendTurn(HANDLE h) : h_(h) {
        locked_ = LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, place()) != 0;
    }
    ~AppendTurn() {
        if (locked_) UnlockFileEx(h_, 0, 1, 0, place());
    }
    AppendTurn(const AppendTurn&) = delete;
    AppendTurn& operator=(const AppendTurn&) = delete;

private:
    OVERLAPPED* place() {
        ov_ = OVERLAPPED{};
        ov_.Offset = 0xFFFFFFF0u;
        ov_.OffsetHigh = 0x7FFFFFFFu;
        return &ov_;
    }
    HANDLE h_;
    OVERLAPPED ov_{};
    bool locked_;
};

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
    const AppendTurn turn(h);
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

// --- transfers --------------------------------------------------------

Offset seek(const File& f, Offset offset) {
    LARGE_INTEGER to, at;
    to.QuadPart = offset;
    if (!gated(Call::seek, false, [&](bool) { return SetFilePointerEx(handle_of(f), to, &at, FILE_BEGIN) != 0; }))
        return -1;
    return at.QuadPart;
}

namespace {

// A positional transfer sets the handle's position, then transfers there:
// two calls, which another thread's positional transfer on the same handle
// must not come between (the backup is copied on a thread of its own while
// the pass reads it). They are made under this lock.
std::mutex g_positioned;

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
            std::unique_lock<std::mutex> positioned(g_positioned, std::defer_lock);
            if (at >= 0) {
                positioned.lock();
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

// The system reads ahead on a file read in order on its own; the hint has
// nothing to add (a mapped view is not what the reads go through).
void read_ahead(const File&, Offset, Offset) {}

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

}  // namespace platform
