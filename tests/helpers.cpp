// Test helpers: scratch directories, files, logs and child processes.
#include "helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "support/micro.h"

namespace testing_support {

ScratchDir::ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "quelmix-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // Restore write permission where a test removed it, so that cleanup works.
    for (auto& e : fs::recursive_directory_iterator(path_, ec))
        if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> log_messages(const std::string& path) {
    static const std::regex prefix(R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \[\d+\] )");
    static const std::regex elapsed(R"(^(quelmix: summary .* elapsed=)\d+\.\d{3}s )");
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, prefix)) {
            lines.push_back(std::regex_replace(line.substr(static_cast<std::size_t>(m.length(0))), elapsed, "$1* "));
        } else if (!lines.empty()) {
            lines.back() += "\n" + line;  // a message that holds a line end
        } else {
            ADD_FAILURE() << "log line without prefix: " << line;
        }
    }
    return lines;
}

void fresh_run(const std::string& log_path) {
    quelmix::run = quelmix::RunState{};
    micro::cfg_reset();
    micro::reset_log();
    micro::setup_log(log_path);
}

void open_input(const std::string& path) {
    quelmix::run.f2 = platform::open_rw(path);
    ASSERT_TRUE(quelmix::run.f2.valid()) << path;
}

namespace {
std::string drain(int fd) {
    std::string s;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
    return s;
}
}  // namespace

Child start_program(const std::vector<std::string>& argv, const std::string& cwd, const RunOptions& options) {
    // Output goes to temporary files rather than pipes: no deadlock whatever
    // the amount of output.
    char out_name[] = "/tmp/quelmix-out-XXXXXX";
    char err_name[] = "/tmp/quelmix-err-XXXXXX";
    Child c;
    c.out_fd = ::mkstemp(out_name);
    c.err_fd = ::mkstemp(err_name);
    ::unlink(out_name);
    ::unlink(err_name);
    c.pid = ::fork();
    if (c.pid == 0) {
        ::dup2(c.out_fd, 1);
        ::dup2(c.err_fd, 2);
        ::close(0);
        if (options.as_nobody && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(125);
        if (options.file_size_limit >= 0) {
            struct rlimit rl;
            rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(options.file_size_limit);
            if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(124);
        }
        if (options.umask >= 0) ::umask(static_cast<mode_t>(options.umask));
        ::alarm(options.timeout_seconds);  // survives exec: a hang ends as status 142
        for (const auto& e : options.env) ::putenv(const_cast<char*>(e.c_str()));
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return c;
}

Result wait_program(Child& c) {
    Result r;
    int st = 0;
    ::waitpid(c.pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    ::lseek(c.out_fd, 0, SEEK_SET);
    ::lseek(c.err_fd, 0, SEEK_SET);
    r.out = drain(c.out_fd);
    r.err = drain(c.err_fd);
    ::close(c.out_fd);
    ::close(c.err_fd);
    return r;
}

Result run_program(const std::vector<std::string>& argv, const std::string& cwd, const RunOptions& options) {
    Child c = start_program(argv, cwd, options);
    return wait_program(c);
}

std::string quelmix_binary() { return QUELMIX_BINARY; }
std::string faulty_binary() { return QUELMIX_FAULTY_BINARY; }

}  // namespace testing_support
