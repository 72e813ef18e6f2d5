// End to end: what a run writes to its log. The two log keys (log_lines,
// log_flush) against the defaults, runs sharing one log, the bound on
// duplicate-name warnings, and the batch buffer: its bound in time and size,
// and when the run is killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "log_runs.h"

using namespace testing_support;
using namespace log_runs;

namespace {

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
    // In summary mode the one name that two records carry has one line at
    // the end, in place of the warning of its second record.
    const std::size_t r3 = input.find("<Tag>R3</Tag>") + 5;
    char shared[96];
    std::snprintf(shared, sizeof shared, "Warning: Tag 'R3' names 2 records, the first two at %08zX and %08zX", r3,
                  input.find("<Tag>R3</Tag>", r3) + 5);
    std::vector<std::string> summarised;
    for (const std::string& m : kept)
        if (m != "Warning: Tag 'R3' already exists") summarised.push_back(m);
    ASSERT_EQ(summarised.size(), kept.size() - 1);
    summarised.insert(summarised.end() - 1, shared);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        ini("[quelmix]\n" + four_pairs + c.keys);
        std::vector<std::string> lines = logged_run(input, {});
        EXPECT_EQ(lines, (c.summary_only ? summarised : all));
        EXPECT_EQ(lines.back(), all.back());  // the same counts, listed or not
    }

    // A value that is neither word is named, and the default holds.
    ini(four_pairs + "log_flush=fast\nlog_lines=Summary\n");
    std::vector<std::string> lines = logged_run(input, {});
    const std::string ini_path = dir / "quelmix.ini";
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 3),
              (std::vector<std::string>{
                  "quelmix: " + ini_path + ": log_flush=fast is neither line nor batch: line is used",
                  "quelmix: " + ini_path + ": log_lines=Summary is neither all nor summary: all is used"}));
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

// The warnings of the default log for a name that many records share: one
// per earlier equal while no name has more than 16 earlier equals, then 16
// and one line for the rest, in both passes. So 3000 equal names log some
// 50 000 lines, not 4.5 million. (log_lines=summary: see the next test.)
TEST_F(LogTest, DuplicateWarningsAreBounded) {
    ini("tar_lang=<en>,</en>\n");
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
            std::vector<std::string> warnings;
            for (const std::string& m : lines)
                if (m.starts_with("Warning: ")) warnings.push_back(m);
            EXPECT_TRUE(warnings == expected_warnings(n)) << warnings.size() << " lines";
            EXPECT_NE(lines.back().find(" warnings=" + std::to_string(warnings.size()) + " "), std::string::npos);
            // Linear in the records: 17 lines at most per record.
            EXPECT_LE(warnings.size(), 17u * static_cast<std::size_t>(n));
        }
    }
}

// log_lines=summary: one line per shared name once the records are walked,
// in the order of the names' first records, however many records share it;
// names carried once have none.
TEST_F(LogTest, SummaryModeGivesOneLinePerDuplicateName) {
    ini("tar_lang=<en>,</en>\nlog_lines=summary\n");
    std::string input;
    std::map<std::string, std::vector<std::size_t>> at;
    const std::vector<std::string> names = {"zeta", "alpha", "once", "mid\x01"};
    for (int i = 0; i < 5000; ++i) {
        const std::string& name = names[i == 2 ? 2 : i % 3 == 2 ? 3 : i % 3];
        at[name].push_back(input.size() + 11);
        input += "<TEXT><Tag>" + name + "</Tag><en>\xE0</en>";
    }
    auto line = [&](const std::string& shown, const std::string& name) {
        char text[128];
        std::snprintf(text, sizeof text, "Warning: Tag '%s' names %zu records, the first two at %08zX and %08zX",
                      shown.c_str(), at[name].size(), at[name][0], at[name][1]);
        return std::string(text);
    };
    const std::vector<std::string> expected = {line("zeta", "zeta"), line("alpha", "alpha"),
                                               line("mid\\x01", "mid\x01")};
    for (const char* pass : {"fast", "reference"}) {
        SCOPED_TRACE(pass);
        RunOptions o;
        if (std::string(pass) == "reference") o.env.push_back("QUELMIX_PASS=reference");
        std::vector<std::string> lines = logged_run(input, {"-b"}, o);
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - 1), expected);
        EXPECT_NE(lines.back().find(" records=5000 "), std::string::npos);
        EXPECT_NE(lines.back().find(" warnings=3 "), std::string::npos);
    }
}


// Killed at once in batch mode (SIGKILL, or TerminateProcess): what was
// flushed is whole lines, the gathered rest is lost, and the input is safe
// as always.
TEST_F(LogTest, AKilledRunInBatchModeLeavesWholeLines) {
    const std::string o = slow_input();
    Child child = start_slow_batch_run(dir, o);
    ASSERT_FALSE(HasFailure());
    kill_program(child);
    EXPECT_EQ(wait_program(child).status, killed_status);

    // Every line is whole, but for the end of a write that the kill cut
    // short: the kernel ends a write of several pages when the process is
    // killed, and the bytes written so far stay.
    std::string text = file("quelmix.log");
    ASSERT_FALSE(text.empty());
    text.erase(text.rfind('\n') + 1);
    const std::regex line_re(prefix_re + R"((quelmix: start in\.xml .*|<Tag>R\d+|lang=<(en|fr|de|ru)> pp1=[0-9A-F]{8} pp2=[0-9A-F]{8} l1=\d+))");
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) ASSERT_TRUE(std::regex_match(line, line_re)) << line;
    // The input is untouched, or its backup holds the original.
    EXPECT_TRUE(file("in.xml") == o || file("in.xml.BAK") == o);
}


// Batch mode writes a batch at most 0.2 s after its first line, also while
// the run goes on without logging. The run is held (the pause plans of the
// fault-injection build) once its start line is in the file, so that the
// next batch is empty; let go; and held again once it has logged its
// records, before its end, where every line is written anyway. Those lines
// must reach the file within 0.8 s of the moment the test let the run go:
// room for a loaded machine, while a batch made a second or more after its
// first line always fails, as its first line came after that moment.
TEST(BatchLog, ABatchReachesTheFileWithinItsBound) {
    Workspace w(true, "tar_lang=<a>,</a>\nlog_flush=batch\n");
    w.put("in.xml", "<TEXT><Tag>t</Tag><a>\xE0</a><TEXT><Tag>u</Tag><a>x</a>");
    using Clock = std::chrono::steady_clock;
    // When the log first holds text (or the deadline, 20 s on).
    auto logged = [&](const std::string& text) {
        const Clock::time_point until = Clock::now() + std::chrono::seconds(20);
        while (w.file("quelmix.log").find(text) == std::string::npos && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Clock::now();
    };
    // Held at the input's lock, then at the removal of the run's mark.
    Child child = w.start({"-b", "in.xml"}, "pause:lock:1,pause:unlink:1");
    ASSERT_TRUE(wait_for_stderr(child, "paused lock 1"));
    logged("quelmix: start in.xml");
    ASSERT_EQ(log_messages(w.path("quelmix.log")).size(), 1u);
    const Clock::time_point let_go = Clock::now();
    continue_program(child);
    const Clock::time_point seen = logged("<Tag>t\n");
    EXPECT_LT(seen - let_go, std::chrono::milliseconds(800))
        << std::chrono::duration_cast<std::chrono::milliseconds>(seen - let_go).count() << " ms";
    ASSERT_TRUE(wait_for_stderr(child, "paused unlink 1"));  // held, before its end: the batch was due
    EXPECT_EQ(log_messages(w.path("quelmix.log")),
              (std::vector<std::string>{log_messages(w.path("quelmix.log")).front(), "<Tag>u",
                                        "lang=<a> pp1=0000002F pp2=00000030 l1=1", "<Tag>t",
                                        "lang=<a> pp1=00000015 pp2=00000016 l1=1"}));
    continue_program(child);
    EXPECT_EQ(wait_program(child).status, 0);
}

// Batch mode writes at most 64 KiB at a time, and gathers lines up to
// nearly that: a run that edits nothing (a small input without an element
// to convert, whose backup is copied by the kernel) and logs more than a
// megabyte of warnings, under the fault gate's count, whose largest write is
// then the log's.
TEST(BatchLog, WritesHoldAtMost64KiB) {
    std::string input;
    for (int r = 0; r < 1200; ++r) input += "<TEXT><Tag>x</Tag><a>a</a>";
    Workspace w(true, "tar_lang=<a>,</a>\nlog_flush=batch\n");
    w.put("in.xml", input);
    Result r = w.run({"-b", "in.xml"}, "count");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(w.file("in.xml"), input);
    EXPECT_GT(fs::file_size(w.path("quelmix.log")), 1u << 20);
    const long largest = call_count(r, "largest_write");
    EXPECT_GT(largest, 32 << 10);
    EXPECT_LE(largest, 64 << 10);
}

// A log on a disk that fills up while a run writes it, in both modes: the
// lines that do not fit are lost whole, never torn, so that the log ends
// with a whole line and the next run's first line starts one of its own.
TEST(FullDisk, LogLinesAreWrittenWholeOrNotAtAll) {
    SmallDisk disk(8);
    if (!disk.mounted()) GTEST_SKIP() << machine_cannot(disk.why());
    ScratchDir elsewhere;  // the input, on a disk with room
    std::string input;
    for (int r = 0; r < 20000; ++r)
        input += "<TEXT><Tag>R" + std::to_string(r) + "</Tag><en>\xE9t\xE9</en></TEXT>\n";
    link_program(quelmix_binary(), disk / program_file);
    for (const char* flush : {"batch", "line"}) {
        SCOPED_TRACE(flush);
        write_file(disk / "quelmix.ini", std::string("tar_lang=<en>,</en>\nlog_flush=") + flush + "\n");
        fs::remove(disk / "quelmix.log");
        fs::remove(disk / "filler");
        disk.fill(300 << 10);  // room for a tenth of the run's lines
        write_file(elsewhere / "in.xml", input);
        fs::remove(elsewhere / "in.xml.BAK");
        Result r = run_program({disk / program_file, "-b", elsewhere / "in.xml"}, elsewhere.path().string());
        EXPECT_EQ(r.status, 0) << r.out;
        std::string text = read_file(disk / "quelmix.log");
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n') << "a torn last line";
        // Room again: the next run's lines follow whole lines.
        fs::remove(disk / "filler");
        write_file(elsewhere / "in.xml", "<TEXT><Tag>t</Tag><en>\xE0</en></TEXT>\n");
        EXPECT_EQ(run_program({disk / program_file, "-b", elsewhere / "in.xml"}, elsewhere.path().string()).status, 0);
        const std::regex line_re(prefix_re + ".*");
        std::istringstream in(read_file(disk / "quelmix.log"));
        int lines = 0;
        for (std::string line; std::getline(in, line); ++lines) ASSERT_TRUE(std::regex_match(line, line_re)) << line;
        EXPECT_GT(lines, 1000);
        EXPECT_LT(lines, 60000);  // the disk did fill up
    }
}

}  // namespace
