// End to end: the built program run in a scratch directory, beside its own
// INI and log, comparing exit status, console output, files and log lines:
// the command line, the first and last lines of every run's log, and what a
// configuration without a marker pair tells the user.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "cli.h"

using namespace testing_support;
using namespace cli;

namespace {

TEST_F(CliTest, UsageHelpAndVersion) {
    write_file(dir / "in.xml", "<TEXT><Tag>t</Tag><en>\xE0</en>");
    ini(four_pairs);
    // --help: the usage text, with the options --ini and --log and the rules
    // of the command line before the credit line.
    const std::string help = "--help";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // or the usage text of --help
        std::string err;
    };
    const Case cases[] = {
        {{}, 0, usage_text, ""},
        {{"-b"}, 1, usage_text, ""},                    // options only: no file named
        {{"--help"}, 0, help, ""},
        {{"--version"}, 0, banner, ""},
        {{"-b", "--help", "in.xml"}, 0, help, ""},  // before the file name: no run
        {{"-x", "--version", "-c"}, 0, banner, "quelmix: ignored: -x (not an option)\n"},
        {{"-B", "--ini"}, 1, usage_text,
         "quelmix: ignored: -B (not an option)\nquelmix: ignored: --ini (no file name after it)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Result r = quelmix(c.args);
        EXPECT_EQ(r.status, c.status);
        if (c.out == help) {
            EXPECT_TRUE(r.out.starts_with(usage_text.substr(0, usage_text.size() - banner.size()))) << r.out;
            EXPECT_TRUE(r.out.ends_with(".\n" + banner)) << r.out;
            for (const char* says : {"\n  --ini FILE - ", "\n  --log FILE - ", "Options go before the file name",
                                     "one run converts one file"})
                EXPECT_NE(r.out.find(says), std::string::npos) << says;
            // Where the files are, in this system's own names (lines joined):
            // on Windows none of Linux's.
            std::string joined = r.out;
            std::replace(joined.begin(), joined.end(), '\n', ' ');
            const platform::Places places = platform::places();
            for (const std::string& says : {places.own_ini, places.own_log, "See " + places.manual + "."})
                EXPECT_NE(joined.find(says), std::string::npos) << says << "\n" << r.out;
#ifdef _WIN32
            for (const char* linux_words : {"~/", "$XDG", "man quelmix", ".config", ".local"})
                EXPECT_EQ(r.out.find(linux_words), std::string::npos) << linux_words;
#endif
        } else {
            EXPECT_EQ(r.out, c.out);
        }
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fs::exists(dir / "quelmix.log"));  // the log is not opened
        EXPECT_FALSE(fs::exists(dir / "in.xml.BAK"));
    }
    // After the file name, --help is ignored like any other argument.
    Result r = quelmix({"in.xml", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, closing);
    EXPECT_EQ(file("in.xml"), "<TEXT><Tag>t</Tag><en>&#224;</en>");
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
    link_program(quelmix_binary(), dir / "PROG.EXE");
    write_file(dir / "PROG.ini", "tar_lang=<en>,</en>\ndest_code=1\n");
    Result r = run_program({dir / "PROG.EXE", "in.xml"}, dir.path().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(file("in.xml"), "<TEXT><Tag>t</Tag><en>&#224;</en>");
    EXPECT_FALSE(log_messages(dir / "PROG.log").empty());
}

// The log of every run begins with its start line and ends with its summary
// line, whatever the outcome: a conversion, nothing to do, each refusal
// before the first edit, and (below) the failures that need a fault.
TEST_F(CliTest, StartAndSummaryLinesOfEachOutcome) {
    const std::string sample = "<TEXT><Tag>a</Tag><en>\xE0</en><fr>x</fr><TEXT><Tag>b</Tag><en>plain</en>";
    HeldLock held;  // in.xml's lock, held as another run would hold it
    struct Case {
        const char* what;
        std::string ini;  // empty: no INI file
        std::string input;  // empty: no input file
        std::vector<std::string> args;
        int status;
        std::string start_direction;
        std::string summary;  // after "quelmix: summary "
        std::function<void()> beside = [] {};  // what stands beside the input before the run
        std::string name = "in.xml";  // the file converted
        bool log_on_stderr = false;  // the log cannot be written: its lines go to standard error
    };
    const std::string two_pairs = "tar_lang=<en>,</en>,<fr>,</fr>\n";
    const std::string refused = "direction=-b records=0 found=0 converted=0 unchanged=0 not_found=0 scans=0 warnings=0 ";
    const Case cases[] = {
        {"a converting run", two_pairs, sample, {"-b"}, 0, "-b (option)",
         "direction=-b records=2 found=3 converted=1 unchanged=2 not_found=1 scans=0 warnings=0 bytes=70->75 status=0"},
        {"nothing that needs a change", two_pairs + "dest_code=1\n", "<TEXT><Tag>a</Tag><en>ok</en>", {}, 0,
         "-b (dest_code=1 in the INI)",
         "direction=-b records=1 found=1 converted=0 unchanged=1 not_found=1 scans=0 warnings=0 bytes=29->29 status=0"},
        {"auto mode deciding nothing", two_pairs, "<TEXT><Tag>a</Tag><en>ok</en>", {}, 0, "auto",
         "direction=none records=1 found=1 converted=0 unchanged=1 not_found=1 scans=1 warnings=0 bytes=29->29 status=0"},
        {"no records", two_pairs, "<R/>", {"-a"}, 0, "auto (option -a)",
         "direction=none records=0 found=0 converted=0 unchanged=0 not_found=0 scans=0 warnings=0 bytes=4->4 status=0"},
        {"an input that cannot be opened", two_pairs, "", {"-c"}, 1, "-c (option)",
         "direction=-c records=0 found=0 converted=0 unchanged=0 not_found=0 scans=0 warnings=0 bytes=- status=1"},
        {"no marker pair", "dest_code=2\n", sample, {}, 1, "-c (dest_code=2 in the INI)",
         "direction=-c records=2 found=0 converted=0 unchanged=0 not_found=0 scans=0 warnings=0 bytes=70->70 status=1"},
        {"another run holds the file", two_pairs, sample, {"-b"}, 1, "-b (option)", refused + "bytes=70->? status=1",
         [&] { ASSERT_TRUE(held.take(dir / "in.xml")); }},
        {"an earlier run was interrupted", two_pairs, sample, {"-b"}, 1, "-b (option)", refused + "bytes=70->70 status=1",
         [&] {
             write_file(dir / "in.xml.BAK", sample + "<TEXT>");
             write_file(dir / "in.xml.quelmix-run", "");
         }},
        {"an earlier run left no backup", two_pairs, sample, {"-b"}, 1, "-b (option)", refused + "bytes=70->70 status=1",
         [&] { write_file(dir / "in.xml.quelmix-run", ""); }},
        {"the backup cannot be written", two_pairs, sample, {"-b"}, 1, "-b (option)", refused + "bytes=70->70 status=1",
         [&] { fs::create_directory(dir / "in.xml.BAK"); }},
        {"the input is the program's log", two_pairs, "", {"-b"}, 1, "-b (option)", refused + "bytes=4->? status=1",
         [&] { write_file(dir / "quelmix.log", "old\n"); }, "quelmix.log", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* name : {"in.xml.BAK", "in.xml.quelmix-run"}) fs::remove_all(dir / name);
        fs::remove(dir / "quelmix.ini");
        fs::remove(dir / "in.xml");
        fs::remove(dir / "quelmix.log");
        if (!c.ini.empty()) ini(c.ini);
        if (!c.input.empty()) write_file(dir / "in.xml", c.input);
        c.beside();
        std::vector<std::string> args = c.args;
        args.push_back(c.name);
        Result r = quelmix(args);
        held.let_go();
        EXPECT_EQ(r.status, c.status);
        if (c.log_on_stderr) write_file(dir / "stderr.log", r.err);
        std::vector<std::string> lines = c.log_on_stderr ? log_messages(dir / "stderr.log") : log();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.front(), start_line(c.name, c.start_direction));
        EXPECT_EQ(lines.back(), "quelmix: summary " + c.summary + " elapsed=* file=" + c.name);
    }
}


// A run that finds the mark of an earlier run which died after its last edit
// converts a copy to check that, silently; the summary counts only its own
// pass.
TEST_F(CliTest, TheCheckOfAnEarlierRunIsNotCounted) {
    ini("tar_lang=<en>,</en>\n");
    write_file(dir / "in.xml", "<TEXT><Tag>a</Tag><en>\xE0</en><TEXT><Tag>b</Tag><en>x</en>");
    ASSERT_EQ(quelmix({"-b", "in.xml"}).status, 0);
    write_file(dir / "in.xml.quelmix-run", "1\n");
    fs::remove(dir / "quelmix.log");
    // The earlier run had finished: this one only completes it, and its
    // check's trial conversion counts nothing.
    ASSERT_EQ(quelmix({"-b", "in.xml"}).status, 0);
    EXPECT_EQ(log().back(), "quelmix: summary direction=-b records=0 found=0 converted=0 unchanged=0 not_found=0 "
                            "scans=0 warnings=0 bytes=61->61 status=0 elapsed=* file=in.xml");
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
    EXPECT_EQ(r.out, "Unable to write backup in.xml.BAK: a directory has that name; in.xml was not changed\n");
    EXPECT_EQ(body(), std::vector<std::string>{
                          "Unable to write backup in.xml.BAK: a directory has that name; in.xml was not changed"});
    EXPECT_TRUE(log().back().find(" status=1 ") != std::string::npos);
    EXPECT_EQ(file("in.xml"), original);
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

// What the README and the manual page say of round trips: a reference that
// was in the file before -b, and one above 255, do not come back.
TEST_F(CliTest, ARoundTripIsExactOnlyWithoutEarlierReferences) {
    ini("tar_lang=<en>,</en>\n");
    write_file(dir / "in.xml", "<TEXT><Tag>t</Tag><en>&#060;\xE0&#999;&#65;</en>");
    ASSERT_EQ(quelmix({"-b", "in.xml"}).status, 0);
    ASSERT_EQ(quelmix({"-c", "in.xml"}).status, 0);
    EXPECT_EQ(file("in.xml"), "<TEXT><Tag>t</Tag><en><\xE0\xE7&#65;</en>");  // 999 % 256 = 231
}

TEST_F(CliTest, AutoModeIsDecidedByTheElementNearestTheEnd) {
    ini("tar_lang=<en>,</en>\n");  // no dest_code: decide from the content
    const std::string input =
        "<TEXT><Tag>a</Tag><en>&#224;</en>"    // would decide 2, but comes first
        "<TEXT><Tag>b</Tag><en>\xE0</en>"      // nearest the end: decides 1
        "<TEXT><Tag>c</Tag><en>plain</en>";   // undecided, unchanged
    write_file(dir / "in.xml", input);
    ASSERT_EQ(quelmix({"in.xml"}).status, 0);
    const std::string once =
        "<TEXT><Tag>a</Tag><en>&#224;</en><TEXT><Tag>b</Tag><en>&#224;</en>"
        "<TEXT><Tag>c</Tag><en>plain</en>";
    EXPECT_EQ(file("in.xml"), once);
    EXPECT_EQ(body(), (std::vector<std::string>{
                          "<Tag>c", "lang=<en> pp1=00000053 pp2=00000058 l1=5",
                          "Try to define dest_code...", "dest code has ben set to 0",
                          "<Tag>b", "lang=<en> pp1=00000037 pp2=00000038 l1=1",
                          "Try to define dest_code...", "dest code has ben set to 1",
                          "<Tag>a", "lang=<en> pp1=00000016 pp2=0000001C l1=6"}));
    EXPECT_TRUE(log().back().starts_with("quelmix: summary direction=-b "));
    // Run again, auto mode finds references first and decodes: the second
    // run undoes the first.
    ASSERT_EQ(quelmix({"in.xml"}).status, 0);
    EXPECT_EQ(file("in.xml"), "<TEXT><Tag>a</Tag><en>\xE0</en><TEXT><Tag>b</Tag><en>\xE0</en>"
                              "<TEXT><Tag>c</Tag><en>plain</en>");
    EXPECT_TRUE(log().back().starts_with("quelmix: summary direction=-c "));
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
    std::vector<std::string> lines = body();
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
        std::string asked, taken;  // as the start and summary lines name them
    };
    const Case cases[] = {
        {"-a overrides the INI's dest_code", "tar_lang=<en>,</en>\ndest_code=1\n", {"-a"},
         "<TEXT><Tag>t</Tag><en>\xE0\xE0</en>", true, "auto (option -a)", "-c"},
        {"-b keeps the INI's dest_code from being read", "tar_lang=<en>,</en>\ndest_code=2\n", {"-b"},
         "<TEXT><Tag>t</Tag><en>&#224;&#224;</en>", false, "-b (option)", "-b"},
        {"dest_code 3 decodes", "tar_lang=<en>,</en>\ndest_code= 3x\n", {},
         "<TEXT><Tag>t</Tag><en>\xE0\xE0</en>", false, "-c (dest_code=3x in the INI)", "-c"},
        {"dest_code 1 encodes", "tar_lang=<en>,</en>\ndest_code=+1\n", {},
         "<TEXT><Tag>t</Tag><en>&#224;&#224;</en>", false, "-b (dest_code=+1 in the INI)", "-b"},
        // Given twice: of the options the later one, of the INI's keys the
        // first one.
        {"-b then -c: the later option", "tar_lang=<en>,</en>\n", {"-b", "-c"},
         "<TEXT><Tag>t</Tag><en>\xE0\xE0</en>", false, "-c (option)", "-c"},
        {"-c then -b: the later option", "tar_lang=<en>,</en>\n", {"-c", "-b"},
         "<TEXT><Tag>t</Tag><en>&#224;&#224;</en>", false, "-b (option)", "-b"},
        {"-b then -a: the later option", "tar_lang=<en>,</en>\n", {"-b", "-a"},
         "<TEXT><Tag>t</Tag><en>\xE0\xE0</en>", true, "auto (option -a)", "-c"},
        {"dest_code twice: the first", "tar_lang=<en>,</en>\ndest_code=1\ndest_code=2\n", {},
         "<TEXT><Tag>t</Tag><en>&#224;&#224;</en>", false, "-b (dest_code=1 in the INI)", "-b"},
        {"tar_lang twice: the first", "tar_lang=<en>,</en>\ntar_lang=<fr>,</fr>\ndest_code=1\n", {},
         "<TEXT><Tag>t</Tag><en>&#224;&#224;</en>", false, "-b (dest_code=1 in the INI)", "-b"},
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
        EXPECT_EQ(lines.front(), start_line("in.xml", c.asked));
        EXPECT_TRUE(lines.back().starts_with("quelmix: summary direction=" + c.taken + " ")) << lines.back();
    }
}

// --ini and --log given twice, in either form: the later one is read and
// written, the earlier one is neither.
TEST_F(CliTest, OfTwoIniOrLogOptionsTheLaterOne) {
    write_file(dir / "a.ini", "tar_lang=<en>,</en>\ndest_code=1\n");
    write_file(dir / "b.ini", "tar_lang=<en>,</en>\ndest_code=2\n");
    const struct {
        std::vector<std::string> args;
        const char* ini_read;
        const char* log_written;
    } cases[] = {
        {{"--ini", "a.ini", "--ini", "b.ini"}, "b.ini", "quelmix.log"},
        {{"--ini=b.ini", "--ini", "a.ini"}, "a.ini", "quelmix.log"},
        {{"--ini", "b.ini", "--log", "a.log", "--log=b.log"}, "b.ini", "b.log"},
        {{"--ini", "b.ini", "--log=b.log", "--log", "a.log"}, "b.ini", "a.log"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        for (const char* name : {"quelmix.log", "a.log", "b.log"}) fs::remove(dir / name);
        write_file(dir / "in.xml", "<TEXT><Tag>t</Tag><en>&#224;\xE0</en>");
        std::vector<std::string> args = c.args;
        args.push_back("in.xml");
        ASSERT_EQ(quelmix(args).status, 0);
        const bool encoded = std::string(c.ini_read) == "a.ini";
        EXPECT_EQ(file("in.xml"), encoded ? "<TEXT><Tag>t</Tag><en>&#224;&#224;</en>" : "<TEXT><Tag>t</Tag><en>\xE0\xE0</en>");
        for (const char* name : {"quelmix.log", "a.log", "b.log"})
            EXPECT_EQ(fs::exists(dir / name), std::string(name) == c.log_written) << name;
        const std::vector<std::string> lines = log_messages(dir / c.log_written);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.front().find(", INI " + (dir / c.ini_read) + ","), std::string::npos) << lines.front();
    }
}

// A configuration that names no marker pair converts nothing: the backup is
// made and every record logged, as always, but the run says why on standard
// error and in the log, and ends with status 1.
TEST_F(CliTest, AConfigurationWithoutAMarkerPairEndsWithStatusOne) {
    const std::string input = "<TEXT><Tag>a</Tag><en>\xE0</en><TEXT><Tag>b</Tag>";
    const std::string ini_path = dir / "quelmix.ini";
    struct Case {
        const char* what;
        std::string ini;  // empty: no INI
        std::string why;
        std::string mistake;  // the INI's mistake named before, if any
    };
    const Case cases[] = {
        {"a missing INI", "", "cannot be read (" + platform::error_text(ENOENT) + ")", ""},
        {"a misspelled key", "[quelmix]\ntar_langs=<en>,</en>\ndest_code=1\n",
         "no tar_lang in [quelmix], the part in use (the last header of the file) (keys there: tar_langs, dest_code)",
         "unknown key tar_langs in [quelmix], ignored (did you mean tar_lang?)"},
        {"the part hidden by a later header", "[quelmix]\ntar_lang=<en>,</en>\n[other]\nx=1\n",
         "no tar_lang in [other], the part in use (the last header of the file); tar_lang in [quelmix] is not used",
         "unknown key x in [other], ignored"},
        {"keys above the first header", "tar_lang=<en>,</en>\n[quelmix]\n",
         "no tar_lang in [quelmix], the part in use (the last header of the file); tar_lang in the unnamed part "
         "is not used", ""},
        {"an empty first marker", "tar_lang=,</en>,<fr>,</fr>\n",
         "tar_lang begins with an empty marker, so no marker pair is used", ""},
        {"an empty closing marker", "[q]\ntar_lang=<en>,\n",
         "tar_lang in [q] begins with an empty marker, so no marker pair is used", ""},
        {"an INI saved as UTF-16", std::string("\xFF\xFEt\0a\0r\0_\0l\0a\0n\0g\0=\0<\0e\0n\0>\0,\0<\0/\0e\0n\0>\0\n\0", 42),
         "saved as UTF-16 (\"Unicode\"), which is not read: save it as UTF-8 or as ANSI", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(ini_path);
        fs::remove(dir / "quelmix.log");
        fs::remove(dir / "in.xml.BAK");
        if (!c.ini.empty()) ini(c.ini);
        write_file(dir / "in.xml", input);
        Result r = quelmix({"-b", "in.xml"});
        const std::string mistake = c.mistake.empty() ? "" : "quelmix: " + ini_path + ": " + c.mistake;
        const std::string line = "quelmix: nothing to convert: " + ini_path + ": " + c.why;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, (mistake.empty() ? "" : mistake + "\n") + line + "\n");
        EXPECT_EQ(r.out, closing);
        EXPECT_EQ(file("in.xml"), input);
        EXPECT_EQ(file("in.xml.BAK"), input);
        std::vector<std::string> expected;
        if (c.ini.empty()) expected.push_back("cfg_load: unable to open " + ini_path);
        if (!mistake.empty()) expected.push_back(mistake);
        expected.insert(expected.end(), {line, "<Tag>b", "<Tag>a"});
        EXPECT_EQ(body(), expected);
    }
}


}  // namespace
