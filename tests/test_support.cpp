// The micro library: the configuration store, the string helpers and the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <regex>
#include <thread>

#include "helpers.h"
#include "support/micro.h"

using namespace testing_support;

namespace {

// Calls the micro library in the test's own process and compares what comes back: INI texts are
// written to a scratch folder, loaded and looked up, the string helpers run over small tables, and
// log lines are written and read back from their file. The configuration store and the log are
// state of the whole process. So each test that reads a log file first points the log at its own
// with fresh_run, and the tests that switch the log to batch mode or to a path that cannot be
// opened end with reset_log.
struct CfgCase {
    const char* what;
    std::string ini;
    std::string key;
    // Counted from 0: in "k=1,2,3,4,5,6,7,8,9" index 7 is the value 8.
    int index;
    // Empty both for a key or value that is not there and for one that is there but empty; the
    // lookup does not tell them apart.
    std::string expected;
};

class CfgStoreTest : public ::testing::Test {
protected:
    ScratchDir dir;
    // Runs once for each test, not for each case of a table, so a test that loads several texts
    // must clear the store between them itself.
    void SetUp() override { fresh_run(dir / "test.log"); }
    void load(const std::string& ini) {
        write_file(dir / "q.ini", ini);
        micro::cfg_load(dir / "q.ini");
    }
};

TEST_F(CfgStoreTest, LookupsFollowTheFileFormat) {
    // 250 + 1 + 49 bytes. A line is read in pieces of at most 255 bytes, so the first piece holds
    // the key, the = and only 4 of the 49 y, which is the value expected below.
    const std::string long_line = std::string(250, 'x') + "=" + std::string(49, 'y');  // 300 bytes
    // The cases with a NUL give the length of their text, since a string made from the bare
    // literal would end at the NUL. The fillers of 253 and 255 bytes bring a line to exactly 255,
    // so that "k=" starts the second piece.
    const CfgCase cases[] = {
        {"no header: the default part", "a=1\n", "a", 0, "1"},
        {"keys before a later header are not found", "a=1\n[s]\nb=2\n", "a", 0, ""},
        {"the last header's part is current", "a=1\n[s]\nb=2\n", "b", 0, "2"},
        {"an empty header selects the default part again", "a=1\n[s]\nb=2\n[ ]\n", "a", 0, "1"},
        {"a repeated header appends to its part", "[s]\na=1\n[t]\n[s]\nb=2\n", "a", 0, "1"},
        {"the first of two equal keys wins", "a=1\na=2\n", "a", 0, "1"},
        {"header with blanks and trailing text", "[  s p  ] junk\nk=v\n", "k", 0, "v"},
        {"header name is trimmed", "[ s ]\n[s]\nk=v\n", "k", 0, "v"},
        {"header without a closing bracket", "[ s \nk=v\n[s]\n", "k", 0, "v"},
        {"nine fields keep eight: the eighth", "k=1,2,3,4,5,6,7,8,9\n", "k", 7, "8"},
        {"exactly eight fields: the eighth is the rest", "k=1,2,3,4,5,6,7, 8 x \n", "k", 7, "8 x"},
        {"blanks around = and , are removed", "k \t= a b ,\t c \n", "k", 1, "c"},
        {"blanks inside a value stay", "k = a b \n", "k", 0, "a b"},
        {"a key keeps inner blanks", "my key=v\n", "my key", 0, "v"},
        {"nothing after =: one empty value", "k=\n", "k", 0, ""},
        {"index beyond the values", "k=a,b\n", "k", 2, ""},
        {"empty fields count", "k=,,c\n", "k", 2, "c"},
        {"an empty key leaves no entry", "=v\nk=w\n", "k", 0, "w"},
        {"a comment does not disturb the lookup", "# k=no\nk=yes\n", "k", 0, "yes"},
        {"# after a value is part of it", "k=v # c\n", "k", 0, "v # c"},
        {"a header line may hold =", "[a=b]\nk=v\n", "k", 0, "v"},
        {"a value may hold =", "k=a=b\n", "k", 0, "a=b"},
        {"lookups are case-sensitive", "TAR_LANG=x\n", "tar_lang", 0, ""},
        {"CRLF reads like LF", "[s]\r\nk=v\r\n", "k", 0, "v"},
        {"a high byte starts a value", "k=\xE0x\n", "k", 0, "\xE0x"},
        {"leading VT and FF are skipped, trailing kept", "k=\v\fv\f\n", "k", 0, "v\f"},
        {"a NUL ends the line's text", std::string("k=ab\0cd\nm=1\n", 12), "k", 0, "ab"},
        {"a NUL before = leaves no entry", std::string("k\0=v\n", 5), "k", 0, ""},
        {"a 300-byte line is two pieces", long_line + "\n", std::string(250, 'x'), 0,
         std::string(4, 'y')},
        {"the second piece is a line of its own", std::string(255, 'x') + "k=v\n", "k", 0, "v"},
        {"the last line may lack its line feed", "k=v", "k", 0, "v"},
        {"a long comment's tail configures nothing",
         "# " + std::string(253, 'c') + "k=<French>\nk=<German>\n", "k", 0, "<German>"},
        {"nor does a comment's tail after a NUL",
         std::string("#\0", 2) + std::string(253, 'c') + "k=<French>\nk=<German>\n", "k", 0, "<German>"},
    };
    for (const CfgCase& c : cases) {
        // The cases use the same few keys again, so an entry left from the case before could
        // answer this lookup.
        micro::cfg_reset();
        load(c.ini);
        EXPECT_EQ(micro::cfg_get_param(c.key, c.index), c.expected) << c.what;
    }
}

TEST_F(CfgStoreTest, KeepsPartsCommentsAndEntriesInFileOrder) {
    // Nine values for k, of which eight are kept; "noequals" leaves no entry; the second [s] goes
    // back to the part that the first one made.
    load("# top\n  \v\nk=1\n[s]\n#c\nk=a,b,c,d,e,f,g,h,i\nnoequals\n[t]\n[s]\nm=2\n");
    const auto& parts = micro::cfg.parts;
    // The size checks are ASSERTs because the lines after them index the vectors: a wrong size
    // must end the test before an element that does not exist is read.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "");
    ASSERT_EQ(parts[0].entries.size(), 3u);
    EXPECT_TRUE(parts[0].entries[0].is_comment);
    EXPECT_EQ(parts[0].entries[0].comment, "# top");
    EXPECT_TRUE(parts[0].entries[1].is_comment);  // a white-space line ending in VT
    EXPECT_EQ(parts[0].entries[1].comment, "");
    ASSERT_EQ(parts[1].entries.size(), 3u);  // "#c", the key, then m from the second [s]
    EXPECT_EQ(parts[1].entries[1].count, 8);
    EXPECT_EQ(parts[1].entries[1].values[7], "h");
    EXPECT_EQ(parts[1].entries[2].key, "m");
    // 1 and not 2: the last header is [s], whose part was made before that of [t].
    EXPECT_EQ(micro::cfg.cur_part, 1u);
    EXPECT_EQ(parts[2].name, "t");
}

TEST_F(CfgStoreTest, BadIndexAndMissingFileAreLogged) {
    load("k=v\n");
    // A part's entry holds at most eight values, so 0 to 7 are the valid indexes. One outside them
    // gives an empty string and a line in the log.
    EXPECT_EQ(micro::cfg_get_param("k", 8), "");
    EXPECT_EQ(micro::cfg_get_param("k", -1), "");
    micro::cfg_load(dir / "absent.ini");
    EXPECT_EQ(micro::cfg_get_param("k", 0), "v");  // the store keeps what it had
    // The whole list is compared, so the good lookup of k must log nothing.
    EXPECT_EQ(log_messages(dir / "test.log"),
              (std::vector<std::string>{"cfg_get_param: invalid index 8",
                                        "cfg_get_param: invalid index -1",
                                        "cfg_load: unable to open " + (dir / "absent.ini")}));
}

// Only blank, tab, CR and LF are stripped, and the first other byte from the end stops it: in "abc
// \v" the VT stays, and so do the blanks before it.
TEST(StringHelpers, UneolStripsExactlyTheTrailingLineEndsAndBlanks) {
    const std::pair<std::string, std::string> cases[] = {
        {"abc \t\r\n \n", "abc"}, {" \t\r\n", ""},      {"", ""},
        {"abc  \v", "abc  \v"},   {"ab \f", "ab \f"},   {"  a b  ", "  a b"},
        {"x\xA0", "x\xA0"},
    };
    for (const auto& [in, out] : cases) {
        // uneol changes its argument in place, so it gets a copy of the constant table's text.
        std::string s = in;
        micro::uneol(s);
        EXPECT_EQ(s, out) << '"' << in << '"';
    }
    std::string empty = micro::xstrcpy("");
    EXPECT_TRUE(empty.empty());
}

// LF, CR and TAB get their short forms, the other bytes below 32 a \x with two upper-case digits.
// As a backslash is not doubled, a line feed and a typed backslash with n come out alike: the
// result is for reading, not for turning back.
TEST(StringHelpers, EscapeNameShowsExactlyTheBytesBelow32) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain <name> & \\n", "plain <name> & \\n"},  // a backslash stays as it is
        {"a\nb", "a\\nb"},
        {"\r\t", "\\r\\t"},
        {std::string("\0\x01\x1F", 3), "\\x00\\x01\\x1F"},
        {"\x7F\x80\xFF ", "\x7F\x80\xFF "},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(micro::escape_name(in), out) << '"' << in << '"';
}

TEST(Log, LinesCarryTheTimeStampAndProcessIdentifier) {
    ScratchDir dir;
    // Text that is there before the run must survive: the log is appended to.
    write_file(dir / "q.log", "earlier line\n");
    fresh_run(dir / "q.log");
    micro::wrlog("one %d\n", 1);
    // wrlog adds no line end of its own, so the stamp of the next call follows directly on the
    // same line, as the expression below expects.
    micro::wrlog("no line end");
    micro::wrlog("two\n");
    std::string text = read_file(dir / "q.log");
    std::string pid = std::to_string(::getpid());
    std::regex re("earlier line\n"
                  "(\\d\\d)/(\\d\\d)/(\\d{4}) \\d\\d:\\d\\d:\\d\\d \\[" + pid + "\\] one 1\n"
                  "\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d \\[" + pid + "\\] no line end"
                  "\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d \\[" + pid + "\\] two\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, re)) << text;
    // The day comes first. If the two were swapped, the month check would notice it only from the
    // 13th of a month on.
    int day = std::stoi(m[1]), month = std::stoi(m[2]);
    EXPECT_TRUE(day >= 1 && day <= 31 && month >= 1 && month <= 12);
}

TEST(Log, AVeryLongLineIsWrittenWhole) {
    ScratchDir dir;
    fresh_run(dir / "q.log");
    std::string name(10000, 'n');
    micro::wrlog("<Tag>%s\n", name.c_str());
    EXPECT_EQ(log_messages(dir / "q.log"), std::vector<std::string>{"<Tag>" + name});
}

// A line is formatted in a buffer of 4096 bytes with its terminating zero,
// so a line of 4095 bytes fits it, and one of 4096 or more is formatted
// again in one of its own size: each comes whole, and so does each line
// composed piece by piece.
TEST(Log, LinesAtTheLineBufferAndOneOverAreWrittenWhole) {
    ScratchDir dir;
    fresh_run(dir / "q.log");
    micro::wrlog("x\n");
    // Less the two bytes of "x\n". The length is measured because the process identifier has no
    // fixed number of digits.
    const std::size_t prefix = read_file(dir / "q.log").size() - 2;  // "dd/mm/yyyy hh:mm:ss [pid] "
    std::vector<std::string> expected{"x"};
    std::size_t bytes = prefix + 2;
    // Each total counts the prefix and the line feed, so the body is shorter by both. Every size
    // is written twice, once through the format and once piece by piece, hence 2 * total bytes.
    for (std::size_t total : {4094u, 4095u, 4096u, 4097u}) {
        const std::string body(total - prefix - 1, 'n');
        micro::wrlog("%s\n", body.c_str());
        micro::LogLine().text(body).text("\n").write();
        expected.insert(expected.end(), {body, body});
        bytes += 2 * total;
    }
    EXPECT_EQ(log_messages(dir / "q.log"), expected);
    // The messages come without their prefixes and line ends; the size of the file accounts for
    // those too.
    EXPECT_EQ(read_file(dir / "q.log").size(), bytes);
}

// Batch mode: a batch is written when the next line would take it past
// 64 KiB, and only then. Lines of exactly 64 KiB in all stay in the buffer;
// with one byte more, the lines before the last go first. (The flusher
// writes a batch 0.1 s after its first line: a round that took more than
// half of that, on a loaded machine, is done again.)
TEST(Log, ABatchIsWrittenWhenTheNextLineWouldTakeItPast64KiB) {
    ScratchDir dir;
    fresh_run(dir / "q.log");
    micro::wrlog("x\n");
    const std::size_t prefix = read_file(dir / "q.log").size() - 2;
    // Set only after the prefix was measured, since that needs the line in the file at once.
    micro::set_log_flush(micro::LogFlush::batch);
    const std::string line = std::string(4096 - prefix - 1, 'n');  // 4096 bytes with the prefix and line end
    for (bool over : {false, true}) {
        SCOPED_TRACE(over ? "one byte over" : "exactly 64 KiB");
        for (int round = 0;; ++round) {
            // Empties the buffer, so that the round starts a batch of its own and its count begins
            // at 0.
            micro::flush_log();
            const std::size_t before = read_file(dir / "q.log").size();
            const auto start = std::chrono::steady_clock::now();
            // 15 lines of 4096 bytes are 61440. The sixteenth makes 65536, exactly 64 KiB, and
            // nothing is written; with one byte more it would be 65537, so the 15 lines go to the
            // file first.
            for (int i = 0; i < 15; ++i) micro::wrlog("%s\n", line.c_str());
            micro::wrlog("%s%s\n", line.c_str(), over ? "n" : "");
            const std::size_t written = read_file(dir / "q.log").size() - before;
            // The clock is read after the file, so a round that passes cannot hide a late read. Up
            // to five slow rounds are repeated; the sixth is judged whatever it took.
            if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(50) && round < 5) continue;
            EXPECT_EQ(written, over ? 15u * 4096 : 0u);
            break;
        }
    }
    micro::flush_log();
    // The number of lines depends on how many rounds were repeated, so only their content is
    // checked.
    for (const std::string& m : log_messages(dir / "q.log")) EXPECT_TRUE(m == "x" || m == line || m == line + "n");
    micro::reset_log();
}

// The direct formatter gives the bytes that the printf-style format gives.
TEST(Log, ComposedLinesMatchTheirFormat) {
    ScratchDir dir;
    fresh_run(dir / "q.log");
    // Chosen for the edges: 0 is padded to eight digits, 0x100000000 + 0xAB needs nine and must
    // not be cut, -1 is sixteen F in hex, and INT64_MIN has no positive counterpart in its type.
    const std::int64_t numbers[] = {0, 9, 255, 0x7FFFFFFF, 0x100000000 + 0xAB, -1, INT64_MIN, INT64_MAX};
    std::vector<std::string> expected;
    for (std::int64_t v : numbers) {
        micro::LogLine().text("x=").hex(static_cast<std::uint64_t>(v)).text(" d=").dec(v).text("\n").write();
        char text[100];
        std::snprintf(text, sizeof text, "x=%08" PRIX64 " d=%" PRId64, static_cast<std::uint64_t>(v), v);
        expected.push_back(text);
    }
    // name escapes what it is given, so a line feed in a name cannot break the log line in two.
    micro::LogLine().name("a\nb").text("\n").write();
    expected.push_back("a\\nb");
    EXPECT_EQ(log_messages(dir / "q.log"), expected);
}

// Batch mode: lines reach the file whole and in order, without a call from
// the writer (the flusher thread writes them), and all of them at the end.
TEST(Log, BatchModeWritesWholeLinesInOrder) {
    ScratchDir dir;
    fresh_run(dir / "q.log");
    micro::set_log_flush(micro::LogFlush::batch);
    micro::wrlog("first\n");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls rather than sleeping a fixed time; if nothing arrives in 5 s the loop ends and the
    // comparison after it fails.
    while (read_file(dir / "q.log").empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(log_messages(dir / "q.log"), std::vector<std::string>{"first"});

    // Lines of every size: many to a write, a 64 KiB buffer filled over and
    // over, and lines longer than the buffer, which go on their own.
    std::vector<std::string> expected{"first"};
    // Every thousandth line has a body of 70999 to 74999 bytes, more than the 65536 of the buffer;
    // the others have 0 to 299.
    for (int i = 0; i < 5000; ++i) {
        std::string body = i % 1000 == 999 ? std::string(70000 + i, 'L') : std::string(static_cast<std::size_t>(i % 300), 'a' + i % 26);
        micro::wrlog("%d %s\n", i, body.c_str());
        expected.push_back(std::to_string(i) + " " + body);
    }
    micro::flush_log();
    // Compared inside EXPECT_TRUE, so a failure does not print thousands of long lines.
    EXPECT_TRUE(log_messages(dir / "q.log") == expected);
    micro::reset_log();
}

TEST(Log, HeldLinesFollowTheLinesWrittenBeforeTheRelease) {
    ScratchDir dir;
    fresh_run(dir / "q.log");
    micro::hold_log(true);
    micro::wrlog("held 1\n");
    micro::wrlog("held 2\n");
    // Ends the holding for new lines only: "first" goes straight to the file, while the two held
    // lines wait for release_held_log.
    micro::hold_log(false);
    micro::wrlog("first\n");
    micro::release_held_log();
    micro::wrlog("last\n");
    EXPECT_EQ(log_messages(dir / "q.log"), (std::vector<std::string>{"first", "held 1", "held 2", "last"}));
}

TEST(Log, FallsBackToTheStandardErrorStream) {
    ScratchDir dir;
    // Starts before the log is given its path, so the complaint about opening it is caught
    // whenever it is made.
    testing::internal::CaptureStderr();
    fresh_run(dir / "no-such-dir/q.log");
    micro::wrlog("hello\n");
    std::string err = testing::internal::GetCapturedStderr();
    // The path becomes part of a regular expression, so its special characters get a backslash:
    // "q.log" becomes "q\.log".
    const std::string name = std::regex_replace(dir / "no-such-dir/q.log", std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)");
    std::regex re("Unable to open " + name +
                  "\n\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d \\[\\d+\\] hello\n");
    EXPECT_TRUE(std::regex_match(err, re)) << err;
    micro::reset_log();
}

}  // namespace
