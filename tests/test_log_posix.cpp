// End to end, what only POSIX systems have in the log: names that hold
// control bytes (which Windows allows in no file name), and a run stopped by
// a signal in batch mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "log_runs.h"

using namespace testing_support;
using namespace log_runs;

namespace {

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
        platform::File f(::open(in_folder(leaf).c_str(), O_RDONLY));
        EXPECT_EQ(platform::try_lock(f), 0);
        return f.release();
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
                       "), direction -b (dest_code=1 in the INI), INI " + shown_ini + ", command line as-specified",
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
         .lines = {"Unable to write backup " + shown + ".BAK: a directory has that name; " + shown + " was not changed"},
         .out = "Unable to write backup " + name + ".BAK: a directory has that name; " + name + " was not changed\n"},
        {.what = "an input that is the run's own output",
         .output_is_input = true,
         .lines = {"Unable to convert " + shown + ": quelmix writes its log or its output to it"}},
        {.what = "an INI without a marker pair, with mistakes",
         .ini = "tar_lang=\nlog_flush=f\x01st\nbo\x02gus=1\n",
         .args = {"-b", name},
         .lines = {"quelmix: start " + shown + " (*), direction -b (option), INI " + shown_ini +
                       ", command line as-specified",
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
                   "quelmix: " + shown + " was not converted (Input/output error) and is as it was; " + shown +
                       ".BAK holds the original"}},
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

// The values of the log, not only its form: each line's time stamp is a
// second of the run's own (those written after a hold of the run, after
// it), its process id the run's, and the summary's elapsed time at least
// the hold and at most what the run took. The run is held at its backup's
// copy (a pause of the test build) for a time the test chooses, so that
// the bounds hold on a loaded machine too.
TEST(LogValues, TimeStampsProcessIdAndElapsedTimeAreTheRunsOwn) {
    Workspace w(true, "tar_lang=<a>,</a>\n");
    std::string o;
    for (int i = 0; i < 50; ++i) o += "<TEXT><Tag>T" + std::to_string(i) + "</Tag><a>caf\xE9</a></TEXT>\n";
    w.put("in.xml", o);
    const std::time_t before = std::time(nullptr);
    const auto started = std::chrono::steady_clock::now();
    Child child = w.start({"-b", "in.xml"}, "pause:copy:1");
    ASSERT_TRUE(wait_for_stderr(child, "paused"));
    const double hold = 1.5;
    std::this_thread::sleep_for(std::chrono::duration<double>(hold));
    const std::time_t released = std::time(nullptr);
    ::kill(child.pid, SIGCONT);
    Result r = wait_program(child);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(r.status, 0) << r.out;

    static const std::regex prefix(R"(^(\d\d)/(\d\d)/(\d{4}) (\d\d):(\d\d):(\d\d) \[(\d+)\] (.*)$)");
    std::istringstream log(w.file("quelmix.log"));
    int lines = 0;
    std::time_t last = 0;
    std::string summary;
    for (std::string line; std::getline(log, line); ++lines) {
        SCOPED_TRACE(line);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, prefix));
        std::tm t{};
        t.tm_mday = std::stoi(m[1]);
        t.tm_mon = std::stoi(m[2]) - 1;
        t.tm_year = std::stoi(m[3]) - 1900;
        t.tm_hour = std::stoi(m[4]);
        t.tm_min = std::stoi(m[5]);
        t.tm_sec = std::stoi(m[6]);
        t.tm_isdst = -1;
        const std::time_t stamp = std::mktime(&t);
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
        EXPECT_GE(stamp, last) << "a line stamped before the one above it";
        last = stamp;
        EXPECT_EQ(std::stoi(m[7]), child.pid);
        if (m.str(8).starts_with("quelmix: summary ")) {
            summary = m.str(8);
            EXPECT_GE(stamp, released) << "the summary is stamped with a second before it was written";
        }
    }
    EXPECT_GT(lines, 50);
    std::smatch e;
    ASSERT_TRUE(std::regex_search(summary, e, std::regex(R"( elapsed=(\d+\.\d{3})s )"))) << summary;
    const double elapsed = std::stod(e[1]);
    EXPECT_GE(elapsed, hold);
    EXPECT_LE(elapsed, took + 0.001);
}

}  // namespace
