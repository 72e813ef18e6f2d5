// The key wait at the end of a run, on a pseudo-terminal: the program waits
// for one key, does not echo it, and leaves the terminal as it found it, also
// when it is interrupted while it waits (which ends the wait like a key).
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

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
        pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        if (pid < 0) GTEST_SKIP() << "no pseudo-terminal on this machine: the key wait is not tested";
        if (pid == 0) {
            if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
            std::string prog = dir / "quelmix";
            ::execl(prog.c_str(), prog.c_str(), "-b", "in.xml", static_cast<char*>(nullptr));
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

    bool still_running() {
        int st;
        return ::waitpid(pid, &st, WNOHANG) == 0;
    }

    int wait_exit() {
        int st = 0;
        ::waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    void TearDown() override {
        if (master >= 0) ::close(master);
    }
};

TEST_F(TerminalTest, WaitsForOneKeyWithoutEchoAndRestoresTheTerminal) {
    ASSERT_NE(read_until("Press any key to continue...").find("Press any key"), std::string::npos);
    usleep(200000);
    EXPECT_TRUE(still_running());  // it waits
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

TEST_F(TerminalTest, AnInterruptDuringTheWaitEndsItAndRestoresTheTerminal) {
    ASSERT_NE(read_until("Press any key to continue...").find("Press any key"), std::string::npos);
    usleep(200000);
    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(), 0);  // the file was converted: the status says so
    termios t{};
    ASSERT_EQ(::tcgetattr(master, &t), 0);
    EXPECT_TRUE(t.c_lflag & ICANON);
    EXPECT_TRUE(t.c_lflag & ECHO);
    EXPECT_EQ(read_file(dir / "in.xml"), "<TEXT><Tag>t</Tag><a>&#224;</a>");  // the run was complete
}

}  // namespace
