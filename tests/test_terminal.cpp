// The program on a pseudo-terminal: the key wait at the end of a run (one
// key, not echoed, the terminal left as it was, also when interrupted while
// it waits, which ends the program by the signal, so that a shell loop
// stops), and the progress line of a long
// run, drawn over itself and erased before the closing lines; and none of it
// where standard error is not a terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "helpers.h"

using namespace testing_support;

namespace {

class TerminalTest : public ::testing::Test {
protected:
    ScratchDir dir;
    int master = -1;
    pid_t pid = -1;

    void SetUp() override {
        fs::create_symlink(quelmix_binary(), dir / "quelmix");
        write_file(dir / "quelmix.ini", "tar_lang=<a>,</a>\n");
        write_file(dir / "in.xml", "<TEXT><Tag>t</Tag><a>\xE0</a>");
    }

    // Starts the program with args (and NAME=value settings) on a new
    // pseudo-terminal: standard input, output and error.
    void start(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
               unsigned short columns = 80) {
        std::vector<std::string> argv{dir / "quelmix"};
        argv.insert(argv.end(), args.begin(), args.end());
        start_program_on_terminal(argv, env, columns);
    }

    void start_program_on_terminal(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                                   unsigned short columns = 80) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        pid = ::forkpty(&master, nullptr, nullptr, &size);
        if (pid < 0) GTEST_SKIP() << machine_cannot("no pseudo-terminal on this machine: the terminal is not tested");
        if (pid == 0) {
            ::alarm(60);  // survives exec: a run that hangs ends (SIGALRM)
            // A terminal's stop signals, even where the tests run in a
            // background job, which has SIGINT ignored.
            for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
            if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
            for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }

    // What the program wrote to the terminal, until text appears (or 10 s).
    std::string read_until(const std::string& text) {
        std::string seen;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return seen;
    }

    // Waits until the program is blocked in its key wait (the ppoll system
    // call, as /proc shows it), so that a key or a signal sent then comes
    // during the wait, however slow the machine (false after 20 s).
    bool in_key_wait() { return in_key_wait(pid); }
    bool in_key_wait(pid_t waiting) {
        const std::string syscall = "/proc/" + std::to_string(waiting) + "/syscall";
        const std::string ppoll = std::to_string(SYS_ppoll) + " ";
        for (int i = 0; i < 20000; ++i) {
            if (read_file(syscall).starts_with(ppoll)) return true;
            ::usleep(1000);
        }
        return false;
    }

    int last_status = -1;  // of the program, once still_running() saw it end
    bool still_running() {
        int st;
        if (::waitpid(pid, &st, WNOHANG) == 0) return true;
        last_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }

    // The one child of the program (a shell's command in hand), 0 for none.
    pid_t child_of_program() {
        const std::string list = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        return list.empty() ? 0 : static_cast<pid_t>(std::stol(list));
    }

    int wait_exit() {
        int st = 0;
        ::waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    // The same within a time: after it the whole session is killed, and -1
    // returned.
    int wait_exit_within(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (still_running()) {
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(-pid, SIGKILL);
                wait_exit();
                return -1;
            }
            ::usleep(10000);
        }
        return last_status;
    }

    void TearDown() override {
        if (master >= 0) ::close(master);
    }
};

TEST_F(TerminalTest, WaitsForOneKeyWithoutEchoAndRestoresTheTerminal) {
    start({"-b", "in.xml"});
    ASSERT_NE(read_until("Press any key to continue...").find("Press any key"), std::string::npos);
    ASSERT_TRUE(in_key_wait());
    EXPECT_TRUE(still_running());
    ASSERT_EQ(::write(master, "k", 1), 1);
    std::string after = read_until("\n");
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_EQ(after.find('k'), std::string::npos);  // not echoed
    termios t{};
    ASSERT_EQ(::tcgetattr(master, &t), 0);
    EXPECT_TRUE(t.c_lflag & ICANON);
    EXPECT_TRUE(t.c_lflag & ECHO);
    EXPECT_EQ(read_file(dir / "in.xml"), "<TEXT><Tag>t</Tag><a>&#224;</a>");
}

// Ctrl-C at the key wait ends the program by that signal, as it ends a
// loop: the file is converted all the same, and the log says how it ended.
TEST_F(TerminalTest, AnInterruptDuringTheWaitEndsItAndRestoresTheTerminal) {
    start({"-b", "in.xml"});
    ASSERT_NE(read_until("Press any key to continue...").find("Press any key"), std::string::npos);
    ASSERT_TRUE(in_key_wait());
    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(), 128 + SIGINT);
    const std::vector<std::string> lines = log_messages(dir / "quelmix.log");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "Stopped by signal 2 at the key wait; the run had ended with status 0");
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("quelmix: summary ")) << lines[lines.size() - 2];
    EXPECT_NE(lines[lines.size() - 2].find(" status=0 "), std::string::npos);
    termios t{};
    ASSERT_EQ(::tcgetattr(master, &t), 0);
    EXPECT_TRUE(t.c_lflag & ICANON);
    EXPECT_TRUE(t.c_lflag & ECHO);
    EXPECT_EQ(read_file(dir / "in.xml"), "<TEXT><Tag>t</Tag><a>&#224;</a>");  // the run was complete
}

// Ctrl-C typed at the key wait of a run in a shell loop stops the loop: the
// run ends by the signal, as the shell must see to stop (a run that ended 0
// would let bash go on to the next file).
TEST_F(TerminalTest, CtrlCAtTheKeyWaitStopsAShellLoop) {
    if (!fs::exists("/bin/bash")) GTEST_SKIP() << machine_cannot("no bash: the shell loop is not tested");
    write_file(dir / "b.xml", "<TEXT><Tag>t</Tag><a>\xE0</a>");
    start_program_on_terminal(
        {"/bin/bash", "-c", "for f in in.xml b.xml; do ./quelmix -b \"$f\"; done; echo LOOP-WENT-ON"});
    ASSERT_NE(read_until("Press any key to continue...").find("Press any key"), std::string::npos);
    pid_t run = 0;
    for (int i = 0; i < 2000 && run == 0; ++i, ::usleep(1000)) run = child_of_program();
    ASSERT_NE(run, 0);
    ASSERT_TRUE(in_key_wait(run));
    termios t{};
    ASSERT_EQ(::tcgetattr(master, &t), 0);
    const char intr = static_cast<char>(t.c_cc[VINTR]);
    ASSERT_EQ(::write(master, &intr, 1), 1);  // as typed: to the whole foreground group
    EXPECT_EQ(wait_exit_within(std::chrono::seconds(20)), 128 + SIGINT);
    EXPECT_EQ(read_until("LOOP-WENT-ON").find("LOOP-WENT-ON"), std::string::npos);
    EXPECT_EQ(read_file(dir / "in.xml"), "<TEXT><Tag>t</Tag><a>&#224;</a>");
    EXPECT_EQ(read_file(dir / "b.xml"), "<TEXT><Tag>t</Tag><a>\xE0</a>");
}

// About 2 MB of records: the direct pass (one tail shift per element) takes
// many seconds over it, so the run is caught in its walk.
std::string long_input() {
    std::string s;
    for (int i = 0; s.size() < 2'000'000; ++i)
        s += "<TEXT><Tag>R" + std::to_string(i) + "</Tag><a>Ouvrir \xE9t\xE9</a><b>\xD6" "ffnen</b></TEXT>\r\n";
    return s;
}

TEST_F(TerminalTest, ALongRunShowsItsProgressAndErasesIt) {
    write_file(dir / "in.xml", long_input());
    start({"-b", "in.xml"}, {"QUELMIX_PASS=reference"});
    // Nothing in the first second, then the line, redrawn in place.
    std::string seen = read_until("\rquelmix: in.xml: converting records ");
    ASSERT_NE(seen.find("\rquelmix: in.xml: converting records "), std::string::npos) << seen;
    seen += read_until("MB/s\rquelmix: in.xml: converting records ");
    EXPECT_TRUE(std::regex_search(seen, std::regex("^\rquelmix: in.xml: converting records \\d+ of \\d+, \\d+\\.\\d MB/s")))
        << seen;
    ::kill(pid, SIGINT);
    seen += read_until("holds the original\r\n");
    EXPECT_EQ(wait_exit(), 128 + SIGINT);
    // Blanks over the last progress line, then the line that the run ends with
    // at the start of the terminal's line.
    std::size_t last = seen.rfind("\rquelmix: in.xml: converting records ");
    std::size_t end = seen.find("\r", last + 1);
    ASSERT_NE(end, std::string::npos);
    std::size_t width = end - last - 1;
    EXPECT_EQ(seen.substr(end), "\r" + std::string(width, ' ') + "\r" +
                                    "quelmix: in.xml was not converted and is as it was; in.xml.BAK holds the "
                                    "original\r\n");
}

// The line names its file as given, shortened from the front where the
// terminal is too narrow for it, so that runs side by side on one terminal
// can be told apart and no line wraps.
TEST_F(TerminalTest, TheProgressLineNamesItsFileAndFitsTheTerminal) {
    const std::string folder = "strings-of-the-main-menu-and-the-dialogs";
    fs::create_directory(dir / folder);
    write_file(dir / (folder + "/menu.xml"), long_input());
    const std::string name = folder + "/menu.xml";
    for (unsigned short columns : {200, 80}) {
        SCOPED_TRACE(columns);
        start({"-b", name}, {"QUELMIX_PASS=reference"}, columns);
        std::string seen = read_until(" MB/s");
        ::kill(pid, SIGINT);
        read_until("holds the original\r\n");
        EXPECT_EQ(wait_exit(), 128 + SIGINT);
        ::close(master);
        master = -1;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(seen, m, std::regex("\r(quelmix: ([^\r]*): converting records \\d+ of \\d+, "
                                                          "\\d+\\.\\d MB/s)")))
            << seen;
        const std::string line = m[1], shown = m[2];
        EXPECT_LT(line.size(), columns);
        if (columns == 200) {
            EXPECT_EQ(shown, name);
        } else {  // cut from the front, the line as wide as the terminal allows
            EXPECT_TRUE(shown.starts_with("...") && name.ends_with(shown.substr(3)) && shown.size() > 10) << shown;
            EXPECT_EQ(line.size(), columns - 1u) << line;
        }
        write_file(dir / (folder + "/menu.xml"), long_input());
        fs::remove(dir / (folder + "/menu.xml.BAK"));
    }
}

// Where standard error is not a terminal, a run past its first second shows
// no progress line: the run is held (a pause plan of the fault-injection
// build) at the reservation of its space, just before its final write, for
// more than a second, then writes its pieces, each with a checkpoint that
// would draw the line.
TEST(Progress, NoneWhereStandardErrorIsNotATerminal) {
    Workspace w(true, "tar_lang=<a>,</a>\n");
    w.put("in.xml", long_input());
    Child child = w.start({"-b", "in.xml"}, "pause:allocate:1");
    ASSERT_TRUE(wait_for_stderr(child, "paused allocate 1"));
    // Not a wait for an event: the run is held, and its first second ends
    // during this time, however slow the machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ::kill(child.pid, SIGCONT);
    Result r = wait_program(child);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "");  // nothing after the pause's own line
}

}  // namespace
