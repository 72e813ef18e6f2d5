// Tags on Windows: the small named values tied to a file itself rather than
// to one of its names, which every name of the file sees. An alternate data
// stream of the file ("file:name") where its volume has streams (NTFS);
// elsewhere (wine's view of a Linux file system, many network shares), for a
// file of more than one name, a small file of its own in the machine's store
// of ties, named by the file's identity: its volume's serial number and its
// file ID, which every name of the file shares. A file of one name needs no
// tie (its mark is found by that name), and the store keeps none for it: a
// file ID may come back for another file once the first is gone, and a tie
// is trusted only where a second name makes it needed.
#include "windows_layer.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace platform {

using namespace detail;
using namespace win;

namespace {

bool has_streams(HANDLE h) {
    DWORD flags = 0;
    return GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
           (flags & FILE_NAMED_STREAMS) != 0;
}

// The folder of the store of ties: %ProgramData%\quelmix\ties, which every
// user of the machine may read and add to. Empty where it is not known.
std::string tie_folder() {
    wchar_t value[MAX_PATH + 1];
    const DWORD n = GetEnvironmentVariableW(L"ProgramData", value, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return {};
    std::string folder = narrow({value, n});
    if (!is_absolute(folder)) return {};
    return join_path(join_path(folder, "quelmix"), "ties");
}

// The file of the tag in the store: "<serial>-<file ID>.<name>". Fails with
// EOPNOTSUPP (no tags) where the file has one name, where the system gives
// no identity, or where the store cannot be had.
bool tie_of(HANDLE h, const std::string& name, Name& out) {
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) return fail(false);
    if (standard.NumberOfLinks < 2) return fail_with(EOPNOTSUPP, false);
    char key[80];
    // FILE_ID_INFO of Windows 8 and later (FileIdInfo, class 18): the 128-bit
    // ID that ReFS needs; elsewhere the 64-bit file index.
    struct {
        ULONGLONG VolumeSerialNumber;
        struct {
            BYTE Identifier[16];
        } FileId;
    } id;
    BY_HANDLE_FILE_INFORMATION by;
    if (GetFileInformationByHandleEx(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(18), &id, sizeof id)) {
        std::uint64_t high, low;
        std::memcpy(&low, id.FileId.Identifier, 8);
        std::memcpy(&high, id.FileId.Identifier + 8, 8);
        if (high == 0 && low == 0) return fail_with(EOPNOTSUPP, false);
        std::snprintf(key, sizeof key, "%016llx-%016llx%016llx", static_cast<unsigned long long>(id.VolumeSerialNumber),
                      static_cast<unsigned long long>(high), static_cast<unsigned long long>(low));
    } else if (GetFileInformationByHandle(h, &by) && (by.nFileIndexHigh | by.nFileIndexLow) != 0) {
        std::snprintf(key, sizeof key, "%016llx-%016llx%08lx%08lx", static_cast<unsigned long long>(by.dwVolumeSerialNumber),
                      0ull, by.nFileIndexHigh, by.nFileIndexLow);
    } else {
        return fail_with(EOPNOTSUPP, false);
    }
    std::string folder;
    try {
        folder = tie_folder();
    } catch (const std::bad_alloc&) {
        return fail_with(ENOMEM, false);
    }
    // The store is made on first use; where it cannot be, there are no ties.
    FileInfo fi;
    if (folder.empty() || (!(info_of_target(folder, fi) && fi.directory) && !make_private_folders(folder)))
        return fail_with(EOPNOTSUPP, false);
    make_name(out, folder, std::string(key) + "." + name);
    return have_name(out);
}

// Where the tag of the file is: its stream, or its file in the store.
bool tag_place(HANDLE h, const std::string& name, Name& out) {
    if (!has_streams(h)) return tie_of(h, name, out);
    if (!final_name(h, out)) return fail(false);
    if (!out.append(std::wstring_view(L":")) || !out.append(name)) return fail_with(out.error(), false);
    return true;
}

}  // namespace

int read_tag(const File& f, const std::string& name, std::string& value) {
    Name place;
    if (!tag_place(handle_of(f), name, place)) return -1;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (!gated(Call::tag, false, [&](bool) {
            h = CreateFileW(place.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, 0, nullptr);
            return h != INVALID_HANDLE_VALUE;
        }))
        return last_error() == ENOENT ? 0 : -1;
    File s = file_of(h);
    // A tag of any length, read to its end.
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
    Name place;
    if (!tag_place(handle_of(f), name, place)) return false;
    if (!even_if_changed && !before_change(f)) return false;
    bool done = gated(Call::tag, true, [&](bool) {
        HANDLE h = CreateFileW(place.c_str(), GENERIC_WRITE, share_all, nullptr, CREATE_ALWAYS,
                               FILE_FLAG_WRITE_THROUGH, nullptr);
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
    Name place;
    if (!tag_place(handle_of(f), name, place)) return last_error() == EOPNOTSUPP;  // no tags: none to remove
    bool done = gated(Call::tag, true, [&](bool) {
        return DeleteFileW(place.c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND;
    });
    if (!done) return false;
    if (watched(f) && watch_knows()) return after_change(f, true, left_size());
    return true;
}

bool no_tags(int err) { return err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS; }

}  // namespace platform
