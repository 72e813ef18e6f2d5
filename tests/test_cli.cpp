// End to end: the built program run in a scratch directory, beside its own
// INI and log, comparing exit status, console output, files and log lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "helpers.h"

using namespace testing_support;

namespace {

const std::string usage_text =
    "Usage: quelmix [options] infile.xml\n"
    "  where options:\n  -a - auto decode (default)\n"
    "  -b - from single byte to multi-byte ('\xAF' --> '&#224')\n"
    "  -c - from multi-byte to single byte ('&#224' --> '\xAF')\n"
    "quelmix 1.0 - XML text-resource converter\n";
const std::string closing = "quelmix 1.0 - XML text-resource converter\nPress any key to continue...\n";

const std::string four_pairs =
    "[quelmix]\ntar_lang=<en>,</en>,<fr>,</fr>,<de>,</de>,<ru>,</ru>\n";

// A scratch directory with the program linked in as <dir>/quelmix.
class CliTest : public ::testing::Test {
protected:
    ScratchDir dir;
    std::string prog = dir / "quelmix";
    void SetUp() override { fs::create_symlink(quelmix_binary(), prog); }
    void ini(const std::string& text) { write_file(dir / "quelmix.ini", text); }
    Result quelmix(std::vector<std::string> args) {
        args.insert(args.begin(), prog);
        return run_program(args, dir.path().string());
    }
    std::string file(const std::string& name) { return read_file(dir / name); }
    std::vector<std::string> log() { return log_messages(dir / "quelmix.log"); }
};

TEST_F(CliTest, UsageAndStatuses) {
    Result r = quelmix({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage_text);
    r = quelmix({"-b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage_text);
    EXPECT_FALSE(fs::exists(dir / "quelmix.log"));  // the log is not opened yet
}

TEST_F(CliTest, OptionsBeforeTheFileNameOnlyAndTheFirstFileOnly) {
    ini(four_pairs);
    const std::string encoded = "<TEXT><Tag>t</Tag><en>&#224;</en></TEXT>\n";
    write_file(dir / "a.xml", encoded);
    write_file(dir / "b.xml", encoded);
    // -x and -B are ignored, -c overrides -b, and "-b" after the file is ignored.
    Result r = quelmix({"-x", "-b", "-B", "-c", "a.xml", "-b", "b.xml"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, closing);
    EXPECT_EQ(file("a.xml"), "<TEXT><Tag>t</Tag><en>\xE0</en></TEXT>\n");
    EXPECT_EQ(file("b.xml"), encoded);
    EXPECT_FALSE(fs::exists(dir / "b.xml.BAK"));
}

TEST_F(CliTest, NamesDerivedFromTheProgramPath) {
    write_file(dir / "in.xml", "<TEXT><Tag>t</Tag><en>\xE0</en>");
    // PROG.EXE: the extension is replaced.
    fs::create_symlink(quelmix_binary(), dir / "PROG.EXE");
    write_file(dir / "PROG.ini", "tar_lang=<en>,</en>\ndest_code=1\n");
    Result r = run_program({dir / "PROG.EXE", "in.xml"}, dir.path().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(file("in.xml"), "<TEXT><Tag>t</Tag><en>&#224;</en>");
    EXPECT_FALSE(log_messages(dir / "PROG.log").empty());
    // A name without an extension gets ".ini" and ".log" appended; a relative
    // path is made absolute against the working directory.
    ini("tar_lang=<en>,</en>\ndest_code=2\n");
    r = run_program({"./quelmix", "in.xml"}, dir.path().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(file("in.xml"), "<TEXT><Tag>t</Tag><en>\xE0</en>");
    EXPECT_EQ(log().front(), "<Tag>t");
}

TEST_F(CliTest, AnInputThatCannotBeOpened) {
    Result r = quelmix({"absent.xml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Unable to open absent.xml\n");
    EXPECT_TRUE(fs::exists(dir / "quelmix.log"));
    EXPECT_TRUE(log().empty());
    EXPECT_FALSE(fs::exists(dir / "absent.xml.BAK"));

    // Read-only: checked as an unprivileged user (root could open it).
    write_file(dir / "ro.xml", "<TEXT><Tag>t</Tag>");
    fs::permissions(dir / "ro.xml", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(dir / "quelmix.log", fs::perms::all);
    // A copy of the program inside the scratch directory: the build tree may
    // not be readable by that user.
    fs::copy_file(quelmix_binary(), dir / "quelmix-copy");
    fs::permissions(dir / "quelmix-copy", fs::perms::all);
    RunOptions nobody;
    nobody.as_nobody = true;
    r = run_program({dir / "quelmix-copy", "ro.xml"}, dir.path().string(), nobody);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Unable to open ro.xml\n");
    EXPECT_FALSE(fs::exists(dir / "ro.xml.BAK"));
}

TEST_F(CliTest, TheBackupIsAnExactCopyEvenOverALongerOldOne) {
    ini(four_pairs);
    const std::string original = "<TEXT><Tag>t</Tag><en>\xE0</en>\r\n";
    write_file(dir / "in.xml", original);
    write_file(dir / "in.xml.BAK", std::string(50000, 'o'));
    Result r = quelmix({"-b", "in.xml"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(file("in.xml.BAK"), original);

    write_file(dir / "empty.xml", "");
    r = quelmix({"empty.xml"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, closing);
    EXPECT_TRUE(fs::exists(dir / "empty.xml.BAK"));
    EXPECT_EQ(fs::file_size(dir / "empty.xml.BAK"), 0u);
}

TEST_F(CliTest, ABackupThatCannotBeWrittenLeavesTheInputUntouched) {
    ini(four_pairs);
    const std::string original = "<TEXT><Tag>t</Tag><en>\xE0</en>";
    write_file(dir / "in.xml", original);
    fs::create_directory(dir / "in.xml.BAK");
    Result r = quelmix({"-b", "in.xml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Unable to write backup in.xml.BAK\n");
    EXPECT_EQ(log(), std::vector<std::string>{"Unable to write backup in.xml.BAK"});
    EXPECT_EQ(file("in.xml"), original);
}

// A record in each of the four languages, Cyrillic in KOI8-like high bytes.
std::string record(const std::string& tag, const std::string& ru) {
    return "<TEXT>\r\n  <Tag>" + tag + "</Tag>\r\n  <en>Open</en>\r\n  <fr>Ouvrir \xE9t\xE9</fr>\r\n"
           "  <de>\xD6" "ffnen</de>\r\n  <ru>" + ru + "</ru>\r\n</TEXT>\r\n";
}

TEST_F(CliTest, EncodingThenDecodingGivesBackTheOriginalBytes) {
    ini(four_pairs);
    std::string original = "<?xml version=\"1.0\"?>\r\n<R>\r\n";
    for (int i = 0; i < 30; ++i) original += record("ID_" + std::to_string(i), "\xCF\xD2\xC9 &amp; \xC5");
    original += "</R>\r\n";
    write_file(dir / "in.xml", original);
    ASSERT_EQ(quelmix({"-b", "in.xml"}).status, 0);
    std::string encoded = file("in.xml");
    EXPECT_EQ(encoded.size(), original.size() + 30 * 5 * 7);  // seven high bytes per record
    EXPECT_NE(encoded.find("<ru>&#207;&#210;&#201; &amp; &#197;</ru>"), std::string::npos);
    ASSERT_EQ(quelmix({"-c", "in.xml"}).status, 0);
    EXPECT_EQ(file("in.xml"), original);
    EXPECT_EQ(file("in.xml.BAK"), encoded);
}

TEST_F(CliTest, AutoModeIsDecidedByTheElementNearestTheEnd) {
    ini("tar_lang=<en>,</en>\n");  // no dest_code: decide from the content
    write_file(dir / "in.xml",
               "<TEXT><Tag>a</Tag><en>&#224;</en>"    // would decide 2, but comes first
               "<TEXT><Tag>b</Tag><en>\xE0</en>"      // nearest the end: decides 1
               "<TEXT><Tag>c</Tag><en>plain</en>");   // undecided, unchanged
    ASSERT_EQ(quelmix({"in.xml"}).status, 0);
    EXPECT_EQ(file("in.xml"),
              "<TEXT><Tag>a</Tag><en>&#224;</en><TEXT><Tag>b</Tag><en>&#224;</en>"
              "<TEXT><Tag>c</Tag><en>plain</en>");
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "<Tag>c", "lang=<en> pp1=00000053 pp2=00000058 l1=5",
                         "Try to define dest_code...", "dest code has ben set to 0",
                         "<Tag>b", "lang=<en> pp1=00000037 pp2=00000038 l1=1",
                         "Try to define dest_code...", "dest code has ben set to 1",
                         "<Tag>a", "lang=<en> pp1=00000016 pp2=0000001C l1=6"}));
}

TEST_F(CliTest, ARecordLackingAnElementConvertsTheNextOneAgain) {
    ini("tar_lang=<en>,</en>,<fr>,</fr>\ndest_code=2\n");
    write_file(dir / "in.xml",
               "<TEXT><Tag>a</Tag><en>x</en>"             // no <fr>: finds b's again
               "<TEXT><Tag>b</Tag><en>y</en><fr>&#038;#065;</fr>"
               "<TEXT><Tag>c</Tag><en>z</en><fr>open");   // no </fr> anywhere after
    ASSERT_EQ(quelmix({"in.xml"}).status, 0);
    EXPECT_EQ(file("in.xml"),
              "<TEXT><Tag>a</Tag><en>x</en><TEXT><Tag>b</Tag><en>y</en><fr>A</fr>"
              "<TEXT><Tag>c</Tag><en>z</en><fr>open");
    std::vector<std::string> lines = log();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "</fr> not found"), 1);
    EXPECT_EQ(lines[2], "</fr> not found");
}

TEST_F(CliTest, WhereTheDirectionComesFrom) {
    const std::string input = "<TEXT><Tag>t</Tag><en>&#224;\xE0</en>";
    struct Case {
        const char* what;
        std::string ini;
        std::vector<std::string> args;
        std::string expected;
        bool detection_logged;
    };
    const Case cases[] = {
        {"-a overrides the INI's dest_code", "tar_lang=<en>,</en>\ndest_code=1\n", {"-a"},
         "<TEXT><Tag>t</Tag><en>\xE0\xE0</en>", true},
        {"-b keeps the INI's dest_code from being read", "tar_lang=<en>,</en>\ndest_code=2\n", {"-b"},
         "<TEXT><Tag>t</Tag><en>&#224;&#224;</en>", false},
        {"dest_code 3 decodes", "tar_lang=<en>,</en>\ndest_code= 3x\n", {},
         "<TEXT><Tag>t</Tag><en>\xE0\xE0</en>", false},
        {"dest_code 1 encodes", "tar_lang=<en>,</en>\ndest_code=+1\n", {},
         "<TEXT><Tag>t</Tag><en>&#224;&#224;</en>", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ini(c.ini);
        write_file(dir / "in.xml", input);
        write_file(dir / "quelmix.log", "");
        std::vector<std::string> args = c.args;
        args.push_back("in.xml");
        ASSERT_EQ(quelmix(args).status, 0);
        EXPECT_EQ(file("in.xml"), c.expected);
        std::vector<std::string> lines = log();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Try to define dest_code..."),
                  c.detection_logged ? 1 : 0);
    }
}

TEST_F(CliTest, WithoutAnIniNothingIsConverted) {
    const std::string input = "<TEXT><Tag>a</Tag><en>\xE0</en><TEXT><Tag>b</Tag>";
    write_file(dir / "in.xml", input);
    Result r = quelmix({"-b", "in.xml"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(file("in.xml"), input);
    EXPECT_EQ(log(), (std::vector<std::string>{"cfg_load: unable to open " + (dir / "quelmix.ini"),
                                               "No marker pair in tar_lang of " + (dir / "quelmix.ini") +
                                                   ": nothing to convert",
                                               "<Tag>b", "<Tag>a"}));
}

TEST_F(CliTest, EightRunsAtOnceShareOneLogWithWholeLines) {
    ini(four_pairs + "dest_code=1\n");
    std::vector<std::string> originals;
    for (int f = 0; f < 8; ++f) {
        std::string text;
        for (int i = 0; i < 200 + 37 * f; ++i) text += record("F" + std::to_string(f) + "_" + std::to_string(i), "\xCF\xD2");
        originals.push_back(text);
        write_file(dir / ("f" + std::to_string(f) + ".xml"), text);
    }
    std::vector<pid_t> children;
    for (int f = 0; f < 8; ++f) {
        pid_t pid = ::fork();
        if (pid == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::close(0);
            if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
            std::string name = "f" + std::to_string(f) + ".xml";
            ::execl(prog.c_str(), prog.c_str(), name.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int st = 0;
        ::waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    // Every file converted as a run of its own would have converted it.
    for (int f = 0; f < 8; ++f) {
        std::string expected = originals[static_cast<std::size_t>(f)];
        for (auto [from, to] : {std::pair<std::string, std::string>{"\xE9", "&#233;"}, {"\xD6", "&#214;"},
                                {"\xCF", "&#207;"}, {"\xD2", "&#210;"}}) {
            for (std::size_t at = 0; (at = expected.find(from, at)) != std::string::npos; at += to.size())
                expected.replace(at, from.size(), to);
        }
        EXPECT_EQ(file("f" + std::to_string(f) + ".xml"), expected) << f;
    }
    // Every line whole: a prefix with a process identifier, then a message of
    // the run; each run's lines complete.
    std::regex line_re(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \[(\d+)\] (<Tag>F\d_\d+|lang=<(en|fr|de|ru)> pp1=[0-9A-F]{8} pp2=[0-9A-F]{8} l1=\d+))");
    std::map<std::string, int> lines_per_pid;
    std::istringstream in(file("quelmix.log"));
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
        ++lines_per_pid[m[1]];
    }
    ASSERT_EQ(lines_per_pid.size(), 8u);
    std::multiset<int> counts, expected_counts;
    for (auto& [pid, n] : lines_per_pid) counts.insert(n);
    for (int f = 0; f < 8; ++f) expected_counts.insert((200 + 37 * f) * 5);
    EXPECT_EQ(counts, expected_counts);
}

}  // namespace
