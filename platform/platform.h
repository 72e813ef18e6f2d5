// The platform layer: every system call that quelmix makes goes through here.
// It gives the converter what it expects of its platform: its arguments, files
// by handle with 64-bit offsets, names beside the input through its
// directory, the program's own full path, the process identifier and local
// time for log lines, stop requests, and the key wait at the end of a run.
// One interface, one implementation per system (posix.cpp, windows_*.cpp), and
// what they share in common.cpp. Nothing outside platform/ includes a system
// header or asks which system it runs on. Names are UTF-8 on every system.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform {

// File offsets and lengths: 64-bit, so that files beyond 2 GiB are handled
// exactly. -1 means "nothing found" or "failed", as everywhere in the program.
using Offset = std::int64_t;

// The error of a call on a watched file (see watch) that found the file
// changed by another process; error_text names it. Outside the errno range.
inline constexpr int changed_elsewhere = 0x10000;
// The error of a name that no longer leads to the file it led to (ESTALE
// where the system has one).
#ifdef ESTALE
inline constexpr int name_moved = ESTALE;
#else
inline constexpr int name_moved = 0x10001;
#endif

// The program's arguments, argument 0 first, as main's argument vector gives
// them on Linux; on Windows read from the UTF-16 command line by the C
// runtime's rules, each unquoted argument with a wildcard expanded into the
// names it matches, as a shell does (and as the runtime of an MS-DOS program
// did), all in UTF-8.
std::vector<std::string> arguments(int argc, char** argv);
// Whether an argument is the system's own way of asking for help, which
// cannot name a file there: "/?" on Windows; none on Linux.
bool is_help_switch(std::string_view arg);

// An open file (a descriptor, or on Windows a handle, whose value fits the
// int) that closes itself. Move-only.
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

// errno of the last failed call of this layer (0 when none failed yet), on
// the calling thread.
int last_error();
// Makes err the calling thread's last_error(): the failure of a call that
// another thread made for it (read_passed).
void set_last_error(int err);
std::string error_text(int err);

// Opens an existing file for reading and writing, in binary: never creates,
// never truncates. Invalid on failure.
File open_rw(const std::string& path);
// Opens (creating if needed) a file for appending, for the log; every write
// lands at the end. On POSIX systems it is created with mode 0600 for root
// and 0644 for others, whatever the umask; opened without waiting (a FIFO
// nobody reads fails at once), and only a regular file, a terminal or the
// pipe that standard error writes to is kept (otherwise EINVAL). For root or
// a set-id process, a name in a folder that others can write is never
// followed as a link, and the file there is kept only where its owner is
// root (the process) or the folder's owner and it has no other names: the
// rules of protected links, whatever the system's settings say.
File open_append(const std::string& path);
// Why a configuration file may not be trusted: owned by another user than
// the process's or root, or writable by users other than those (empty:
// trusted, or not there). Windows keeps no such owners: always empty.
std::string untrusted_config(const std::string& path);
// Appends the bytes to a file opened by open_append whole, or not at all:
// where the file system takes only a part (a full disk), that part is cut
// off again (unless another writer has appended behind it meanwhile), so
// that the file never ends in a torn line. Near a full disk the space is
// reserved first. False when the bytes were not written.
bool append_whole(const File& f, std::span<const std::byte> bytes);
// Reads a whole file of at most limit bytes into out, following symbolic
// links but never waiting on a FIFO or a device: anything but a regular file
// fails with EINVAL, a larger one with EFBIG. A stop request (see
// install_stop_signals) ends the read (EINTR).
bool read_small_file(const std::string& path, std::size_t limit, std::string& out);

// The directory that holds a file, opened once: every later name beside the
// file is reached through it (the *_in calls below), so that a directory
// renamed or a path swapped meanwhile changes nothing that is done through
// it. Names given to the *_in calls are names of entries of the directory
// (no "/").
class Dir {
public:
    Dir() = default;
    bool valid() const { return handle_.valid(); }
    // The directory's absolute path as it was when it was opened, for
    // messages and for finding the directory again from elsewhere.
    const std::string& path() const { return path_; }
    // The directory's identity.
    std::uint64_t device() const { return device_; }
    std::uint64_t inode() const { return inode_; }
    // Whether its entries can be flushed to the disk (sync_directory): not
    // where it may be searched but not read.
    bool flushable() const { return flushable_; }
    // For the implementation.
    const File& handle() const { return handle_; }

private:
    friend Dir open_directory_of(const std::string& path);
    friend Dir open_directory(const std::string& path);
    File handle_;
    std::string path_;
    std::uint64_t device_ = 0, inode_ = 0;
    bool flushable_ = true;
};
// The directory of path ("." when it names none), following symbolic links.
// Invalid on failure.
Dir open_directory_of(const std::string& path);
// The directory at path itself. Invalid on failure.
Dir open_directory(const std::string& path);
// The last component of path: the name of its entry in open_directory_of's
// directory. Empty when path ends in a separator ("/", and "\" on Windows).
std::string name_in_directory(const std::string& path);
// What comes before it, its separator included: "strings/" of
// "strings/menu.xml", "" of "menu.xml".
std::string directory_prefix(const std::string& path);
// The longest name of a directory entry, in bytes.
inline constexpr std::size_t max_name_bytes = 255;

// Opens the file to convert for reading only: never waits on a FIFO, never
// takes a terminal, and gives an invalid File (errno EINVAL) for anything but
// a regular file. Symbolic links are followed.
File open_input(const Dir& dir, const std::string& name);
// The name of the entry of dir by which f was opened (leaf), as the
// directory stores it: on Windows the long name of a short one, without the
// dots and blanks at its end that Windows drops, in the case stored; so that
// every spelling of one name leads to the same names beside it. leaf itself
// where that is the name (Linux), or where the system cannot tell.
std::string name_as_stored(const File& f, const std::string& leaf);
// A second open of the same file for reading and writing (through the file
// itself, not its name, where the system allows). Invalid on failure; the
// error name_moved when the name no longer names that file.
File reopen_writable(const File& f, const Dir& dir, const std::string& name);
// Creates a new file in dir (never one that exists, never through a symbolic
// link), for reading and writing, with the given permission bits (the umask
// applies).
File create_new_in(const Dir& dir, const std::string& name, unsigned mode);
// An unnamed scratch file in dir (nothing is left behind when the program
// ends, however it ends). Where the file system offers no unnamed files, a
// new file of a unique name is created and its name removed at once.
File open_scratch_in(const Dir& dir);
// The folder for scratch files that belong to no input (a stream's spool):
// $TMPDIR where it is an absolute path, else /tmp; on Windows the user's
// temporary folder.
std::string scratch_folder();
// The standard streams as files of their own (duplicates, which close
// without closing the streams): read and write them in order.
File standard_input();
File standard_output();
// A new unnamed file in dir, with the given permission bits, that
// link_unnamed_in can give a name. Invalid (errno EOPNOTSUPP and the like)
// where the file system offers no unnamed files.
File create_unnamed_in(const Dir& dir, unsigned mode);
// Gives a file from create_unnamed_in the name (never replacing anything
// there: EEXIST).
bool link_unnamed_in(const File& f, const Dir& dir, const std::string& name);
// Opens an existing file of dir for reading only, never through a symbolic
// link, never waiting on a FIFO and never taking a terminal.
File open_read_nofollow_in(const Dir& dir, const std::string& name);
// Whether an error of create_unnamed_in says that the file system has no
// unnamed files (rather than that the call failed).
bool no_unnamed_files(int err);
// A second descriptor of the same open file. Invalid on failure.
File duplicate(const File& f);

// One seek from the start of the file: the new position, or -1.
Offset seek(const File& f, Offset offset);
// Reads up to buf.size() bytes at the current position; short only at the end
// of the file. EINTR and short counts are retried. The count, or -1.
std::int64_t read(const File& f, std::span<std::byte> buf);
// Writes all of buf at the current position (retrying EINTR and short counts).
// False on failure.
bool write(const File& f, std::span<const std::byte> buf);
// Positional forms of the two above. Where they leave the file position is
// not said (Linux leaves it, Windows moves it past the bytes): a sequential
// transfer always seeks first.
std::int64_t read_at(const File& f, Offset offset, std::span<std::byte> buf);
bool write_at(const File& f, Offset offset, std::span<const std::byte> buf);
// A read that one thread asks for and another makes: pass_read(n) passes the
// fault gate on the asking thread for a read of n bytes, as read_at's calls
// pass it, so that a fault plan meets the same calls in the same order
// wherever the read is made; read_passed then makes it on any thread (on
// several at once) without passing the gate again, as the plan has it go. The plan's failure comes
// back from pass_read (err, also set as last_error()); read_passed gives the
// count read, short only at the end of the file, or -1.
struct PassedRead {
    int err = 0;                  // the plan fails the read with this error
    unsigned calls = 0;           // read_at's calls for it
    std::uint64_t shortened = 0;  // bit i: the plan has the i-th of them come back short
};
PassedRead pass_read(std::size_t n);
std::int64_t read_passed(const File& f, Offset offset, std::span<std::byte> buf, const PassedRead& how);
// Asks the system to read [from, from + length) of f into its cache ahead of
// the reads that follow, and to read ahead further than usual on f from now
// on (the reads go through it in order). A hint: nothing depends on it. On
// Windows it does nothing (the system reads ahead on its own).
void read_ahead(const File& f, Offset from, Offset length);
// How many bytes of memory the system could keep files' data in now: what is
// free and what it could take back from its cache (-1 when unknown).
std::int64_t cache_memory();
// The file's length in bytes, or -1.
Offset length(const File& f);
// Cuts or extends the file to exactly len bytes.
bool set_length(const File& f, Offset len);
// What a copy does with the ranges that read as holes in its source.
enum class Holes {
    write,  // copied as zeros, like any data
    skip,   // skipped: the destination must be new and empty there
    punch,  // made holes in the destination too (zeros written where it cannot)
};
// Copies the first len bytes of from over the start of to, in the kernel
// where it can. With stoppable, a stop request (see install_stop_signals)
// that comes while it copies ends the copy within a few MiB (errno EINTR).
// False when the copy fails or is cut short.
bool copy_file(const File& from, const File& to, Offset len, Holes holes, bool stoppable = false);
// copy_file(from, to, len, Holes::skip, true), then set_length(to, len), made
// on a thread of its own, so that the caller reads what is copied while the
// copy goes on. It says how far it has come: every byte below copied() is in
// `to`, a hole of `from` as a hole, and the file's holes and data below it are
// as they stay. Where no thread can be had, and in the fault-injection build
// (so that its calls keep their places in a plan's numbering), the copy is
// made in start() itself. from and to must outlive the copy; no other copy
// runs meanwhile (a copy that the kernel declines goes through copy_file's
// buffer). A stop request ends it as it ends copy_file.
class CopyBehind {
public:
    CopyBehind();
    ~CopyBehind();  // ends the copy (as cancel) and waits for its thread
    CopyBehind(CopyBehind&&) noexcept;
    CopyBehind& operator=(CopyBehind&&) noexcept;  // (ends this one's copy first)

    void start(const File& from, const File& to, Offset len);
    // Whether the copy still runs behind the caller (false once it ended).
    bool behind() const;
    // Waits until at least `end` bytes are copied, or the copy has ended;
    // how many bytes are copied then (len once it is complete, fewer where
    // it failed, was stopped or cancelled). Any thread may wait.
    Offset wait_for(Offset end) const;
    // Waits for the copy's end: true when all of it is made; false with the
    // copy's error (last_error()) otherwise.
    bool finish();
    // Ends the copy at its next step, unfinished (EINTR), and waits for it.
    void cancel();

private:
    struct State;
    std::unique_ptr<State> state_;
};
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
// The same of an entry of dir, without following a symbolic link.
// False (errno ENOENT) when nothing is there.
bool info_in(const Dir& dir, const std::string& name, FileInfo& out);
// The same of the file an entry of dir names, following symbolic links.
bool info_of_target_in(const Dir& dir, const std::string& name, FileInfo& out);
// Whether an entry of dir is a symbolic link.
bool is_link_in(const Dir& dir, const std::string& name);
// Whether the file may be reached by names of other mounts (a bind mount of
// the file or of a folder above it): the file is on another mount than its
// directory (mounted over its name), or its file system is mounted more than
// once; also where that cannot be found out. Never on Windows.
bool may_have_other_mounts(const File& f, const Dir& dir, const std::string& name);
// The same of a path, following symbolic links.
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
// Renames an entry of dir over another, in one step.
bool rename_in(const Dir& dir, const std::string& from, const std::string& to);
bool remove_in(const Dir& dir, const std::string& name);
// Flushes the directory's entries to the disk.
bool sync_directory(const Dir& dir);
// Takes an exclusive lock on the file without waiting: 0, or EWOULDBLOCK
// when another process holds it, or another errno.
int try_lock(const File& f);

// A small named value tied to the file itself rather than to one of its
// names (an extended attribute here), so that every name of the file sees
// it. read_tag: 1 when the file has it (value set), 0 when not, -1 when it
// cannot be read. Where the file system keeps no tags, the calls fail with an
// error for which no_tags() is true. On a watched file, writing and removing
// a tag are this process's own changes.
// With even_if_changed, a tag is written also on a file that another process
// changed (to put back this process's own tag).
int read_tag(const File& f, const std::string& name, std::string& value);
bool write_tag(const File& f, const std::string& name, std::string_view value, bool even_if_changed = false);
bool remove_tag(const File& f, const std::string& name);
bool no_tags(int err);
// The file's capabilities (the attribute security.capability), which the
// system drops at the first write to the file: 1 with their bytes, 0 where
// it has none (or its file system keeps none), -1 on failure. Setting them
// again takes root. Windows has none.
int read_capabilities(const File& f, std::string& value);
bool write_capabilities(const File& f, const std::string& value);

// Watches one open file (the input) for changes by other processes, from
// now on: every later call of this layer that changes it first checks that
// it is still as this process left it, and fails with changed_elsewhere when
// it is not (the change is not made). Only evidence counts: the file's size
// or its modification time not being those that this process's own last
// change left, or a size after an own change that the change does not
// explain. Another process that only opens, reads, closes or examines the
// file changes neither, and neither does a failure of this process's own
// calls: when one of them leaves the file's state unknown, the next check
// takes the state as it then is.
void watch(const File& f);
// Watches nothing any more, and forgets what was seen (before the next file).
void stop_watching();
// The same check on demand. False with last_error() changed_elsewhere, or
// the errno of a failed check.
bool as_left(const File& f);
// A change by another process was seen (it stays seen).
bool changed_by_others();
// The setuid and setgid bits of the watched file that this process's own
// changes cleared (the system clears them when a file is written by a
// process that may not keep them), for the process to put back.
unsigned set_ids_cleared(const File& f);

// SIGINT, SIGTERM and SIGHUP ask the run to stop at its next safe point;
// SIGXFSZ is ignored, so that a write beyond the size limit fails instead;
// SIGPIPE is ignored, so that a closed standard output is a failed write.
// On Windows, Ctrl-C, Ctrl-Break and the console closed (or the user logging
// off, the system shutting down) ask the same, as signals 2, 21 and 1.
// Called first thing in main.
void install_stop_signals();
// The signal that asked to stop first, or 0.
int stop_signal();
// The log's line for what asked the run to stop (without its line end):
// "Stopped by signal N"; on Windows "Stopped by Ctrl-C", "Stopped by
// Ctrl-Break", "Stopped: the console was closed" (or the user logged off, or
// the system is shutting down).
std::string stop_text(int sig);
// How many stop requests came so far.
int stop_requests();
// Ends the process by the stop signal sig, as if it had not been caught, so
// that a shell running it sees the signal (and stops a loop). Returns only
// where the signal cannot end the process: on Windows, where the console
// delivers its events to the shell as well, which stops its loop itself.
void die_by_signal(int sig);
// Flushes the file's data to the disk.
bool sync(const File& f);
// Starts writing the file's data (all of it, or the given range) to the disk
// without waiting for it, so that a later sync finds it done. A hint: nothing
// depends on it.
void start_writeback(const File& f, Offset from = 0, Offset length = 0);
// The same for the whole file, on a thread of its own: starting the writes of
// a large file keeps the processor busy for a while (the system lays out its
// blocks), and the caller goes on meanwhile. The thread (empty where the
// writes start by themselves, or where no thread could be had and they were
// started at once) ends on its own; the caller waits for it when it lets it go.
std::jthread start_writeback_behind(const File& f);
// The calls of start_writeback for ranges of one file, made on a thread of
// their own: starting the writes keeps the processor busy for a while (the
// system finds the blocks for the bytes), and the caller goes on writing
// meanwhile. send() passes the fault gate on the caller's thread, as
// start_writeback's call does, and returns at once; ranges given while the
// thread is busy are started by one call. The thread comes with the first
// range; where none can be had, send() makes the call itself. When it goes,
// it waits for the calls to be made. On Windows it does nothing, as
// start_writeback.
class WritebackBehind {
public:
    explicit WritebackBehind(const File& f);
    ~WritebackBehind();
    WritebackBehind(const WritebackBehind&) = delete;
    WritebackBehind& operator=(const WritebackBehind&) = delete;

    void send(Offset from, Offset length);

private:
    struct State;
    const File& file_;
    std::unique_ptr<State> state_;
};

// Writes to a file that only this process reads (a scratch file without a
// name), made on a thread of their own: write() takes a copy of the bytes and
// returns, and the thread writes them meanwhile, so that the caller goes on
// while the system finds room for them. The calls pass the fault gate as
// write_at's do, on the caller's thread. A failed write of the thread fails a
// later write() or finish(), with its error. The file is read only after
// finish(). Where no thread can be had, write() writes at once.
class WriteBehind {
public:
    WriteBehind();
    ~WriteBehind();  // waits for the writes
    WriteBehind(WriteBehind&&) noexcept;
    WriteBehind& operator=(WriteBehind&&) noexcept;  // (waits for this one's writes first)

    bool write(const File& f, Offset at, std::span<const std::byte> bytes);
    // Waits for every write given so far; false where one failed.
    bool finish();

private:
    struct Queue;
    void stop();
    std::unique_ptr<Queue> queue_;
};

// Writes a whole text to the standard output or error stream, unbuffered.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// The full path of the program file: argv0 when it holds a "/", made absolute
// against the working directory; otherwise the file the system ran. On
// Windows always the file the system ran (its module's name).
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
// How many processors this process may run on (at least 1).
int usable_processors();
// Hands the memory that the heap holds free back to the system.
void trim_heap();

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
// without echo and restores the terminal; otherwise returns at once. On
// Windows only where the console is the program's own (console_is_own):
// never at a prompt, in a batch file or in PowerShell. A stop request
// (SIGINT, SIGTERM, SIGHUP or SIGQUIT) ends the wait as a key would, and so
// does one that came before it.
void wait_key();
// Whether the console belongs to this process alone, so that it closes when
// the process ends (on Windows, a program started by a double click or a
// file dropped on it); never on Linux, where a terminal outlives its program.
bool console_is_own();

// --- a program installed for many users --------------------------------
// The user's own folders, where the INI and the log of a program that is
// installed for everyone go when the user has files of their own.

// The user's home folder: $HOME, else the user database's entry of the
// effective user (on Windows %USERPROFILE%); empty when neither names one.
std::string home_directory();
// The folders of a user's own configuration and state files: on Linux
// $XDG_CONFIG_HOME and $XDG_STATE_HOME where they hold absolute paths, else
// ~/.config and ~/.local/state; on Windows %APPDATA% and %LOCALAPPDATA%,
// else AppData\Roaming and AppData\Local in the profile; empty when no
// home folder is known.
std::string user_config_directory();
std::string user_state_directory();
// A path as a user writes it where no shell expands it (the INI's log_file,
// and on Windows the values of --ini and --log, which cmd.exe passes as
// typed): on Linux a leading "~/" is the home folder, in the INI only (a
// shell expanded the options' values already); on Windows %NAME% is the
// environment variable's value (one that is not set stays as written, as
// cmd.exe leaves it) and a leading "~\" or "~/" the profile folder. Empty
// when it needs a home folder and none is known.
std::string user_path(const std::string& value, bool in_ini);
// Where a user finds the program's files, as this system names them, for
// --help: the user's own INI, the user's own log, and the manual.
struct Places {
    std::string own_ini, own_log, manual;
};
Places places();
// A name inside a folder (with the system's separator between); the folder
// that holds a path ("." for a bare name); whether a path starts at the
// root (on Windows, at a drive's or a share's root).
std::string join_path(const std::string& folder, const std::string& name);
std::string folder_of(const std::string& path);
bool is_absolute(const std::string& path);
// Creates the folder and the missing folders above it, each one it creates
// with the mode 0700 (the user's alone; on Windows a folder of the profile
// is the user's alone as it is). True when the folder exists now.
bool make_private_folders(const std::string& path);
// True when the effective user may create files in the folder.
bool folder_writable(const std::string& path);
// The width of the terminal that standard error writes to, in columns; 0
// when it is not known.
int stderr_columns();

}  // namespace platform
