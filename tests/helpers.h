// Test helpers: scratch directories, whole-file reads and writes, log lines
// with their time stamps removed, and runs of the built program. What differs
// between systems (starting, stopping and waiting for a program, scratch
// directories, links) lives in helpers_posix.cpp and helpers_windows.cpp;
// the rest in helpers.cpp.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "state/run_state.h"

namespace testing_support {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed at the end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }
    // The path of name (UTF-8) in the directory, in UTF-8.
    std::string operator/(const std::string& name) const;

private:
    fs::path path_;
};

// Names are UTF-8 on every system.
fs::path u8path(const std::string& name);
std::string u8string(const fs::path& path);
// The path in the form that the system's file calls take at any length (on
// Windows, "\\?\" and the absolute path), for the tests' own file calls.
fs::path any_length(const fs::path& path);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// The messages of a log file, each without its "dd/mm/yyyy hh:mm:ss [pid] "
// prefix, and with the time of a summary line shown as "elapsed=*"; a line
// without the prefix continues the message before it.
std::vector<std::string> log_messages(const std::string& path);

// Resets the run state, the configuration store and the log, and opens the
// log at path (for in-process tests).
void fresh_run(const std::string& log_path);
// Opens path as the run's input.
void open_input(const std::string& path);

struct Result {
    int status = -1;  // exit status; 128 + n when killed by signal n
    int signal = 0;   // n when killed by signal n, else 0
    std::string out;
    std::string err;
    double cpu_seconds = 0;  // user and system time the child used
    long peak_kb = 0;        // the child's peak resident memory
};
// Runs a program with arguments (argv[0] included), standard input closed
// unless given, in the directory cwd.
struct RunOptions {
    // POSIX only: a child started by root drops to uid and gid 65534 first,
    // so that permission checks apply; the file size limit; the umask.
    bool as_nobody = false;
    // POSIX only: a child started by root runs as this user (and group of
    // the same number, no other groups) instead; -1 for none.
    long as_uid = -1;
    long long file_size_limit = -1;  // RLIMIT_FSIZE in bytes, -1 for none
    int umask = -1;
    std::vector<std::string> env;    // NAME=value added to the environment
    unsigned timeout_seconds = 60;  // then the child is killed (status 128 + 14, as by SIGALRM)
    bool stdout_broken_pipe = false;  // standard output a pipe nobody reads
    bool own_process_group = false;   // POSIX: the child leads a process group of its own
    // Windows only: the command line after the program's name exactly as
    // typed, in place of the arguments quoted one by one.
    std::string command_line;
};
Result run_program(const std::vector<std::string>& argv, const std::string& cwd = ".",
                   const RunOptions& options = {});

// The same in two steps, for tests that signal the child while it runs.
struct Child {
    int pid = -1;
    int out_fd = -1, err_fd = -1;  // POSIX: descriptors of the output files
    // Windows: the process, its output files and the time it must end by.
    void* process = nullptr;
    void* out_file = nullptr;
    void* err_file = nullptr;
    long long deadline_ms = 0;
};
Child start_program(const std::vector<std::string>& argv, const std::string& cwd, const RunOptions& options = {});
Result wait_program(Child& child);
// What the running child wrote to its standard error so far.
std::string stderr_so_far(const Child& child);
// Waits until the child's standard error holds text (false after 30 s, or
// when the child ended first).
bool wait_for_stderr(const Child& child, const std::string& text);
// The user and system time a running child has used so far.
double cpu_seconds_of(const Child& child);

// Ends a running child at once, as SIGKILL does; its status is then
// killed_status on every system.
void kill_program(const Child& child);
inline constexpr int killed_status = 128 + 9;
// Lets a child that a fault plan paused go on at once.
void continue_program(const Child& child);

// Whether the system limits the size of the files a process writes
// (RunOptions::file_size_limit).
extern const bool file_size_limits;

// True when the Windows tests run under wine, which does not do all that
// Windows does (the tests that meet such a gap say which).
bool under_wine();

// A link at `link` that runs the program `target` (a symbolic link, or where
// the system has none for a user, a hard link or a copy).
void link_program(const std::string& target, const std::string& link);

// A file's lock held as another run holds it (through the platform layer,
// so on every system the lock that runs take).
class HeldLock {
public:
    bool take(const std::string& path);
    void let_go() { file_ = platform::File(); }

private:
    platform::File file_;
};

// The identity of the file a path names (its device and inode, or volume and
// file index), 0 when there is none.
std::uint64_t file_id(const std::string& path);
// The files of a directory and their bytes (names only for what is not a
// regular file), to compare a directory before and after a run.
std::map<std::string, std::string> snapshot(const std::string& dir);

// Path of the program built with the fault gate open.
std::string faulty_binary();

// A scratch directory holding the program (linked in as "quelmix", the
// fault-injection build when faulty) and its INI, for end-to-end runs on an
// input "in.xml".
class Workspace {
public:
    explicit Workspace(bool faulty, const std::string& ini = "tar_lang=<a>,</a>,<b>,</b>\n");
    ScratchDir dir;
    const std::string in = dir / "in.xml";
    const std::string bak = in + ".BAK";
    const std::string mark = in + ".quelmix-run";

    std::string path(const std::string& name) const { return dir / name; }
    std::string file(const std::string& name) const { return read_file(dir / name); }
    void put(const std::string& name, const std::string& bytes) const { write_file(dir / name, bytes); }
    bool exists(const std::string& name) const { return fs::exists(fs::symlink_status(dir / name)); }
    // Runs the program with the fault plan (empty: none) and these arguments.
    Result run(const std::vector<std::string>& args, const std::string& faults = "", RunOptions options = {}) const;
    Child start(const std::vector<std::string>& args, const std::string& faults = "", RunOptions options = {}) const;
    // The log's lines go to standard error from now on (the log's name is a
    // directory), so that the only writes of a run are to its files.
    void log_to_stderr() const;
};

// What a run left of its input in a directory: the file, its .BAK and its
// mark, for the checks after a run (one place for them).
struct Left {
    bool has_file = false, has_bak = false, mark = false;
    std::string file, bak;
    static Left in(const std::string& dir, const std::string& name = "in.xml");
    bool file_is(const std::string& bytes) const { return has_file && file == bytes; }
    bool bak_is(const std::string& bytes) const { return has_bak && bak == bytes; }
    // The original is kept: the file is O or C(O), or its .BAK is O.
    bool keeps(const std::string& o, const std::string& c) const { return file_is(o) || file_is(c) || bak_is(o); }
    // The run had finished: C(O), its .BAK O, no mark (a run now would be a
    // second conversion, asked for).
    bool finished(const std::string& o, const std::string& c) const { return !mark && file_is(c) && bak_is(o); }
    // "in.xml=O .BAK=5 bytes mark", for failure messages.
    std::string describe(const std::string& o, const std::string& c) const;
};
// The checks after a run that ended with status 0: C(O), its .BAK O, no mark.
void expect_converted(const Left& left, const std::string& o, const std::string& c);
// The checks after a run started again where an interrupted one left off:
// it finishes the job (status 0, converted exactly once, .BAK O, no mark) or
// stops at the interrupted run (status 1, its line, .BAK O); either way the
// original is kept.
void expect_rerun(const Result& again, const Left& left, const std::string& o, const std::string& c);

// A seed for a test's random trials: QUELMIX_SEED where set (to replay a
// failure), else a new one; its failure messages name it.
unsigned trial_seed();
std::string replay_hint(unsigned seed);
// A point of a run picked by rng for a pause plan ("KIND:N"): a kind of call
// that the run counted (the line of "count") makes, then one call of that
// kind (most calls of a run are often its log's writes: a pick among all of
// them would hardly leave one phase).
std::string random_point(const std::string& counted, unsigned (*next)(void*), void* rng);
template <typename Rng>
std::string random_point(const std::string& counted, Rng& rng) {
    return random_point(counted, [](void* r) { return static_cast<unsigned>((*static_cast<Rng*>(r))()); }, &rng);
}
// Standard error without the lines that a conversion adds for the user (the
// markers that no record holds, the references decoded into markup).
std::string without_run_notices(const std::string& err);

// The conversion of text by the direct pass of the program as it ships, with
// the option (-a, -b or -c) and the INI.
std::string converted(const std::string& text, const std::string& option,
                      const std::string& ini = "tar_lang=<a>,</a>,<b>,</b>\n");

// The same by the program as it ships (the fast pass), for large texts.
std::string converted_fast(const std::string& text, const std::string& option,
                           const std::string& ini = "tar_lang=<a>,</a>,<b>,</b>\n");

// The calls of each kind a run has made when it reaches the pause point
// (KIND:N) of a fault plan: its "passed" line (a mark point). Run on a copy of the files of
// w named in.xml*, with the log on standard error.
std::string calls_at(const Workspace& w, const std::vector<std::string>& args, const std::string& point);

// The reason a test gives when it skips, also printed as a line that CI
// looks for: "quelmix-skip: Suite.Name: KIND: why". A machine that truly
// cannot run the test (not root, no mount namespace, a file system without
// holes, too little disk) is KIND "the machine cannot run it"; a tool or
// setting that the test suite expects and CI provides (a package) is KIND
// "not set up", and fails CI. Use as GTEST_SKIP() << machine_cannot("...").
std::string machine_cannot(const std::string& why);
std::string not_set_up(const std::string& why);

// Free bytes on the file system of the temporary directory.
long long free_disk_bytes();

// A small file system of its own (a tmpfs of the given size, or a ramfs,
// which keeps no extended attributes, or ext2 or ext3 on a loop device) in a
// scratch directory, mounted in a mount namespace of this test process, so
// that nothing of it is seen outside and it goes with the process. Only root
// can have one: why() says why there is none, and skip() how a test skips.
class SmallDisk {
public:
    explicit SmallDisk(long long megabytes, const std::string& type = "tmpfs");
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    // The reason to give GTEST_SKIP(): the machine cannot, or a tool that CI
    // installs is missing.
    std::string skip() const { return tool_missing_ ? not_set_up(why_) : machine_cannot(why_); }
    std::string operator/(const std::string& name) const { return dir_ / name; }
    std::string path() const { return dir_.path().string(); }
    // Fills the disk until fewer than `leave` bytes are free.
    void fill(long long leave);

private:
    ScratchDir dir_;
    ScratchDir image_;  // the loop device's file
    std::string why_;
    bool tool_missing_ = false;
};

// Bytes of disk that a file takes.
long long disk_bytes(const std::string& path);

// "calls=... read=R ..." of a run under the plan "count" (or the line of a
// pause): the count of KIND.
long call_count(const Result& counted, const std::string& kind);
long call_count(const std::string& text, const std::string& kind);

// Path of the built program.
std::string quelmix_binary();
// The name of the program's file in a scratch directory: "quelmix", or
// "quelmix.exe" on a system that finds programs by their extension. Its INI
// and log there are quelmix.ini and quelmix.log.
extern const std::string program_file;

// The long tests at full length (make test-long sets QUELMIX_LONG); make
// test runs them in a short form: n of their trials, or the short figure.
bool long_run();
inline int trials(int full, int short_form) { return long_run() ? full : short_form; }

// A scratch directory with the built program linked in as <dir>/quelmix,
// beside its own INI and log: the fixture of the end-to-end tests.
class ProgramTest : public ::testing::Test {
protected:
    ScratchDir dir;
    std::string prog = dir / program_file;
    void SetUp() override { link_program(quelmix_binary(), prog); }
    void ini(const std::string& text) { write_file(dir / "quelmix.ini", text); }
    Result quelmix(std::vector<std::string> args, const RunOptions& options = {}) {
        args.insert(args.begin(), prog);
        return run_program(args, dir.path().string(), options);
    }
    std::string file(const std::string& name) { return read_file(dir / name); }
    std::vector<std::string> log() { return log_messages(dir / "quelmix.log"); }
};

}  // namespace testing_support
