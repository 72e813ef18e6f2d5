// Inside the platform layer only: what its two implementations (posix.cpp,
// windows_*.cpp) and common.cpp, which holds what is the same on every system,
// give each other. common.cpp keeps the error of the last failed call, the
// watch on the input, the copy of a file with its holes, the read of a small
// file, and the split of a path into its directory and its name; each
// implementation gives it the few system calls these need.
#pragma once

#include <cstdint>
#include <string>

#include "platform.h"

namespace platform::detail {

// --- common.cpp, for the implementations ---------------------------------

// Records the error of a failed call of the layer (per thread: the log's
// flusher thread must not overwrite the main thread's), and passes the
// failure value through.
void set_error(int err);
template <typename T>
T failed(int err, T value) {
    set_error(err);
    return value;
}

// The watch (see platform::watch). Every call of an implementation that
// changes a file asks before_change first and reports to after_change
// afterwards (done: the change succeeded; expected: the size it leaves the
// file with, or -1 when it does not change the size's meaning).
bool watched(const File& f);
// The watched file's descriptor (or handle), -1 when none.
int watched_file();
bool before_change(const File& f);
bool after_change(const File& f, bool done, Offset expected);
// The size a change leaves the watched file with when it writes up to end.
Offset grown_to(Offset end);
// The watched file's size as this process last left it.
Offset left_size();
// Whether the watch can still compare the file with what this process left
// (nothing seen changed, and the last own call could record the file).
bool watch_knows();
// A change by another process was seen by the implementation itself.
void note_changed();
// A user's folder named by an environment variable: its value where that is
// an absolute path (a relative one is to be ignored), else the home folder
// with below_home under it; empty without a home folder.
std::string folder_or_below_home(const std::string& value, const char* below_home);

// --- each implementation, for common.cpp -----------------------------------

// The separators of a path's components: "/", and also "\" on Windows,
// whose own separator is "\".
bool is_separator(char c);
char separator();
// The length of a path's root that no component may take apart ("C:" of
// "C:name" on Windows); 0 elsewhere.
std::size_t root_length(const std::string& path);
// Copies up to n bytes at pos of from to the same offset of to in the
// system's own way (inside the kernel): the count copied; 0 where the system
// offers no such copy between these files (the caller copies them through a
// buffer); -1 on failure, the error set.
std::int64_t kernel_copy(const File& from, const File& to, Offset pos, Offset n);
// Opens an existing file for reading, following symbolic links, never
// waiting on a FIFO or a device and never taking a terminal.
File open_to_read(const std::string& path);

}  // namespace platform::detail
