// Converting one element's content: the worked examples, the fast byte loops
// against a literal byte-by-byte state machine, and the buffer growth rule.
#include <gtest/gtest.h>

#include <random>

#include "bytes/content.h"
#include "bytes/entity.h"
#include "helpers.h"
#include "support/micro.h"

using namespace testing_support;
using quelmix::run;

namespace {

std::span<const std::byte> bytes_of(const std::string& s) {
    // The span only points into s, so s must outlive its use; a temporary such as c.in's copy
    // would serve just until the end of the full expression.
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

std::string encode(const std::string& s) {
    // Six bytes for each input byte is the worst case, since one byte of 128 or more becomes a
    // reference such as "&#224;". The call returns the length really written, and the string is
    // cut to it.
    std::string out(s.size() * 6, '\0');
    out.resize(quelmix::encode_bytes(bytes_of(s), reinterpret_cast<std::byte*>(out.data())));
    return out;
}

std::string decode(const std::string& s) {
    // Decoding never lengthens: a reference turns six bytes into one and other bytes are copied,
    // so the input's size is room enough.
    std::string out(s.size(), '\0');
    out.resize(quelmix::decode_bytes(bytes_of(s), reinterpret_cast<std::byte*>(out.data())));
    return out;
}

bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The decoder as a byte-by-byte machine over states 0..5, written straight
// from its transition table; the pending text is rebuilt from v.
std::string decode_by_table(const std::string& in) {
    std::string out;
    // state counts the bytes of "&#ddd" matched so far, and v is the value of the digits among
    // them.
    int state = 0, v = 0;
    // The padded widths bring back leading zeros that v has lost: after "&#06" the state is 4 and
    // v is 6, and "%02d" gives "06" again.
    auto pending = [&] {
        char b[8];
        switch (state) {
            case 1: return std::string("&");
            case 2: return std::string("&#");
            case 3: std::snprintf(b, sizeof b, "&#%1d", v); return std::string(b);
            case 4: std::snprintf(b, sizeof b, "&#%02d", v); return std::string(b);
            case 5: std::snprintf(b, sizeof b, "&#%03d", v); return std::string(b);
            default: return std::string();
        }
    };
    for (unsigned char c : in) {
        // An '&' starts a new match from any state, so it is tested first: in "a&&#065;" the first
        // '&' is put out as text and the second begins the reference, giving "a&A".
        if (c == '&') {
            out += pending();
            state = 1;
        } else if (state == 1 && c == '#') {
            state = 2;
        } else if (state >= 2 && state <= 4 && digit(c)) {
            // The first digit overwrites v, which may still hold the previous reference's value;
            // "224" then runs 2, 22, 224.
            v = state == 2 ? c - '0' : 10 * v + (c - '0');
            ++state;
        } else if (state == 5 && c == ';') {
            // Values above 255 wrap: 300 gives 44, which is ','.
            out += static_cast<char>(v % 256);
            state = 0;
        } else {
            out += pending();
            out += static_cast<char>(c);
            state = 0;
        }
    }
    // Input that ends inside a reference keeps its unfinished text, as in "x&#12".
    return out + pending();
}

// The detection scanner, the same way.
int detect_by_table(const std::string& in) {
    int state = 0;
    for (unsigned char c : in) {
        // A high byte counts only in state 0. In "&\xE0" it merely breaks off the match and the
        // result is 0, while in "&x\xE0" the 'x' has already brought the state back to 0, so the
        // result is 1.
        if (state == 0 && c >= 128) return 1;
        // Exactly three digits lead here: a fourth, as in "&#1234;", resets the state to 0.
        if (state == 5 && c == ';') return 2;
        if (c == '&') state = 1;
        else if (state == 1 && c == '#') state = 2;
        else if (state >= 2 && state <= 4 && digit(c)) ++state;
        else state = 0;
    }
    return 0;
}

TEST(Entity, WorkedExamples) {
    struct Case {
        char direction;  // 'd' decode, 'e' encode, 't' detect
        std::string in;
        std::string out;  // for 't': the decided code as a digit
    };
    // A literal is split after \xE0 where a 'b' follows, because the escape would take that letter
    // as another hex digit. Strings holding a NUL are built with an explicit length, or they would
    // end at it.
    const Case cases[] = {
        {'d', "&#224;", "\xE0"},
        {'d', "&#065;", "A"},
        {'d', "&#22x", "&#22x"},
        {'d', "&#65;", "&#65;"},
        {'d', "&#1234;", "&#1234;"},
        {'d', "a&&#065;", "a&A"},
        {'d', "a&&#65;", "a&&#65;"},
        {'d', "&#12&#225;", "&#12\xE1"},
        {'d', "x&#12", "x&#12"},
        {'d', "&#300;", ","},
        {'d', "&#999;", "\xE7"},
        {'d', "&#256;", std::string(1, '\0')},
        {'d', "&#000;", std::string(1, '\0')},
        {'d', "&#038;#065;", "&#065;"},
        {'d', "&amp;", "&amp;"},
        {'d', "&&", "&&"},
        {'d', "&", "&"},
        {'d', "&##", "&##"},
        {'d', "&#;", "&#;"},
        {'d', std::string("&#12\0", 5), std::string("&#12\0", 5)},
        {'d', "\xE0&#224;", "\xE0\xE0"},
        {'e', "a\xE0" "b\x80\xFF\x7F", "a&#224;b&#128;&#255;\x7F"},
        {'e', "&#224;", "&#224;"},
        {'e', "", ""},
        {'t', "\xE0&#224;", "1"},
        {'t', "&#224;\xE0", "2"},
        {'t', "&&#123;", "2"},
        {'t', "&\xE0", "0"},
        {'t', "&#\xE0", "0"},
        {'t', "&#12\xE0", "0"},
        {'t', "&#22;", "0"},
        {'t', "&#1234;", "0"},
        {'t', "", "0"},
        {'t', "&x\xE0", "1"},
    };
    for (const Case& c : cases) {
        switch (c.direction) {
            case 'd': EXPECT_EQ(decode(c.in), c.out) << c.in; break;
            case 'e': EXPECT_EQ(encode(c.in), c.out) << c.in; break;
            default:
                EXPECT_EQ(quelmix::detect_direction(bytes_of(c.in)), c.out[0] - '0') << c.in;
        }
    }
}

TEST(Entity, FastLoopsAgreeWithTheStateMachines) {
    // Random contents over the bytes that matter, of lengths that cross the
    // word-at-a-time loops' edges.
    const char alphabet[] = {'&', '#', '0', '1', '9', ';', 'a', '\0', '\xE0', '\x80', '\x7F'};
    // The fixed seed repeats the same contents on each run, so the trial number in a failure is
    // enough to find its input again.
    std::mt19937 rng(12345);
    for (int trial = 0; trial < 20000; ++trial) {
        std::string s(rng() % 40, ' ');
        for (char& c : s) c = alphabet[rng() % sizeof alphabet];
        ASSERT_EQ(decode(s), decode_by_table(s)) << trial;
        ASSERT_EQ(quelmix::detect_direction(bytes_of(s)), detect_by_table(s)) << trial;
        ASSERT_EQ(quelmix::decoded_length(bytes_of(s)), static_cast<std::int64_t>(decode(s).size()));
        std::string e = encode(s);
        ASSERT_EQ(quelmix::encoded_length(bytes_of(s)), static_cast<std::int64_t>(e.size()));
        // Content without a complete reference decodes back from its encoding.
        if (decode(s) == s) {
            // The condition is needed because encoding leaves '&' alone: "&#065;" encodes to
            // itself and would decode to "A".
            ASSERT_EQ(decode(e), s) << trial;
        }
    }
}

class ConvertContentTest : public ::testing::Test {
protected:
    ScratchDir dir;
    // run is global, so each test starts it afresh with a log in its own directory.
    void SetUp() override { fresh_run(dir / "q.log"); }
    // Makes the input a file holding content and converts all of it.
    std::int64_t convert(const std::string& content, std::int32_t dest_code) {
        write_file(dir / "in.xml", content);
        open_input(dir / "in.xml");
        // This overwrites whatever an earlier conversion decided; a test that wants to keep the
        // decision passes run.dest_code back in.
        run.dest_code = dest_code;
        return quelmix::convert_content(0, static_cast<std::int64_t>(content.size()));
    }
};

TEST_F(ConvertContentTest, BuffersGrowAtTheStatedThresholds) {
    struct Case {
        std::size_t l1;
        std::int32_t dest_code;
        std::int64_t lbuf3, lbuf4;
    };
    // The sizes follow from l1: decoding needs l1 + 1 bytes in buf4, so 8191 just fits in 8192 and
    // 8192 does not; encoding needs 6 * l1 + 1, which is 8191 for 1365 and 8197 for 1366.
    const Case cases[] = {
        {8192, 2, 8192, 8193},  // decoding: buf4 replaced at l1 == lbuf4
        {8191, 2, 8192, 8192},
        {8193, 2, 8193, 8194},  // buf3 replaced from 8193 on
        {1365, 1, 8192, 8192},  // encoding: 6 x 1365 = 8190 still fits
        {1366, 1, 8192, 6 * 1366 + 1},
    };
    for (const Case& c : cases) {
        // Both buffers go back to 8192 for each case, since a buffer grown by one case would hide
        // the threshold of the next.
        run.buf3 = quelmix::Bytes(8192);
        run.buf4 = quelmix::Bytes(8192);
        ASSERT_EQ(convert(std::string(c.l1, 'a'), c.dest_code), static_cast<std::int64_t>(c.l1));
        EXPECT_EQ(run.lbuf3(), c.lbuf3) << c.l1;
        EXPECT_EQ(run.lbuf4(), c.lbuf4) << c.l1;
    }
    // A later, shorter element reuses the larger buffers.
    EXPECT_EQ(convert("\xE0", 1), 6);
    // This is the size left by the last case above, so the order of the cases matters here.
    EXPECT_EQ(run.lbuf4(), 6 * 1366 + 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(run.buf4.data()), 6), "&#224;");
}

TEST_F(ConvertContentTest, AutoModeDecidesOnceAndLogsEachScan) {
    EXPECT_EQ(convert("plain", 0), 5);  // decides nothing: written back unchanged
    EXPECT_EQ(run.dest_code, 0);
    EXPECT_EQ(convert("", 0), 0);
    // The reference comes before the high byte, so the scan decides 2; the result is two bytes,
    // both \xE0.
    EXPECT_EQ(convert("&#224;\xE0", 0), 2);  // decides 2 and decodes
    EXPECT_EQ(run.dest_code, 2);
    // A new scan would have decided 1 for this byte and encoded it to six bytes; a length of 1
    // shows that the decision was kept.
    EXPECT_EQ(convert("\xE0", run.dest_code), 1);  // no further scan
    // Three scans leave two lines each, the empty content's included, and the fourth conversion
    // adds none.
    EXPECT_EQ(log_messages(dir / "q.log"),
              (std::vector<std::string>{"Try to define dest_code...", "dest code has ben set to 0",
                                        "Try to define dest_code...", "dest code has ben set to 0",
                                        "Try to define dest_code...", "dest code has ben set to 2"}));
}

TEST_F(ConvertContentTest, AnElementThatCannotBeReadIsSkipped) {
    write_file(dir / "in.xml", "short");
    open_input(dir / "in.xml");
    // With a direction already set there is no scan, so the skip message is the only line in the
    // log.
    run.dest_code = 1;
    // From offset 2 the five-byte file has three bytes left of the 100 asked for.
    EXPECT_EQ(quelmix::convert_content(2, 100), -1);
    EXPECT_NE(run.io_error, 0);
    EXPECT_EQ(log_messages(dir / "q.log"),
              std::vector<std::string>{"Element at pp1=00000002 (l1=100) skipped: read 3 bytes"});
}

}  // namespace
