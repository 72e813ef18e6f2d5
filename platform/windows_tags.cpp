// Tags on Windows: the small named values tied to a file itself rather than
// to one of its names, which every name of the file sees: alternate data
// streams of the file where its volume has them.
#include "windows_layer.h"

#include <string>

namespace platform {

using namespace detail;
using namespace win;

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

}  // namespace platform
