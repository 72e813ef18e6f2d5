// The Linux layer: every system call that quelmix makes goes through here.
// It gives the converter what it expects of its platform: files by handle with
// 64-bit offsets, the program's own full path, the process identifier and local
// time for log lines, and the key wait at the end of a run. Nothing outside
// platform/ includes a POSIX header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// File offsets and lengths: 64-bit, so that files beyond 2 GiB are handled
// exactly. -1 means "nothing found" or "failed", as everywhere in the program.
using Offset = std::int64_t;

// The error of a call on a watched file (see watch) that found the file
// changed by another process; error_text names it. Outside the errno range.
inline constexpr int changed_elsewhere = 0x10000;

// An open file descriptor that closes itself. Move-only.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& other) noexcept : fd_(other.release()) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool valid() const { return fd_ >= 0; }
    int get() const { return fd_; }
    int release();
    // Closes now and reports whether the close succeeded (errors of a
    // deferred write can surface here).
    bool close();

private:
    int fd_ = -1;
};

// errno of the last failed call of this layer (0 when none failed yet).
int last_error();
std::string error_text(int err);

// Opens an existing file for reading and writing, in binary: never creates,
// never truncates. Invalid on failure.
File open_rw(const std::string& path);
// Opens the file to convert for reading and writing: like open_rw, but never
// waits on a FIFO or takes a terminal, and gives an invalid File (errno
// EINVAL) for anything but a regular file. Symbolic links are followed.
File open_input(const std::string& path);
// Creates a new file (never one that exists, never through a symbolic link),
// for reading and writing, with the given permission bits (the umask applies).
File create_new(const std::string& path, unsigned mode);
// Opens (creating if needed) a file for appending; every write lands at the end.
File open_append(const std::string& path);
// An unnamed scratch file in the directory of path (nothing is left behind
// when the program ends, however it ends). Where the file system offers no
// unnamed files, a new file of a unique name is created and its name removed
// at once. Invalid on failure.
File open_scratch_beside(const std::string& path);
// A new unnamed file in the directory of path, with the given permission
// bits, that link_unnamed can give a name. Invalid (errno EOPNOTSUPP and the
// like) where the file system offers no unnamed files.
File create_unnamed_beside(const std::string& path, unsigned mode);
// Gives a file from create_unnamed_beside the name path (never replacing
// anything there: EEXIST).
bool link_unnamed(const File& f, const std::string& path);
// A second descriptor of the same open file. Invalid on failure.
File duplicate(const File& f);
// Opens an existing file for reading only. Invalid on failure.
File open_read(const std::string& path);
// The same, but never through a symbolic link at the end of path, never
// waiting on a FIFO and never taking a terminal.
File open_read_nofollow(const std::string& path);

// One seek from the start of the file: the new position, or -1.
Offset seek(const File& f, Offset offset);
// Reads up to buf.size() bytes at the current position; short only at the end
// of the file. EINTR and short counts are retried. The count, or -1.
std::int64_t read(const File& f, std::span<std::byte> buf);
// Writes all of buf at the current position (retrying EINTR and short counts).
// False on failure.
bool write(const File& f, std::span<const std::byte> buf);
// Positional forms of the two above: they leave the file position alone.
std::int64_t read_at(const File& f, Offset offset, std::span<std::byte> buf);
bool write_at(const File& f, Offset offset, std::span<const std::byte> buf);
// The file's length in bytes, or -1.
Offset length(const File& f);
// Cuts or extends the file to exactly len bytes.
bool set_length(const File& f, Offset len);
// Copies the first len bytes of from over the start of to, in the kernel
// where it can. With keep_holes, ranges that read as holes in from are
// skipped (to must then be new and empty). With stoppable, a stop request
// (see install_stop_signals) that comes while it copies ends the copy within
// a few MiB (errno EINTR). False when the copy fails or is cut short.
bool copy_file(const File& from, const File& to, Offset len, bool keep_holes, bool stoppable = false);
// Reserves disk space for the bytes [from, to) of the file without changing
// its length. True also where the file system cannot reserve.
bool reserve(const File& f, Offset from, Offset to);
// Where the data of the file goes on at or after `from`: the start of the
// next stretch of data (the length when only a hole is left), and the end of
// the stretch that holds `from` (the next hole, or the length). Where the file
// system cannot tell, the whole file is data.
Offset next_data(const File& f, Offset from);
Offset next_hole(const File& f, Offset from);
// Makes [at, at + n) read as zeros and frees its disk blocks, keeping the
// length. False where the file system cannot (the caller writes zeros).
bool punch_hole(const File& f, Offset at, Offset n);
// The largest file this process may write (RLIMIT_FSIZE); -1 for no limit.
Offset file_size_limit();

struct FileInfo {
    std::uint64_t device = 0, inode = 0, links = 0;
    unsigned mode = 0;  // permission bits, setuid, setgid and sticky included
    Offset size = 0;
    bool regular = false;
    bool directory = false;
    std::uint32_t owner = 0, group = 0;
    // Last modification and last change (data or metadata), in nanoseconds.
    std::int64_t modified_ns = 0, changed_ns = 0;

    bool same_file(const FileInfo& other) const { return device == other.device && inode == other.inode; }
};
bool info(const File& f, FileInfo& out);
// The same of a path, without following a symbolic link at its end.
// False (errno ENOENT) when nothing is there.
bool info_of_path(const std::string& path, FileInfo& out);
// The same of the file a path names, following symbolic links.
bool info_of_target(const std::string& path, FileInfo& out);
// True when standard output or standard error is the file f.
bool is_console_file(const File& f);
// Points standard output and error away from f where they are f: output to
// the error stream if that is another file, otherwise both to /dev/null. So a
// run refused for that reason leaves the file as it found it.
void detach_console_from(const File& f);
bool set_mode(const File& f, unsigned mode);
// Gives the file another owner and group (a value of -1 leaves it as it is).
bool set_owner(const File& f, std::int64_t owner, std::int64_t group);
// The effective user of the process.
std::uint32_t user_id();
bool rename_file(const std::string& from, const std::string& to);
bool remove_file(const std::string& path);
// Flushes the directory entry of path (its directory) to the disk.
bool sync_directory_of(const std::string& path);
// Takes an exclusive lock on the file without waiting: 0, or EWOULDBLOCK
// when another process holds it, or another errno.
int try_lock(const File& f);

// Watches one open file (the input) for changes by other processes, from
// now on: every later call of this layer that changes it first checks that
// it is still as this process left it, and fails with changed_elsewhere when
// it is not (the change is not made). "As left" means: the same size and the
// same modification and change times as after this process's own last
// change, a size after each own change that the change explains, and no
// other process closing the file after writing to it (seen through inotify,
// where the system offers it). Path is the name the file was opened by.
void watch(const File& f, const std::string& path);
// The same check on demand. False with last_error() changed_elsewhere, or
// the errno of a failed check.
bool as_left(const File& f);
// A change by another process was seen (it stays seen).
bool changed_by_others();

// SIGINT, SIGTERM and SIGHUP ask the run to stop at its next safe point;
// SIGXFSZ is ignored, so that a write beyond the size limit fails instead;
// SIGPIPE is ignored, so that a closed standard output is a failed write.
// Called first thing in main.
void install_stop_signals();
// The signal that asked to stop first, or 0.
int stop_signal();
// How many stop requests came so far.
int stop_requests();
// Flushes the file's data to the disk.
bool sync(const File& f);
// Starts writing the file's data (all of it, or the given range) to the disk
// without waiting for it, so that a later sync finds it done. A hint: nothing
// depends on it.
void start_writeback(const File& f, Offset from = 0, Offset length = 0);

// Writes a whole text to the standard output or error stream, unbuffered.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// The full path of the program file: argv0 when it holds a "/", made absolute
// against the working directory; otherwise the file the system ran.
std::string program_path(const char* argv0);
// path made absolute against the working directory, without resolving links
// or "..": "in.xml" in /data gives "/data/in.xml". Unchanged when absolute, or
// when the working directory cannot be read.
std::string absolute_path(const std::string& path);

// True when standard error is a terminal; the identity of the file it writes to.
bool stderr_is_terminal();
bool stderr_info(FileInfo& out);
// Blocks every signal in the calling thread, so that signals are delivered
// to the main thread only (for helper threads).
void block_signals_in_this_thread();

int process_id();

// Seconds since the epoch, and their conversion to local broken-down time.
std::int64_t clock_seconds();
// Nanoseconds of a clock that never jumps, for elapsed times.
std::int64_t monotonic_ns();
struct LocalTime {
    int day, month, year, hour, minute, second;
};
LocalTime local_time(std::int64_t seconds);

// At the end of a run: when standard input is a terminal, reads one key
// without echo and restores the terminal; otherwise returns at once. A stop
// request (SIGINT, SIGTERM, SIGHUP or SIGQUIT) ends the wait as a key would,
// and so does one that came before it.
void wait_key();

// --- a program installed for many users --------------------------------
// The user's own folders, where the INI and the log of a program that is
// installed for everyone go when the user has files of their own.

// The user's home folder: $HOME, else the user database's entry of the
// effective user; empty when neither names one.
std::string home_directory();
// The folders of a user's own configuration and state files: on Linux
// $XDG_CONFIG_HOME and $XDG_STATE_HOME where they hold absolute paths, else
// ~/.config and ~/.local/state; empty when no home folder is known.
std::string user_config_directory();
std::string user_state_directory();
// A name inside a folder; the folder that holds a path ("." for a bare
// name); whether a path starts at the root.
std::string join_path(const std::string& folder, const std::string& name);
std::string folder_of(const std::string& path);
bool is_absolute(const std::string& path);
// Creates the folder and the missing folders above it, each one it creates
// with the mode 0700 (the user's alone). True when the folder exists now.
bool make_private_folders(const std::string& path);
// True when the effective user may create files in the folder.
bool folder_writable(const std::string& path);
// The width of the terminal that standard error writes to, in columns; 0
// when it is not known.
int stderr_columns();

}  // namespace platform
