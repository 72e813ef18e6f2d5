// End to end: what a run writes to its log. The two log keys (log_lines,
// log_flush) against the defaults, runs sharing one log, the bound on
// duplicate-name warnings, escaped names, and the batch buffer when the run is
// killed or stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "helpers.h"

using namespace testing_support;

namespace {

const std::string prefix_re = R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \[(\d+)\] )";

class LogTest : public ProgramTest {
protected:
    // Runs `args` on a fresh copy of input with a fresh log; the log's messages.
    std::vector<std::string> logged_run(const std::string& input, std::vector<std::string> args,
                                        const RunOptions& options = {}) {
        write_file(dir / "in.xml", input);
        fs::remove(dir / "in.xml.BAK");  // a fresh run: an old backup would be kept, and said so
        fs::remove(dir / "quelmix.log");
        args.push_back("in.xml");
        Result r = quelmix(args, options);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return log();
    }
};

// Records of four languages, some of them lacking one.
std::string records(int n, const std::string& prefix = "R") {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += "<TEXT>\r\n  <Tag>" + prefix + std::to_string(i) + "</Tag>\r\n  <en>Open</en>\r\n";
        if (i % 3 != 1) s += "  <fr>Ouvrir \xE9t\xE9</fr>\r\n";
        s += "  <de>\xD6" "ffnen</de>\r\n  <ru>\xCF\xD2</ru>\r\n</TEXT>\r\n";
    }
    return s;
}

const std::string four_pairs = "tar_lang=<en>,</en>,<fr>,</fr>,<de>,</de>,<ru>,</ru>\n";

// Is this message one of the per-record or per-element lines that
// log_lines=summary counts instead of writing?
bool per_element(const std::string& m) {
    return m.starts_with("<Tag>") || m.starts_with("lang=") || m.ends_with(" not found") ||
           m == "Try to define dest_code..." || m.starts_with("dest code has ben set to ");
}

TEST_F(LogTest, TheLogKeysChangeWhatIsWrittenAndHowButNotTheSummary) {
    // Duplicates, a name without its end and auto mode, so that every kind of
    // line occurs.
    std::string input = records(40) + "<TEXT><Tag>R3</Tag><en>x</en>" + records(30, "S") +
                        "<TEXT><Tag>no end" + std::string(9000, ' ') + records(5, "T");
    struct Case {
        std::string keys;
        bool summary_only;
    };
    const Case cases[] = {
        {"", false},
        {"log_lines=all\nlog_flush=line\n", false},
        {"log_flush=batch\n", false},
        {"log_lines=summary\n", true},
        {"log_lines=summary\nlog_flush=batch\n", true},
    };
    std::vector<std::string> all = [&] {
        ini(four_pairs);
        return logged_run(input, {});
    }();
    ASSERT_GT(all.size(), 350u);
    std::vector<std::string> kept;
    for (const std::string& m : all)
        if (!per_element(m)) kept.push_back(m);
    ASSERT_GT(kept.size(), 3u);  // the start line, warnings, the error, the summary line
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        ini("[quelmix]\n" + four_pairs + c.keys);
        std::vector<std::string> lines = logged_run(input, {});
        EXPECT_TRUE(lines == (c.summary_only ? kept : all));
        EXPECT_EQ(lines.back(), all.back());  // the same counts, listed or not
    }

    // A value that is neither word is logged, and the default holds.
    ini(four_pairs + "log_flush=fast\nlog_lines=Summary\n");
    std::vector<std::string> lines = logged_run(input, {});
    const std::string ini_path = dir / "quelmix.ini";
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 3),
              (std::vector<std::string>{
                  "Warning: log_lines=Summary in " + ini_path + " is neither all nor summary: all is used",
                  "Warning: log_flush=fast in " + ini_path + " is neither line nor batch: line is used"}));
    EXPECT_EQ(lines.size(), all.size() + 2);
}

// Eight runs at once on eight files, sharing one log: every line whole, and
// each run's lines found through its file name (its start line gives the
// process id that marks the rest).
TEST_F(LogTest, EightRunsShareOneLogAndEachIsFoundByItsFileName) {
    for (const std::string flush : {"line", "batch"}) {
        SCOPED_TRACE(flush);
        ini(four_pairs + "dest_code=1\nlog_flush=" + flush + "\n");
        fs::remove(dir / "quelmix.log");
        std::vector<int> sizes;
        for (int f = 0; f < 8; ++f) {
            sizes.push_back(300 + 61 * f);
            write_file(dir / ("f" + std::to_string(f) + ".xml"), records(sizes.back(), "F" + std::to_string(f) + "_"));
        }
        std::vector<Child> children;
        for (int f = 0; f < 8; ++f)
            children.push_back(start_program({prog, "f" + std::to_string(f) + ".xml"}, dir.path().string()));
        for (Child& c : children) EXPECT_EQ(wait_program(c).status, 0);
        // Every file converted as a run of its own would have converted it.
        for (int f = 0; f < 8; ++f) {
            std::string expected = records(sizes[static_cast<std::size_t>(f)], "F" + std::to_string(f) + "_");
            for (auto [from, to] : {std::pair<std::string, std::string>{"\xE9", "&#233;"}, {"\xD6", "&#214;"},
                                    {"\xCF", "&#207;"}, {"\xD2", "&#210;"}}) {
                for (std::size_t at = 0; (at = expected.find(from, at)) != std::string::npos; at += to.size())
                    expected.replace(at, from.size(), to);
            }
            EXPECT_TRUE(file("f" + std::to_string(f) + ".xml") == expected) << f;
        }

        const std::regex line_re(prefix_re + "(.*)");
        const std::regex start_re(R"(quelmix: start (f\d\.xml) \(.*)");
        const std::regex summary_re(R"(quelmix: summary direction=-b records=(\d+) .* status=0 elapsed=\d+\.\d{3}s file=(f\d\.xml))");
        const std::regex element_re(R"(<Tag>F\d_\d+|lang=<(en|fr|de|ru)> pp1=[0-9A-F]{8} pp2=[0-9A-F]{8} l1=\d+|<fr> not found)");
        std::map<std::string, std::string> file_of;  // pid -> file
        std::map<std::string, int> lines_of;         // file -> per-record lines
        std::map<std::string, int> records_of;       // file -> records in its summary
        std::istringstream in(file("quelmix.log"));
        for (std::string line; std::getline(in, line);) {
            std::smatch m, n;
            ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
            const std::string pid = m[1], message = m[2];
            if (std::regex_match(message, n, start_re)) {
                EXPECT_EQ(file_of.count(pid), 0u);
                file_of[pid] = n[1];
            } else if (std::regex_match(message, n, summary_re)) {
                EXPECT_EQ(file_of[pid], n[2]);
                records_of[n[2]] = std::stoi(n[1]);
            } else {
                ASSERT_TRUE(std::regex_match(message, element_re)) << line;
                ASSERT_TRUE(file_of.count(pid)) << "a line before its run's start line: " << line;
                if (message.starts_with("<Tag>")) {  // the run's own records
                    EXPECT_TRUE(message.starts_with("<Tag>F" + file_of[pid].substr(1, 1) + "_")) << line;
                }
                ++lines_of[file_of[pid]];
            }
        }
        ASSERT_EQ(file_of.size(), 8u);
        for (int f = 0; f < 8; ++f) {
            const std::string name = "f" + std::to_string(f) + ".xml";
            const int n = sizes[static_cast<std::size_t>(f)];
            // A record: its <Tag> line and four elements; the one lacking <fr>
            // finds the next record's again, except the last ones.
            EXPECT_EQ(records_of[name], n) << name;
            EXPECT_EQ(lines_of[name], 5 * n) << name;
        }
    }
}

// The warnings for a name that many records share: one per earlier equal while
// no name has more than 16 earlier equals, then 16 and one line for the
// rest, in both passes. So 3000 equal names log some 50 000 lines, not 4.5
// million.
TEST_F(LogTest, DuplicateWarningsAreBounded) {
    ini("tar_lang=<en>,</en>\nlog_lines=summary\n");
    auto expected_warnings = [](int n) {
        std::vector<std::string> w;
        for (int k = 1; k < n; ++k) {
            for (int e = 0; e < std::min(k, 16); ++e) w.push_back("Warning: Tag 'x' already exists");
            if (k > 16) w.push_back("Warning: Tag 'x' already exists " + std::to_string(k - 16) + " more times (not listed)");
        }
        return w;
    };
    for (const char* pass : {"fast", "reference"}) {
        for (int n : {3, 17, 18, 3000}) {
            SCOPED_TRACE(std::string(pass) + " pass, " + std::to_string(n) + " records");
            std::string input;
            for (int i = 0; i < n; ++i) input += "<TEXT><Tag>x</Tag><en>a</en>";
            RunOptions o;
            if (std::string(pass) == "reference") o.env.push_back("QUELMIX_PASS=reference");
            std::vector<std::string> lines = logged_run(input, {"-b"}, o);
            ASSERT_GE(lines.size(), 2u);
            std::vector<std::string> warnings(lines.begin() + 1, lines.end() - 1);
            EXPECT_TRUE(warnings == expected_warnings(n)) << warnings.size() << " lines";
            EXPECT_NE(lines.back().find(" warnings=" + std::to_string(warnings.size()) + " "), std::string::npos);
            // Linear in the records: 17 lines at most per record.
            EXPECT_LE(warnings.size(), 17u * static_cast<std::size_t>(n));
        }
    }
}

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

// About 1 MB, long enough for the direct pass (one tail shift per element)
// to be caught while it walks.
std::string slow_input() { return records(3600); }

// Waits until the log holds text (up to 20 s).
bool wait_for_log(const std::string& path, const std::string& text) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (read_file(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Killed with SIGKILL in batch mode: what was flushed is whole lines, the
// gathered rest is lost, and the input is safe as always.
// A slow run (the direct pass) of o in batch mode, started, once its first
// batch is in the log: the batch that holds the first <Tag> line reaches the
// file within a fraction of a second, while the run goes on.
Child start_slow_batch_run(const ScratchDir& dir, const std::string& o) {
    write_file(dir / "quelmix.ini", four_pairs + "log_flush=batch\n");
    write_file(dir / "in.xml", o);
    RunOptions reference;
    reference.env.push_back("QUELMIX_PASS=reference");
    Child child = start_program({dir / "quelmix", "-b", "in.xml"}, dir.path().string(), reference);
    EXPECT_TRUE(wait_for_log(dir / "quelmix.log", "<Tag>"));
    return child;
}

TEST_F(LogTest, AKilledRunInBatchModeLeavesWholeLines) {
    const std::string o = slow_input();
    Child child = start_slow_batch_run(dir, o);
    ASSERT_FALSE(HasFailure());
    ::kill(child.pid, SIGKILL);
    EXPECT_EQ(wait_program(child).status, 128 + SIGKILL);

    const std::string text = file("quelmix.log");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::regex line_re(prefix_re + R"((quelmix: start in\.xml .*|<Tag>R\d+|lang=<(en|fr|de|ru)> pp1=[0-9A-F]{8} pp2=[0-9A-F]{8} l1=\d+))");
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) ASSERT_TRUE(std::regex_match(line, line_re)) << line;
    // The input is untouched, or its backup holds the original.
    EXPECT_TRUE(file("in.xml") == o || file("in.xml.BAK") == o);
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

// A log on a disk that fills up while a run writes it, in both modes: the
// lines that do not fit are lost whole, never torn, so that the log ends
// with a whole line and the next run's first line starts one of its own.
TEST(FullDisk, LogLinesAreWrittenWholeOrNotAtAll) {
    SmallDisk disk(8);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    ScratchDir elsewhere;  // the input, on a disk with room
    std::string input;
    for (int r = 0; r < 20000; ++r)
        input += "<TEXT><Tag>R" + std::to_string(r) + "</Tag><en>\xE9t\xE9</en></TEXT>\n";
    fs::create_symlink(quelmix_binary(), disk / "quelmix");
    for (const char* flush : {"batch", "line"}) {
        SCOPED_TRACE(flush);
        write_file(disk / "quelmix.ini", std::string("tar_lang=<en>,</en>\nlog_flush=") + flush + "\n");
        fs::remove(disk / "quelmix.log");
        fs::remove(disk / "filler");
        disk.fill(300 << 10);  // room for a tenth of the run's lines
        write_file(elsewhere / "in.xml", input);
        fs::remove(elsewhere / "in.xml.BAK");
        Result r = run_program({disk / "quelmix", "-b", elsewhere / "in.xml"}, elsewhere.path().string());
        EXPECT_EQ(r.status, 0) << r.out;
        std::string text = read_file(disk / "quelmix.log");
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n') << "a torn last line";
        // Room again: the next run's lines follow whole lines.
        fs::remove(disk / "filler");
        write_file(elsewhere / "in.xml", "<TEXT><Tag>t</Tag><en>\xE0</en></TEXT>\n");
        EXPECT_EQ(run_program({disk / "quelmix", "-b", elsewhere / "in.xml"}, elsewhere.path().string()).status, 0);
        const std::regex line_re(prefix_re + ".*");
        std::istringstream in(read_file(disk / "quelmix.log"));
        int lines = 0;
        for (std::string line; std::getline(in, line); ++lines) ASSERT_TRUE(std::regex_match(line, line_re)) << line;
        EXPECT_GT(lines, 1000);
        EXPECT_LT(lines, 60000);  // the disk did fill up
    }
}

}  // namespace
