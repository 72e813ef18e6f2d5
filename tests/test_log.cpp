// End to end: what a run writes to its log. The two log keys (log_lines,
// log_flush) against the defaults, runs sharing one log, the bound on
// duplicate-name warnings, escaped names, and the batch buffer when the run is
// killed or stopped.
#include <fcntl.h>
#include <sys/file.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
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

// Every line of the log that carries a name (of the input, its backup, the
// INI, a tag, an argument) shows its bytes below 32 as escapes (\n, \r, \t,
// \x01), so that no name starts a line of its own: the program, its INI and
// its log in a folder whose name holds a line feed, and an input whose name
// holds a line feed and a forged line prefix. Each case: every physical
// line of the log is a line of the run, and each expected line is there
// ("*" stands for any text).
TEST_F(LogTest, NamesWithControlBytesAreLoggedEscaped) {
    ScratchDir top;
    const std::string folder = top / "bin\n09:07:02 [35] forged\t\x01";
    const std::string shown_folder = top.path().string() + "/bin\\n09:07:02 [35] forged\\t\\x01";
    fs::create_directory(folder);
    const std::string prog = folder + "/quelmix", ini = folder + "/quelmix.ini";
    const std::string shown_ini = shown_folder + "/quelmix.ini";
    const std::string name = "in\n09:07:02 [35] forged\r\x01\t\xE9.xml";  // a file name holds no "/"
    const std::string shown = "in\\n09:07:02 [35] forged\\r\\x01\\t\xE9.xml";
    const std::string tag = "a\n05/03/2006 09:07:02 [35] b\x1B\xFF", shown_tag = "a\\n05/03/2006 09:07:02 [35] b\\x1B\xFF";
    std::string o;  // 18 records of one name: the warnings up to the bound and the line past it
    for (int r = 0; r < 18; ++r) o += "<TEXT><Tag>" + tag + "</Tag><en>\xE9</en>";
    auto in_folder = [&](const std::string& leaf) { return folder + "/" + leaf; };
    // A lock as another run holds it (the descriptor goes after the run).
    auto lock = [&](const std::string& leaf) {
        int fd = ::open(in_folder(leaf).c_str(), O_RDONLY);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        return fd;
    };
    struct Case {
        const char* what;
        std::string ini = "tar_lang=<en>,</en>\ndest_code=1\n";
        std::vector<std::string> args = {};            // the input's name as `name`
        std::function<int()> plant = [] { return -1; };  // a descriptor to close after the run, or -1
        std::string faults = "";                       // the fault-injection build with this plan
        bool output_is_input = false;                  // standard output appended to the input
        int status = 1;
        std::vector<std::string> lines = {};
        std::string out = "";  // standard output, where the case checks it: the name as it is
    };
    const Case cases[] = {
        {.what = "a conversion",
         .args = {name},
         .status = 0,
         .lines = {"quelmix: start " + shown + " (" + shown_folder + "/" + shown +
                       "), direction -b (dest_code=1 in the INI), INI " + shown_ini,
                   "<Tag>" + shown_tag, "Warning: Tag '" + shown_tag + "' already exists",
                   "Warning: Tag '" + shown_tag + "' already exists 1 more times (not listed)",
                   "quelmix: summary direction=-b * file=" + shown}},
        {.what = "one line per shared name",
         .ini = "tar_lang=<en>,</en>\nlog_lines=summary\n",
         .args = {"-b", name},
         .status = 0,
         .lines = {"Warning: Tag '" + shown_tag + "' names 18 records, the first two at *"}},
        {.what = "an input that cannot be opened",
         .args = {"-b", name},
         .plant =
             [&] {
                 fs::remove(in_folder(name));
                 return -1;
             },
         .lines = {"Unable to open " + shown + ": No such file or directory"},
         .out = "Unable to open " + name + "\n"},
        {.what = "a backup that cannot be written",
         .args = {name},
         .plant =
             [&] {
                 fs::create_directory(in_folder(name + ".BAK"));
                 return -1;
             },
         .lines = {"Unable to write backup " + shown + ".BAK; " + shown + " was not changed"},
         .out = "Unable to write backup " + name + ".BAK; " + name + " was not changed\n"},
        {.what = "an input that is the run's own output",
         .output_is_input = true,
         .lines = {"Unable to convert " + shown + ": quelmix writes its log or its output to it"}},
        {.what = "an INI without a marker pair, with mistakes",
         .ini = "tar_lang=\nlog_flush=f\x01st\nbo\x02gus=1\n",
         .args = {"-b", name},
         .lines = {"quelmix: start " + shown + " (*), direction -b (option), INI " + shown_ini,
                   "quelmix: " + shown_ini + ": log_flush=f\\x01st is neither line nor batch: line is used",
                   "quelmix: " + shown_ini + ": unknown key bo\\x02gus, ignored",
                   "quelmix: nothing to convert: " + shown_ini +
                       ": tar_lang begins with an empty marker, so no marker pair is used"}},
        {.what = "arguments that are ignored",
         .args = {"-\x01x", name, "more\nargs"},
         .status = 0,
         .lines = {"quelmix: ignored: -\\x01x (not an option)",
                   "quelmix: ignored after the file name: more\\nargs (one file per run; options go before the "
                   "file name)"}},
        {.what = "another run on the input",
         .args = {name},
         .plant = [&] { return lock(name); },
         .lines = {"Another run on " + shown + " is in progress; it was not changed"}},
        {.what = "another run on its backup",
         .args = {name},
         .plant =
             [&] {
                 write_file(in_folder(name + ".BAK"), "another run's input\n");
                 return lock(name + ".BAK");
             },
         .lines = {"Another run on " + shown + ".BAK is in progress; " + shown + " was not changed"}},
        {.what = "a run that fails and puts the original back",
         .args = {name},
         .faults = "fail:allocate:1:EIO:once",
         .status = 2,
         .lines = {"Unable to reserve * bytes for " + shown + ": Input/output error",
                   "Conversion stopped before the first edit: " + shown + " was not changed",
                   "quelmix: " + shown + " was not converted and is as it was; " + shown + ".BAK holds the original"}},
        {.what = "an earlier run that was interrupted",
         .args = {name},
         .plant =
             [&] {
                 write_file(in_folder(name + ".BAK"), o);
                 write_file(in_folder(name + ".quelmix-run"), "");
                 write_file(in_folder(name), "<TEXT><Tag>t</Tag><en>half</en>");
                 return -1;
             },
         .lines = {"An earlier run on " + shown + " was interrupted; " + shown + ".BAK holds the original"}},
    };
    const std::regex line_re("^" + prefix_re + "(.*)$");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
        fs::create_symlink(c.faults.empty() ? quelmix_binary() : faulty_binary(), prog);
        write_file(ini, c.ini);
        write_file(in_folder(name), o);
        const int held = c.plant();
        std::vector<std::string> argv = {prog};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        if (c.output_is_input) argv = {"/bin/sh", "-c", "exec \"$0\" -b \"$1\" >>\"$1\"", prog, name};
        RunOptions options;
        if (!c.faults.empty()) options.env.push_back("QUELMIX_FAULTS=" + c.faults);
        Result r = run_program(argv, folder, options);
        if (held >= 0) ::close(held);
        EXPECT_EQ(r.status, c.status) << r.out;
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out);
        }
        std::istringstream in(read_file(folder + "/quelmix.log"));
        std::set<std::string> pids;
        std::vector<std::string> messages;
        std::vector<std::string> strays;  // lines that a name started
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (!std::regex_match(line, m, line_re)) {
                strays.push_back(line);
                continue;
            }
            pids.insert(m[1]);
            messages.push_back(m[2]);
        }
        EXPECT_TRUE(strays.empty()) << "a line that the run did not start: " << strays.front();
        EXPECT_EQ(pids.size(), 1u);
        for (const std::string& expected : c.lines) {
            const std::size_t star = expected.find('*');
            const bool found = std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
                if (star == std::string::npos) return m == expected;
                const std::string head = expected.substr(0, star), tail = expected.substr(star + 1);
                return m.size() >= head.size() + tail.size() && m.starts_with(head) && m.ends_with(tail);
            });
            EXPECT_TRUE(found) << "no line " << expected << " in:\n" << read_file(folder + "/quelmix.log");
        }
    }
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
    ::kill(child.pid, SIGCONT);
    const Clock::time_point seen = logged("<Tag>t\n");
    EXPECT_LT(seen - let_go, std::chrono::milliseconds(800))
        << std::chrono::duration_cast<std::chrono::milliseconds>(seen - let_go).count() << " ms";
    ASSERT_TRUE(wait_for_stderr(child, "paused unlink 1"));  // held, before its end: the batch was due
    EXPECT_EQ(log_messages(w.path("quelmix.log")),
              (std::vector<std::string>{log_messages(w.path("quelmix.log")).front(), "<Tag>u",
                                        "lang=<a> pp1=0000002F pp2=00000030 l1=1", "<Tag>t",
                                        "lang=<a> pp1=00000015 pp2=00000016 l1=1"}));
    ::kill(child.pid, SIGCONT);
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
