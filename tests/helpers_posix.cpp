// Test helpers for POSIX systems: scratch directories from mkdtemp, child
// processes by fork and exec, signals, links.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "helpers.h"

namespace testing_support {

// Runs a program as a real child process and gathers its output, status and resource use.
// start_program forks and returns at once with a Child holding the pid and two capture
// descriptors; stderr_so_far, wait_for_stderr and cpu_seconds_of look at it while it runs.
// wait_program reaps it, reads both captures and closes them, so it comes last and once for a
// Child. Beside this stand places to work in: scratch directories, and a mounted file system that
// can be filled up.
const std::string program_file = "quelmix";

fs::path any_length(const fs::path& path) { return path; }

ScratchDir::ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "quelmix-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so tmpl holds the real path afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

namespace {
std::string drain(int fd) {
    std::string s;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
    return s;
}
}  // namespace

// Setup that fails in the child shows only as an exit status: 124 file size limit, 125 user or
// group, 126 directory, 127 exec. argv[0] must be a path, since execv searches no PATH, and a
// relative one is resolved from cwd.
Child start_program(const std::vector<std::string>& argv, const std::string& cwd, const RunOptions& options) {
    // Output goes to temporary files rather than pipes: no deadlock whatever
    // the amount of output.
    char out_name[] = "/tmp/quelmix-out-XXXXXX";
    char err_name[] = "/tmp/quelmix-err-XXXXXX";
    Child c;
    // The open descriptors keep the unlinked files alive. Parent and child share one file offset,
    // so moving it while the child runs would move where the child writes.
    c.out_fd = ::mkstemp(out_name);
    c.err_fd = ::mkstemp(err_name);
    ::unlink(out_name);
    ::unlink(err_name);
    int broken[2] = {-1, -1};
    if (options.stdout_broken_pipe && ::pipe(broken) != 0) broken[0] = broken[1] = -1;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::dup2(broken[1] >= 0 ? broken[1] : c.out_fd, 1);
        if (broken[0] >= 0) ::close(broken[0]);  // nobody reads: a write fails with EPIPE
        ::dup2(c.err_fd, 2);
        ::close(0);
        if (options.own_process_group) ::setpgid(0, 0);
        // The group changes first: once the user is no longer root, setgid would be refused.
        // Without root the option has no effect.
        if (options.as_nobody && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(125);
        if (options.as_uid >= 0 && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(options.as_uid)) != 0 ||
             ::setuid(static_cast<uid_t>(options.as_uid)) != 0))
            ::_exit(125);
        // Zero is a real limit; only a negative value means none. The limit covers the capture
        // files too.
        if (options.file_size_limit >= 0) {
            struct rlimit rl;
            rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(options.file_size_limit);
            if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(124);
        }
        if (options.umask >= 0) ::umask(static_cast<mode_t>(options.umask));
        // The stop signals as a terminal's foreground job has them, even where
        // the tests run in a background job, which has SIGINT ignored (and a
        // shell started with it ignored cannot take it back).
        for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
        ::alarm(options.timeout_seconds);  // survives exec: a hang ends as status 142
        // No INI of the user running the tests: each test says where its INI is.
        ::setenv("XDG_CONFIG_HOME", "/nonexistent/quelmix-tests/config", 1);
        // putenv keeps the pointer, and the strings last until exec. Coming after setenv, a test's
        // own XDG_CONFIG_HOME wins.
        for (const auto& e : options.env) ::putenv(const_cast<char*>(e.c_str()));
        // Done after the change of user, so access to cwd is checked for that user.
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // A write gets EPIPE only when no process holds the read end, so the parent drops its copy
    // too.
    if (broken[0] >= 0) ::close(broken[0]);
    if (broken[1] >= 0) ::close(broken[1]);
    return c;
}

Result wait_program(Child& c) {
    Result r;
    int st = 0;
    struct rusage ru {};
    ::wait4(c.pid, &st, 0, &ru);
    // A child ended by SIGALRM (14) gives status 128 + 14 = 142 and signal 14; one that exits with
    // 142 itself has signal 0.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    r.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.peak_kb = ru.ru_maxrss;
    ::lseek(c.out_fd, 0, SEEK_SET);
    ::lseek(c.err_fd, 0, SEEK_SET);
    // The child's writes left the shared offset at the end, hence the rewind before reading.
    r.out = drain(c.out_fd);
    r.err = drain(c.err_fd);
    ::close(c.out_fd);
    ::close(c.err_fd);
    return r;
}

// pread leaves the shared offset alone, so this may be called while the child is writing.
std::string stderr_so_far(const Child& c) {
    std::string s;
    char buf[4096];
    for (off_t at = 0;; at += static_cast<off_t>(sizeof buf)) {
        ssize_t n = ::pread(c.err_fd, buf, sizeof buf, at);
        if (n <= 0) break;
        s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
}

bool wait_for_stderr(const Child& c, const std::string& text) {
    for (int i = 0; i < 30000; ++i) {
        if (stderr_so_far(c).find(text) != std::string::npos) return true;
        // With WNOHANG, waitid also returns 0 when the child still runs; si_pid staying zero tells
        // the two apart.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
            return false;  // it ended (and stays waitable)
        ::usleep(1000);
    }
    return false;
}

double cpu_seconds_of(const Child& c) {
    // Fields 14 and 15 of /proc/<pid>/stat, after the name in parentheses.
    std::string stat = read_file("/proc/" + std::to_string(c.pid) + "/stat");
    // The name may itself contain a parenthesis, so the last one counts. Two characters on begins
    // field 3, where k starts.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long ticks = 0;
    for (int k = 3; k <= 15 && in >> field; ++k)
        if (k >= 14) ticks += std::stol(field);
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}



long long free_disk_bytes() {
    struct statvfs vfs;
    if (::statvfs(fs::temp_directory_path().c_str(), &vfs) != 0) return 0;
    return static_cast<long long>(vfs.f_bavail) * static_cast<long long>(vfs.f_frsize);
}


SmallDisk::SmallDisk(long long megabytes, const std::string& type) {
    if (::geteuid() != 0) {
        why_ = "needs root to mount a " + type;
        return;
    }
    // A mount namespace of this process's own (once), whose mounts nobody
    // else sees: the file system cannot outlive the test.
    static const int unshared = [] {
        // The outcome, 0 or an errno, is kept for the whole process: later instances reuse it,
        // failure included.
        if (::unshare(CLONE_NEWNS) != 0) return errno;
        return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 0 : errno;
    }();
    if (unshared != 0) {
        why_ = std::string("no mount namespace: ") + std::strerror(unshared);
        return;
    }
    if (type == "ext2" || type == "ext3") {
        // An image file made by mkfs.ext2 (e2fsprogs), on a loop device that
        // mount (util-linux) sets up and lets go with the mount.
        const std::string image = image_ / "disk.img";
        // mkfs.ext2 takes the size in kilobytes: 8 megabytes become 8192. The journal from -j
        // makes it ext3.
        const std::string mkfs = "mkfs.ext2 -q -F " + std::string(type == "ext3" ? "-j " : "") + image + " " +
                                 std::to_string(megabytes * 1024) + " >/dev/null 2>&1";
        if (std::system("command -v mkfs.ext2 >/dev/null && command -v mount >/dev/null") != 0) {
            why_ = "mkfs.ext2 (e2fsprogs) or mount (util-linux) is missing";
            tool_missing_ = true;
        } else if (std::system(mkfs.c_str()) != 0) {
            why_ = "mkfs.ext2 cannot make an image";
        } else if (std::system(("mount -t " + type + " -o loop " + image + " " + dir_.path().string() + " 2>/dev/null").c_str()) != 0) {
            why_ = "no loop device can be mounted";
        }
        return;
    }
    const std::string size = "size=" + std::to_string(megabytes) + "m";
    if (::mount(type.c_str(), dir_.path().c_str(), type.c_str(), 0, type == "tmpfs" ? size.c_str() : nullptr) != 0)
        why_ = "no " + type + " can be mounted: " + std::strerror(errno);
}

SmallDisk::~SmallDisk() {
    // MNT_DETACH takes the mount away even while files on it are open, and before dir_ is
    // destroyed.
    if (mounted()) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

void SmallDisk::fill(long long leave) {
    const std::string filler = *this / "filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string block(1 << 16, 'x');
    for (;;) {
        struct statvfs vfs;
        if (::fstatvfs(fd, &vfs) != 0) break;
        long long free = static_cast<long long>(vfs.f_bavail) * static_cast<long long>(vfs.f_frsize);
        if (free < leave) break;
        // The extra byte takes free space below leave: with both at 4096 it still writes 1 byte.
        // With leave at 0 only a failing write ends the loop.
        std::size_t n = static_cast<std::size_t>(std::min<long long>(free - leave + 1, static_cast<long long>(block.size())));
        if (::write(fd, block.data(), n) <= 0) break;
    }
    ::close(fd);
}

long long disk_bytes(const std::string& path) {
    struct stat st;
    // st_blocks counts units of 512 bytes whatever the file system's block size, so a sparse file
    // gives less than its length.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) * 512 : -1;
}

std::string quelmix_binary() { return QUELMIX_BINARY; }
std::string faulty_binary() { return QUELMIX_FAULTY_BINARY; }

// The child still has to be reaped by wait_program, which reports 128 + 9 = 137.
void kill_program(const Child& child) { ::kill(child.pid, SIGKILL); }

// The child must have stopped already: an earlier SIGCONT is not kept for a later stop.
void continue_program(const Child& child) { ::kill(child.pid, SIGCONT); }

const bool file_size_limits = true;

bool under_wine() { return false; }

// Throws if link already exists; a relative target is resolved from the link's directory.
void link_program(const std::string& target, const std::string& link) { fs::create_symlink(target, link); }

}  // namespace testing_support
