// End to end: what a run says about what it leaves unused. Every argument
// that is ignored and every mistake of the INI is named, one line each, on
// standard error and, after the start line, in the log; the run itself does
// what it always did. A clean command line and INI leave standard error empty.
#include <gtest/gtest.h>

#include "helpers.h"
#include "frame/ini_check.h"

using namespace testing_support;

namespace {

// Fixture of the tests that run the program. It adds one thing: a look at the notices that stand
// between the log's start line and what follows them.
class NoticeTest : public ProgramTest {
protected:
    // The lines the log holds right after the start line, as many as expected.
    std::vector<std::string> after_start(std::size_t n) {
        // The log must hold the start line, the n notices and at least one more line, hence n + 2.
        // EXPECT_GE records a failure but does not stop, so the early return is what keeps the
        // iterators below within the vector. It hands back the whole short log, which the caller's
        // comparison then prints.
        std::vector<std::string> lines = log();
        EXPECT_GE(lines.size(), n + 2);
        if (lines.size() < n + 2) return lines;
        EXPECT_TRUE(lines.front().starts_with("quelmix: start "));
        // The end is exclusive: for n = 2 this copies the lines at index 1 and 2. For n = 0 it
        // gives an empty vector, so a run without notices can go through the same check.
        return {lines.begin() + 1, lines.begin() + 1 + static_cast<std::ptrdiff_t>(n)};
    }
};

// Each line gets its newline, the last one too, so the result can be compared with the whole of
// standard error. An empty list gives an empty string, which then demands that nothing at all was
// printed.
std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

// The same record in both forms: the byte E0 is 14 * 16 + 0 = 224, hence the reference &#224;
// below. A hex escape takes in every hex digit that follows it; here the < ends it.
const std::string plain = "<TEXT><Tag>t</Tag><en>\xE0</en>";
const std::string encoded = "<TEXT><Tag>t</Tag><en>&#224;</en>";
// Tail of the notice about arguments after the file name. Those arguments share one line, while
// each one ignored before the file name has a line of its own.
const std::string after = " (one file per run; options go before the file name)";

TEST_F(NoticeTest, EveryIgnoredArgumentIsNamed) {
    ini("tar_lang=<en>,</en>\n");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // f2.xml gets the same content, so a run that wrongly converted it too would show.
        std::string input;     // in f.xml
        std::string expected;  // f.xml after the run
        std::vector<std::string> lines;
    };
    // Input and expected result are chosen so that obeying an ignored argument would show. Had
    // --decode or the late -c worked, the plain file would have stayed plain; auto mode encodes it
    // instead. In the last case both options are accepted without a notice and the file ends up
    // encoded, as the later -b asks.
    const Case cases[] = {
        {"a misspelled option: auto mode decodes", {"-B", "f.xml"}, encoded, plain,
         {"quelmix: ignored: -B (not an option)"}},
        {"a long option that does not exist", {"--decode", "f.xml"}, plain, encoded,
         {"quelmix: ignored: --decode (not an option)"}},
        {"an option after the file name", {"f.xml", "-c"}, plain, encoded,
         {"quelmix: ignored after the file name: -c" + after}},
        {"more files than one", {"-b", "f.xml", "f2.xml", "f3.xml"}, plain, encoded,
         {"quelmix: ignored after the file name: f2.xml f3.xml" + after}},
        {"odd arguments, shown so that each can be told", {"-", "-x\n", "-b", "f.xml", "", "a b", "it's"}, plain,
         encoded,
         {"quelmix: ignored: - (not an option)", "quelmix: ignored: -x\\n (not an option)",
          "quelmix: ignored after the file name: '' 'a b' 'it'\\''s'" + after}},
        {"nothing ignored", {"-c", "-b", "f.xml"}, plain, encoded, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "f.xml", c.input);
        write_file(dir / "f2.xml", c.input);
        // Each case needs a fresh log, because after_start expects this run's start line to be the
        // first one.
        fs::remove(dir / "quelmix.log");
        Result r = quelmix(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, joined(c.lines));
        EXPECT_EQ(file("f.xml"), c.expected);
        EXPECT_EQ(file("f2.xml"), c.input);  // one file per run
        EXPECT_EQ(after_start(c.lines.size()), c.lines);
    }
}

TEST_F(NoticeTest, EveryMistakeOfTheIniIsNamed) {
    // The same byte in three languages: whichever of them comes out as &#224; shows which pairs of
    // tar_lang were really in use.
    const std::string two = "<TEXT><Tag>t</Tag><en>\xE0</en><de>\xE0</de><fr>\xE0</fr>";
    struct Case {
        const char* what;
        std::string ini;
        std::vector<std::string> mistakes;  // after "quelmix: INI: "
        std::string expected;               // the input after a run without options
    };
    // Markers are taken two by two. In <en>,</en>,,</de>,<fr>,</fr> the second pair is an empty
    // marker and </de>, which ends the list, so <fr>,</fr> gets a notice of its own. A single
    // empty marker at the very end, as in the last case, is no mistake. Where dest_code is 3x the
    // file stays as it was: decoding finds no reference in it. Where a key is given twice only the
    // first value is checked, so the lone <de> of the second tar_lang is not reported.
    const Case cases[] = {
        {"a misspelled key",
         "tar_lang=<en>,</en>\nlog_line=summary\n",
         {"unknown key log_line, ignored (did you mean log_lines?)"},
         "<TEXT><Tag>t</Tag><en>&#224;</en><de>\xE0</de><fr>\xE0</fr>"},
        {"a misspelled dest_code: auto mode encodes", "tar_lang=<en>,</en>\ndest_cod=2\n",
         {"unknown key dest_cod, ignored (did you mean dest_code?)"},
         "<TEXT><Tag>t</Tag><en>&#224;</en><de>\xE0</de><fr>\xE0</fr>"},
        {"keys in the wrong case, and a key far from any", "Tar_Lang=<de>,</de>\ntar_lang=<en>,</en>\nzone=3\n",
         {"unknown key Tar_Lang, ignored (did you mean tar_lang?)", "unknown key zone, ignored"},
         "<TEXT><Tag>t</Tag><en>&#224;</en><de>\xE0</de><fr>\xE0</fr>"},
        {"a dest_code that is a word", "tar_lang=<en>,</en>\ndest_code=encode\n",
         {"dest_code=encode is not a number: it reads as 0, auto mode (0 auto, 1 like -b, 2 like -c)"},
         "<TEXT><Tag>t</Tag><en>&#224;</en><de>\xE0</de><fr>\xE0</fr>"},
        {"a dest_code that starts as a number", "tar_lang=<en>,</en>\ndest_code= 3x\n",
         {"dest_code=3x is not a number: it reads as 3, like -c (0 auto, 1 like -b, 2 like -c)"}, two},
        {"an odd number of markers", "tar_lang=<en>,</en>,<de>\n",
         {"tar_lang has an odd number of markers: <de> has no closing marker and is not used"},
         "<TEXT><Tag>t</Tag><en>&#224;</en><de>\xE0</de><fr>\xE0</fr>"},
        {"pairs after an empty one", "tar_lang=<en>,</en>,,,<de>,</de>,<fr>,</fr>\n",
         {"tar_lang: the markers after an empty one are never used: <de>,</de>,<fr>,</fr>"},
         "<TEXT><Tag>t</Tag><en>&#224;</en><de>\xE0</de><fr>\xE0</fr>"},
        {"an empty marker of a later pair", "tar_lang=<en>,</en>,,</de>,<fr>,</fr>\n",
         {"tar_lang: </de> has an empty opening marker and is not used",
          "tar_lang: the markers after an empty one are never used: <fr>,</fr>"},
         "<TEXT><Tag>t</Tag><en>&#224;</en><de>\xE0</de><fr>\xE0</fr>"},
        {"a trailing comma", "tar_lang=<en>,</en>,<de>,\n",
         {"tar_lang: <de> has an empty closing marker and is not used"},
         "<TEXT><Tag>t</Tag><en>&#224;</en><de>\xE0</de><fr>\xE0</fr>"},
        {"only the part in use, and the first of a key, are read",
         "[old]\nold_key=1\n[quelmix]\ntar_lang=<de>,</de>\ntar_lang=<en>,</en>,<de>\ntypo=1\nlog_flush=fast\n",
         {"unknown key typo in [quelmix], ignored", "log_flush=fast is neither line nor batch: line is used"},
         "<TEXT><Tag>t</Tag><en>\xE0</en><de>&#224;</de><fr>\xE0</fr>"},
        {"a byte-order mark, as Notepad saves", "\xEF\xBB\xBFtar_lang=<en>,</en>\n",
         {"begins with a UTF-8 byte-order mark, which is read as if it were not there"},
         "<TEXT><Tag>t</Tag><en>&#224;</en><de>\xE0</de><fr>\xE0</fr>"},
        {"a marker in quotes", "tar_lang=<de>,</de>,\"<en>\",</en>\n",
         {"tar_lang: the marker \"<en>\" is in quotes, which are part of it: write <en> without them"},
         "<TEXT><Tag>t</Tag><en>\xE0</en><de>&#224;</de><fr>\xE0</fr>"},
        {"a fifth pair", "tar_lang=<en>,</en>,<a>,</a>,<b>,</b>,<c>,</c>,<fr>,</fr>\n",
         {"tar_lang has more than four pairs: <fr>,</fr> is not used (quelmix converts at most four languages)"},
         "<TEXT><Tag>t</Tag><en>&#224;</en><de>\xE0</de><fr>\xE0</fr>"},
        {"the words of the newer keys", "tar_lang=<en>,</en>\ncommand_line=yes\nascii_references=off\n",
         {"command_line=yes is neither as-specified nor strict: as-specified is used",
          "ascii_references=off is neither decode nor keep: decode is used"},
         "<TEXT><Tag>t</Tag><en>&#224;</en><de>\xE0</de><fr>\xE0</fr>"},
        {"an INI without mistakes",
         "# all the keys\n[quelmix]\ntar_lang=<en>,</en>,<de>,</de>,\ndest_code=+1\nlog_lines=all\nlog_flush=line\n"
         "log_file=quelmix.log\n",
         {}, "<TEXT><Tag>t</Tag><en>&#224;</en><de>&#224;</de><fr>\xE0</fr>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ini(c.ini);
        write_file(dir / "in.xml", two);
        fs::remove(dir / "quelmix.log");
        // No option is given, so the INI alone decides the direction.
        Result r = quelmix({"in.xml"});
        std::vector<std::string> lines;
        // Each notice names the INI by its path in the test directory, so the prefix can only be
        // built here and not in the table.
        for (const std::string& m : c.mistakes) lines.push_back("quelmix: " + (dir / "quelmix.ini") + ": " + m);
        EXPECT_EQ(r.status, 0);
        // Other notices may share standard error: in the case of the fifth pair <a>, <b> and <c>
        // occur nowhere in the input, and the next test shows that such markers are reported. They
        // are filtered out here. The log needs no filter, since after_start looks only at the
        // lines next to the start line.
        EXPECT_EQ(without_run_notices(r.err), joined(lines));
        EXPECT_EQ(file("in.xml"), c.expected);
        EXPECT_EQ(after_start(lines.size()), lines);
    }
}

// After a conversion: each opening marker that no record holds (a misspelt
// language most often), and the references that decoding made into markup,
// which ascii_references=keep leaves as they are.
TEST_F(NoticeTest, WhatAConversionFoundIsNamed) {
    const std::string head = "quelmix: ";
    struct Case {
        const char* what;
        std::string ini, input;
        std::vector<std::string> args;
        std::string expected;  // in.xml after the run
        std::vector<std::string> lines;
    };
    // In the decoding case &#038;, &#060; and &#062; become &, < and >, which makes the 3 of the
    // notice; &#065; becomes a plain A and is not counted. With keep all four stay, while &#224;
    // is still decoded. Markers are matched by case, so </En> does not close <en>: the record
    // stays unconverted and the closing marker is the one named. A file with none of the markers
    // gives no notice.
    const Case cases[] = {
        {"a misspelt language", "tar_lang=<en>,</en>,<Rusian>,</Russian>\n",
         "<TEXT><Tag>t</Tag><en>\xE0</en><Russian>\xE0</Russian>", {"-b"},
         "<TEXT><Tag>t</Tag><en>&#224;</en><Russian>\xE0</Russian>",
         {"<Rusian> is in no record of in.xml; check tar_lang"}},
        {"a closing marker never found after its opening one", "tar_lang=<en>,</En>\n",
         "<TEXT><Tag>t</Tag><en>\xE0</en>", {"-b"}, "<TEXT><Tag>t</Tag><en>\xE0</en>",
         {"</En> is in no record of in.xml; check tar_lang"}},
        {"no record at all: nothing to say", "tar_lang=<en>,</en>,<fr>,</fr>\n", "<R/>", {"-b"}, "<R/>", {}},
        {"references decoded into markup", "tar_lang=<en>,</en>\n",
         "<TEXT><Tag>t</Tag><en>&#038; &#060;/en&#062; &#065;&#224;</en>", {"-c"},
         "<TEXT><Tag>t</Tag><en>& </en> A\xE0</en>",
         {"in.xml: 3 references decoded into <, > or &; the file may no longer be well-formed XML (see "
          "ascii_references)"}},
        {"ascii_references=keep", "tar_lang=<en>,</en>\nascii_references=keep\n",
         "<TEXT><Tag>t</Tag><en>&#038; &#060;/en&#062; &#065;&#224;</en>", {"-c"},
         "<TEXT><Tag>t</Tag><en>&#038; &#060;/en&#062; &#065;\xE0</en>", {}},
        {"ascii_references=keep in auto mode, and -b", "tar_lang=<en>,</en>\nascii_references=keep\n",
         "<TEXT><Tag>t</Tag><en>&#038;#065; \xE0</en>", {"-b"},
         "<TEXT><Tag>t</Tag><en>&#038;#065; &#224;</en>", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ini(c.ini);
        write_file(dir / "in.xml", c.input);
        fs::remove(dir / "quelmix.log");
        std::vector<std::string> args = c.args;
        // The file name goes last, because options after it would be ignored.
        args.push_back("in.xml");
        Result r = quelmix(args);
        std::vector<std::string> lines;
        for (const std::string& m : c.lines) lines.push_back(head + m);
        EXPECT_EQ(r.status, 0);
        // Unfiltered, unlike the INI test: these notices must be all that standard error holds.
        EXPECT_EQ(r.err, joined(lines));
        EXPECT_EQ(file("in.xml"), c.expected);
        const std::vector<std::string> logged = log();
        // ASSERT rather than EXPECT: with a shorter log the iterators below would start before its
        // beginning. A failure here ends the test, so the remaining cases do not run.
        ASSERT_GE(logged.size(), lines.size() + 1);
        // These notices are known only after the conversion, so they stand at the end of the log,
        // just before its last line. With one notice in a log of four lines, the line at index 2
        // is compared.
        EXPECT_EQ(std::vector<std::string>(logged.end() - 1 - static_cast<std::ptrdiff_t>(lines.size()), logged.end() - 1),
                  lines);
    }
}

TEST(NearestKey, OnlyCloseKeysAreSuggested) {
    // An empty second string means that no key is suggested. Two edits are still close enough, and
    // upper case does not count as a difference: TAR_LANG differs from tar_lang in seven letters
    // and is still matched. The empty key must get no suggestion either.
    const std::pair<const char*, const char*> cases[] = {
        {"log_line", "log_lines"}, {"dest_cod", "dest_code"}, {"tar_langs", "tar_lang"},
        {"tra_lang", "tar_lang"},  // a swap is one edit
        {"TAR_LANG", "tar_lang"},  {"logfile", "log_file"},    {"log_flash", "log_flush"},
        {"dst_cde", "dest_code"},  // two edits
        {"dcode", ""},             // three
        {"x", ""},                 {"", ""},
    };
    // The key is added to the message because this loop has no SCOPED_TRACE to tell which pair
    // failed.
    for (const auto& [key, near] : cases) EXPECT_EQ(quelmix::nearest_key(key), near) << key;
}

}  // namespace
