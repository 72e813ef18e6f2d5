// End to end: the strict command line (command_line=strict in the INI).
// Options anywhere and "--"; every file named converted in turn, as a run of
// its own; a wrong command refused before anything is touched; -q; and
// which mode is in force, in --help and in the log's start line.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli.h"
#include "platform/platform.h"

using namespace testing_support;
using namespace cli;

namespace {

const std::string plain = "<TEXT><Tag>t</Tag><en>\xE0</en>";
const std::string encoded = "<TEXT><Tag>t</Tag><en>&#224;</en>";
const std::string strict_ini = "tar_lang=<en>,</en>\ncommand_line=strict\n";

std::string refusal(const std::string& why) { return "quelmix: " + why + "; nothing was changed\n" + usage_text; }

class StrictTest : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        ini(strict_ini);
    }
    void inputs() {
        write_file(dir / "a.xml", plain);
        write_file(dir / "b.xml", plain);
        write_file(dir / "-d.xml", plain);
        fs::remove(dir / "a.xml.BAK");
        fs::remove(dir / "b.xml.BAK");
        fs::remove(dir / "-d.xml.BAK");
        fs::remove(dir / "quelmix.log");
    }
};

TEST_F(StrictTest, WhatIsTypedIsWhatRuns) {
    const std::string p = plain, e = encoded;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;  // ending in ": ", the first line of standard error, up to the system's reason
        std::string a, b, d;  // a.xml, b.xml and -d.xml after the command
    };
    const Case cases[] = {
        // Options before, between and after the file names; the last wins.
        {{"a.xml", "-b"}, 0, banner, "", e, p, p},
        {{"-c", "a.xml", "-b", "b.xml"}, 0, banner, "", e, e, p},
        {{"-b", "a.xml", "b.xml", "missing.xml"}, 1, banner, "Unable to open missing.xml: ",
         e, e, p},
        {{"-q", "-b", "--", "-d.xml", "--help"}, 1, "", "Unable to open --help: ", p, p, e},
        {{"--ini=quelmix.ini", "--log", "other.log", "-q", "a.xml", "-b"}, 0, "", "", e, p, p},
        // Wrong commands change nothing, whatever else they hold.
        {{"-B", "a.xml"}, 1, "", refusal("unknown option -B"), p, p, p},
        {{"a.xml", "--encode"}, 1, "", refusal("unknown option --encode"), p, p, p},
        {{"-bc", "a.xml"}, 1, "", refusal("unknown option -bc"), p, p, p},
        {{"-b", "a.xml", "--ini"}, 1, "", refusal("--ini needs a file name after it"), p, p, p},
        {{"-b", "a.xml", "-d.xml"}, 1, "",
         refusal("unknown option -d.xml (for the file of that name, put -- before it)"), p, p, p},
        {{"-b", "a.xml", "--ini", ""}, 1, "", refusal("--ini needs a file name after it"), p, p, p},
        {{"-b", "--log", "", "a.xml"}, 1, "", refusal("--log needs a file name after it"), p, p, p},
        {{"-b", "--ini=", "a.xml"}, 1, "", refusal("--ini= needs a file name after the ="), p, p, p},
        {{"--ini", "none.ini", "-b", "a.xml"}, 1, "",
         refusal("the INI none.ini cannot be read (" + platform::error_text(ENOENT) + ")"), p, p, p},
        {{"-o", "out.xml", "a.xml", "b.xml"}, 1, "", refusal("-o names the output of one file, and 2 are named"), p, p,
         p},
        {{"--check", "-o", "out.xml", "a.xml"}, 1, "", refusal("--check and -o cannot go together"), p, p, p},
        {{"-b", "-q"}, 1, "", refusal("no file named"), p, p, p},
        {{"-b", "-", "a.xml"}, 1, "", refusal("- (standard input to standard output) cannot go with other files"), p,
         p, p},
        {{"-o", "out.xml", "-"}, 1, "", refusal("- writes to standard output, not to -o"), p, p, p},
        // --help and --version anywhere answer and convert nothing.
        {{"a.xml", "--version", "-b"}, 0, banner, "", p, p, p},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        inputs();
        Result r = quelmix(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        if (c.err.ends_with(": ")) {
            EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(file("a.xml"), c.a);
        EXPECT_EQ(file("b.xml"), c.b);
        EXPECT_EQ(file("-d.xml"), c.d);
        // A refused command touches nothing: no backup, no log.
        if (c.a == p) {
            EXPECT_FALSE(fs::exists(dir / "a.xml.BAK"));
        }
        if (c.err.starts_with("quelmix: ")) {
            EXPECT_FALSE(fs::exists(dir / "quelmix.log"));
        }
    }
}

TEST_F(StrictTest, EachFileIsARunOfItsOwnWithItsOwnLogLines) {
    inputs();
    Result r = quelmix({"-b", "a.xml", "missing.xml", "b.xml"});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> starts, summaries;
    for (const std::string& line : log()) {
        if (line.starts_with("quelmix: start ")) starts.push_back(line);
        if (line.starts_with("quelmix: summary ")) summaries.push_back(line.substr(line.find(" status=")));
    }
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[0], "quelmix: start a.xml (" + u8string(fs::path(cwd) / "a.xml") +
                             "), direction -b (option), INI " + (dir / "quelmix.ini") + ", command line strict");
    EXPECT_TRUE(starts[1].starts_with("quelmix: start missing.xml ")) << starts[1];
    EXPECT_TRUE(starts[2].starts_with("quelmix: start b.xml ")) << starts[2];
    ASSERT_EQ(summaries.size(), 3u);
    EXPECT_TRUE(summaries[0].starts_with(" status=0 ")) << summaries[0];
    EXPECT_TRUE(summaries[1].starts_with(" status=1 ")) << summaries[1];
    EXPECT_TRUE(summaries[2].starts_with(" status=0 ")) << summaries[2];
    EXPECT_EQ(file("a.xml.BAK"), plain);
    EXPECT_EQ(file("b.xml.BAK"), plain);
}

TEST_F(StrictTest, HelpAndTheStartLineSayWhichModeIsInForce) {
    write_file(dir / "a.xml", plain);
    Result strict = quelmix({"a.xml", "--help"});
    EXPECT_EQ(strict.status, 0);
    EXPECT_NE(strict.out.find("The command line is strict, as command_line=strict chooses in"), std::string::npos)
        << strict.out;
    EXPECT_NE(strict.out.find("Options go before or after the file names."), std::string::npos);
    EXPECT_EQ(file("a.xml"), plain);

    ini("tar_lang=<en>,</en>\n");
    Result specified = quelmix({"--help"});
    EXPECT_NE(specified.out.find("The command line is as specified (command_line=as-specified"), std::string::npos)
        << specified.out;
    EXPECT_EQ(quelmix({"-b", "a.xml"}).status, 0);
    ASSERT_FALSE(log().empty());
    EXPECT_EQ(log().front(), start_line("a.xml", "-b (option)"));
}

// The INI that --ini names decides the mode; a strict command line may name
// another INI after a file name, which its runs then read.
TEST_F(StrictTest, TheIniNamedDecidesTheMode) {
    inputs();
    write_file(dir / "classic.ini", "tar_lang=<en>,</en>\n");
    Result r = quelmix({"--ini", "classic.ini", "-b", "a.xml", "-B"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "quelmix: ignored after the file name: -B (one file per run; options go before the file name)\n");
    EXPECT_EQ(file("a.xml"), encoded);

    inputs();
    write_file(dir / "b.ini", "tar_lang=<fr>,</fr>\ncommand_line=strict\n");
    r = quelmix({"-b", "a.xml", "--ini", "b.ini"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(file("a.xml"), plain);  // b.ini names no element a.xml holds
    ASSERT_FALSE(log().empty());
    EXPECT_NE(log().front().find(", INI " + (dir / "b.ini") + ", "), std::string::npos) << log().front();
}

// One command converts each file once, whatever names it gives for it, and
// never the files that quelmix made for another one: a glob or find names
// the .BAK and a mark beside their file.
TEST_F(StrictTest, EachFileOnceAndNeverABackupOrAMark) {
    inputs();
    // A reference of a reference: a second -c would decode it again.
    const std::string twice = "<TEXT><Tag>t</Tag><en>&#038;#065;</en>";
    write_file(dir / "a.xml", twice);
    write_file(dir / "a.xml.quelmix-run", "");
    std::vector<std::string> names = {"a.xml", "./a.xml"};
    std::string said = "quelmix: ./a.xml is a.xml, named before in this command: it is converted once\n";
#ifndef _WIN32  // (where no stream can tie a mark to the file, a file of two names is refused)
    fs::create_hard_link(dir / "a.xml", dir / "link.xml");
    names.push_back("link.xml");
    said += "quelmix: link.xml is a.xml, named before in this command: it is converted once\n";
#endif
    std::vector<std::string> args = {"-q", "-c"};
    args.insert(args.end(), names.begin(), names.end());
    Result r = quelmix(args);
    EXPECT_EQ(r.status, 1);  // the mark: an earlier run was interrupted
    fs::remove(dir / "a.xml.quelmix-run");
    r = quelmix(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(file("a.xml"), "<TEXT><Tag>t</Tag><en>&#065;</en>");
    EXPECT_EQ(file("a.xml.BAK"), twice);
    EXPECT_EQ(without_run_notices(r.err), said);

    write_file(dir / "b.xml.quelmix-run", "");
    r = quelmix({"-q", "-b", "a.xml.BAK", "b.xml.quelmix-run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "quelmix: a.xml.BAK is the backup of a.xml; it was not changed (copy it to another name to convert it)\n"
              "quelmix: b.xml.quelmix-run is the mark of a run of quelmix; it was not changed (copy it to another name "
              "to convert it)\n");
    EXPECT_EQ(file("a.xml.BAK"), twice);
    EXPECT_FALSE(fs::exists(dir / "a.xml.BAK.BAK"));
}

// --check changes nothing and says what a conversion would; -o writes the
// conversion elsewhere, the input only read, and refuses the input itself.
TEST_F(StrictTest, CheckAndConvertedCopy) {
    inputs();
    write_file(dir / "b.xml", encoded);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // standard output (the element lines and the sum)
    };
    const Case cases[] = {
        {{"-q", "--check", "-b", "a.xml", "b.xml"}, 1,
         "a.xml: t <en> at 00000016: 1 -> 6 bytes\na.xml: 1 element would change (-b)\n"
         "b.xml: nothing would change (-b)\n"},
        {{"-q", "--check", "b.xml"}, 1,
         "b.xml: t <en> at 00000016: 6 -> 1 bytes\nb.xml: 1 element would change (-c, decided by the content)\n"},
        {{"-q", "--check", "-c", "a.xml"}, 0, "a.xml: nothing would change (-c)\n"},
        {{"-q", "--check", "missing.xml"}, 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        fs::remove(dir / "quelmix.log");
        Result r = quelmix(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // The log of a check: its start and summary lines, and what it found.
        for (const std::string& line : log())
            EXPECT_TRUE(line.starts_with("quelmix: start ") || line.starts_with("quelmix: summary ") ||
                        line.starts_with("Unable to open "))
                << line;
        EXPECT_EQ(file("a.xml"), plain);
        EXPECT_EQ(file("b.xml"), encoded);
        EXPECT_FALSE(fs::exists(dir / "a.xml.BAK"));
        EXPECT_FALSE(fs::exists(dir / "b.xml.BAK"));
    }

    write_file(dir / "out.xml", "old\n");
    Result r = quelmix({"-q", "-b", "a.xml", "-o", "out.xml"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(file("out.xml"), encoded);
    EXPECT_EQ(file("a.xml"), plain);
    EXPECT_FALSE(fs::exists(dir / "a.xml.BAK"));
    fs::create_hard_link(dir / "a.xml", dir / "same.xml");
    r = quelmix({"-q", "-b", "a.xml", "-o", "same.xml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quelmix: same.xml is a.xml itself; nothing was written (convert it in place without -o)\n");
    EXPECT_EQ(file("a.xml"), plain);
    r = quelmix({"-q", "-b", "a.xml", "-o", "no/such/out.xml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Unable to write no/such/out.xml: ")) << r.err;
    // Nothing is left beside the output but the output.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().find("quelmix-") != std::string::npos) beside.push_back(e.path().string());
    EXPECT_TRUE(beside.empty()) << testing::PrintToString(beside);
}

}  // namespace
