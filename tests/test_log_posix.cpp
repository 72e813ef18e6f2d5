// End to end, what only POSIX systems have in the log: file names that hold
// control bytes, and a run stopped by a signal in batch mode.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <set>
#include <sstream>

#include "log_runs.h"

using namespace testing_support;
using namespace log_runs;

namespace {

// A newline or another control byte in a file or tag name cannot start a
// line of its own: it is logged as an escape; other bytes as they are.
TEST_F(LogTest, NamesWithControlBytesAreLoggedEscaped) {
    ini("tar_lang=<en>,</en>\ndest_code=1\n");
    const std::string forged = "\n05/03/2006 09:07:02 [35] ";
    const std::string name = "in\n09:07:02 [35] forged\r\x01\t\xE9.xml";  // a file name holds no "/"
    write_file(dir / name, "<TEXT><Tag>a" + forged + "b\x1B\xFF</Tag><en>x</en><TEXT><Tag>a" + forged +
                               "b\x1B\xFF</Tag>");
    Result r = quelmix({name});
    EXPECT_EQ(r.status, 0);
    const std::string shown_name = "in\\n09:07:02 [35] forged\\r\\x01\\t\xE9.xml";
    const std::string shown_tag = "a\\n05/03/2006 09:07:02 [35] b\\x1B\xFF";
    // Every physical line is a line of this run.
    std::istringstream in(file("quelmix.log"));
    std::set<std::string> pids;
    std::vector<std::string> messages;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, std::regex("^" + prefix_re))) << line;
        pids.insert(m[1]);
        messages.push_back(m.suffix());
    }
    EXPECT_EQ(pids.size(), 1u);
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_TRUE(messages[0].starts_with("quelmix: start " + shown_name + " (")) << messages[0];
    EXPECT_EQ(messages[1], "Warning: Tag '" + shown_tag + "' already exists");
    EXPECT_EQ(messages[2], "<Tag>" + shown_tag);
    EXPECT_EQ(messages[4], "<Tag>" + shown_tag);
    EXPECT_TRUE(messages[6].ends_with(" file=" + shown_name)) << messages[6];

    // A line that the console shows too names the file as it is there, and
    // escaped in the log.
    fs::remove(dir / "quelmix.log");
    fs::remove(dir / (name + ".BAK"));
    fs::create_directory(dir / (name + ".BAK"));
    r = quelmix({name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Unable to write backup " + name + ".BAK; " + name + " was not changed\n");
    std::vector<std::string> lines = log();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "Unable to write backup " + shown_name + ".BAK; " + shown_name + " was not changed");
}

// Stopped by a signal in batch mode: every line the run logged is in the file,
// the summary line last.
TEST_F(LogTest, AStoppedRunInBatchModeWritesEveryLine) {
    const std::string o = slow_input();
    Child child = start_slow_batch_run(dir, o);
    ASSERT_FALSE(HasFailure());
    ::kill(child.pid, SIGINT);
    Result r = wait_program(child);
    ASSERT_EQ(r.status, 128 + SIGINT);
    EXPECT_EQ(file("in.xml"), o);
    std::vector<std::string> lines = log();
    ASSERT_GE(lines.size(), 5u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines.back(), m, std::regex(R"(quelmix: summary direction=-b records=(\d+) found=(\d+) .* status=130 elapsed=\* file=in\.xml)")))
        << lines.back();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("<Tag>"); }),
              std::stoi(m[1]));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("lang="); }),
              std::stoi(m[2]));
    EXPECT_EQ(lines[lines.size() - 4], "Stopped by signal 2");
    EXPECT_EQ(lines[lines.size() - 2],
              "quelmix: in.xml was not converted and is as it was; in.xml.BAK holds the original");
}

}  // namespace
