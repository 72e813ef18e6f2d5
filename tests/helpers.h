// Test helpers: scratch directories, whole-file reads and writes, log lines
// with their time stamps removed, and runs of the built program.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "run_state.h"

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
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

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
    std::string out;
    std::string err;
};
// Runs a program with arguments (argv[0] included), standard input closed
// unless given, in the directory cwd.
struct RunOptions {
    // A child started by root drops to uid and gid 65534 first, so that
    // permission checks apply.
    bool as_nobody = false;
    long long file_size_limit = -1;  // RLIMIT_FSIZE in bytes, -1 for none
    std::vector<std::string> env;    // NAME=value added to the environment
    int umask = -1;
    unsigned timeout_seconds = 60;  // then the child is killed (SIGALRM)
};
Result run_program(const std::vector<std::string>& argv, const std::string& cwd = ".",
                   const RunOptions& options = {});

// The same in two steps, for tests that signal the child while it runs.
struct Child {
    int pid = -1;
    int out_fd = -1, err_fd = -1;
};
Child start_program(const std::vector<std::string>& argv, const std::string& cwd, const RunOptions& options = {});
Result wait_program(Child& child);

// Path of the program built with the fault gate open.
std::string faulty_binary();

// Path of the built program.
std::string quelmix_binary();

}  // namespace testing_support
