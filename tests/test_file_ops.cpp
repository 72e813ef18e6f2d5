// The operations on the open input: the windowed search, the tail shift and
// the tag directory, each on small files in a scratch directory.
#include <gtest/gtest.h>

#include "direct/direct.h"
#include "fast/source.h"
#include "helpers.h"
#include "support/micro.h"

using namespace testing_support;
using quelmix::Offset;
using quelmix::run;

namespace {

// Checks file code by running it on real files and comparing the outcome with values worked out in
// memory. The fixture's tests share the global run: SetUp begins it, input() writes a file and
// opens it, and the code under test then works on run.f2, while bytes() and log() read the results
// back from disk by path. The later tests need no run: they use platform files directly for tags,
// queued writes, and a copy that is read while it is still being made.
class FileOpsTest : public ::testing::Test {
protected:
    ScratchDir dir;
    void SetUp() override { fresh_run(dir / "q.log"); }
    // The file has to be on disk before open_input. Calling this again within a test replaces the
    // file's contents and opens it anew, so run.f2 must be taken afresh after each call.
    void input(const std::string& bytes) {
        write_file(dir / "in.xml", bytes);
        open_input(dir / "in.xml");
    }
    std::string bytes() { return read_file(dir / "in.xml"); }
    std::vector<std::string> log() { return log_messages(dir / "q.log"); }
};

// A file of n filler bytes with text placed at the given offset.
std::string placed(std::size_t n, std::size_t at, const std::string& text) {
    std::string s(n, 'x');
    // Needs at <= n, or replace throws. Text that runs past the end makes the string longer, and
    // the resize cuts it back: n = 100, at = 97 and a 6-byte text give 103 bytes, then 100.
    s.replace(at, text.size(), text);
    s.resize(n);
    return s;
}

// The result is the offset just past the match, not its start: "<TEXT>" at 2 gives 2 + 6 = 8. No
// match gives -1.
TEST_F(FileOpsTest, RunUptoFindsTheFirstMatchAtOrAfterTheOffset) {
    struct Case {
        const char* what;
        std::string file;
        Offset from;
        std::string pattern;
        Offset expected;
    };
    // The window is 8192 bytes. A 6-byte marker at 8186 ends exactly with the first window, and
    // one at 8187 has its last byte in the second. In the last case the file does contain the
    // pattern, yet the result is -1, because a pattern must fit in one window.
    const Case cases[] = {
        {"match at the start offset", "ab<TEXT>", 2, "<TEXT>", 8},
        {"last byte of the first window", placed(9000, 8186, "<TEXT>"), 0, "<TEXT>", 8192},
        {"crossing into the second window", placed(9000, 8187, "<TEXT>"), 0, "<TEXT>", 8193},
        {"ending at the last byte of the file", placed(100, 94, "<TEXT>"), 0, "<TEXT>", 100},
        {"cut off by the end of the file", placed(100, 94, "<TEXT>").substr(0, 99), 0, "<TEXT>", -1},
        {"start at the end", "<TEXT>", 6, "<TEXT>", -1},
        {"start past the end", "<TEXT>", 50, "<TEXT>", -1},
        {"case matters", "<tag>", 0, "<Tag>", -1},
        {"the earlier of two in different windows",
         placed(20000, 100, "<Tag>").replace(15000, 5, "<Tag>"), 0, "<Tag>", 105},
        {"a match before the offset is not found", "<Tag>xxxxx", 1, "<Tag>", -1},
        {"a pattern longer than the window", std::string(9000, 'a'), 0, std::string(8193, 'a'), -1},
    };
    for (const Case& c : cases) {
        input(c.file);
        EXPECT_EQ(quelmix::run_upto(run.f2, c.from, c.pattern), c.expected) << c.what;
    }
}

TEST_F(FileOpsTest, RunUptoTestsEveryStartPositionOnceAcrossWindows) {
    const std::string pattern = "</Tag>";
    // Starts on both sides of the first two window edges. The pattern has 6 bytes, so 8186 is the
    // last start that fits whole in a first window read from offset 0.
    for (std::size_t at : {8180u, 8185u, 8186u, 8187u, 8192u, 8199u, 16370u, 16374u, 16380u}) {
        std::string file = placed(20000, at, pattern);
        input(file);
        // Starting at 1 or next to the match moves the window edges relative to the pattern. The
        // last start, one past the match, must give -1, since the file holds the pattern only
        // once.
        for (Offset from : {Offset{0}, Offset{1}, Offset(at) - 1, Offset(at), Offset(at) + 1}) {
            std::size_t hit = file.find(pattern, static_cast<std::size_t>(from));
            Offset expected = hit == std::string::npos ? -1 : Offset(hit + pattern.size());
            EXPECT_EQ(quelmix::run_upto(run.f2, from, pattern), expected) << at << " from " << from;
        }
    }
}

TEST_F(FileOpsTest, RunUptoNeverMatchesStaleWindowBytes) {
    input(placed(9000, 0, "<TEXT>"));
    ASSERT_EQ(quelmix::run_upto(run.f2, 0, "<TEXT>"), 6);  // buf2 now holds "<TEXT>"
    // Only 10 bytes remain from 8990 to the end at 9000, and all are filler, so a hit could come
    // only from bytes of an earlier read.
    EXPECT_EQ(quelmix::run_upto(run.f2, 8990, "<TEXT>"), -1);
}

// The bytes from offset to the end move by shift, and the length changes by the same amount. With
// length 10, offset 4 and shift 3, bytes 4..9 land at 7..12 and the file has 13 bytes; with shift
// -2 they land at 2..7 and it has 8.
TEST_F(FileOpsTest, MoveTailShiftsInPlaceAndFixesTheLength) {
    struct Case {
        std::size_t length, offset;
        Offset shift;
    };
    const Case cases[] = {
        {10, 4, 3},          {10, 4, -2},          {10, 4, 0},
        {8195, 3, 5},        {8195, 3, -3},        // tail of 8192: one chunk
        {8196, 3, 7},        {8196, 3, -1},        // tail of 8193: two chunks
        {8194, 3, 9},        {8194, 3, -2},        // tail of 8191
        {16394, 10, 4},      {16394, 10, -10},     // tail of 16384, moved to offset 0
        {20000, 5000, 30000}, {20000, 19999, 100}, // growing by more than the tail
        {30000, 100, -99},
    };
    for (const Case& c : cases) {
        std::string file(c.length, '\0');
        // The pattern repeats only every 251 bytes, which does not divide 8192, so a chunk written
        // one chunk too early or too late shows up as a difference.
        for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7 % 251);
        input(file);
        quelmix::move_tail(run.f2, static_cast<Offset>(c.offset), c.shift);
        std::string after = bytes();
        auto shifted = static_cast<std::size_t>(static_cast<Offset>(c.offset) + c.shift);
        // A negative shift wraps when made unsigned, and the addition wraps back: 10 with -2 gives
        // 8. This stops the test on a wrong length, before substr(shifted) could throw on a file
        // that is too short.
        ASSERT_EQ(after.size(), c.length + static_cast<std::size_t>(c.shift)) << c.length << " " << c.shift;
        // Only bytes below both the old and the new start of the tail must be unchanged. When the
        // file grows, the gap between the two is not compared: offset 4 and shift 3 leave 4..6
        // open.
        std::size_t keep = std::min(c.offset, shifted);
        EXPECT_EQ(after.substr(0, keep), file.substr(0, keep));
        EXPECT_EQ(after.substr(shifted), file.substr(c.offset)) << c.length << " " << c.shift;
    }
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(run.io_error, 0);
}

// An entry's offset is where its name begins, just past <Tag>: 6 + 5 = 11 for the first record.
// The errors print that same offset in hexadecimal, 0000000B.
TEST_F(FileOpsTest, GetDirListsRecordsInFileOrder) {
    struct Case {
        const char* what;
        std::string file;
        std::vector<std::pair<std::string, Offset>> entries;
        std::vector<std::string> log;
    };
    // The longest name that is accepted: with the 6 bytes of </Tag> it makes 8191. One byte more
    // and </Tag> counts as not found.
    const std::string name8185(8185, 'n');
    const std::string name8186(8186, 'n');
    // Names compare with case. Of the four duplicates, the second 'd' warns once and the third
    // twice, hence three warnings, and all stay in the list. The NUL case passes its length, 38,
    // because a plain literal would end at the NUL.
    const Case cases[] = {
        {"empty file", "", {}, {}},
        {"no <TEXT>", "<Tag>a</Tag>", {}, {}},
        {"one letter", "<TEXT><Tag>a</Tag><TEXT><Tag>b</Tag>", {{"a", 11}, {"b", 29}}, {}},
        {"empty name", "<TEXT><Tag></Tag>", {{"", 11}}, {}},
        {"8185-byte name", "<TEXT><Tag>" + name8185 + "</Tag>", {{name8185, 11}}, {}},
        {"8186-byte name", "<TEXT><Tag>" + name8186 + "</Tag>", {}, {"Error: </Tag> not found at 0000000B"}},
        {"blanks are part of the name", "<TEXT><Tag> a</Tag><TEXT><Tag>a</Tag>", {{" a", 11}, {"a", 30}}, {}},
        {"duplicates warn once per earlier entry",
         "<TEXT><Tag>d</Tag><TEXT><Tag>D</Tag><TEXT><Tag>d</Tag><TEXT><Tag>d</Tag>",
         {{"d", 11}, {"D", 29}, {"d", 47}, {"d", 65}},
         {"Warning: Tag 'd' already exists", "Warning: Tag 'd' already exists",
          "Warning: Tag 'd' already exists"}},
        {"a NUL inside a name", std::string("<TEXT><Tag>a\0b</Tag><TEXT><Tag>c</Tag>", 38),
         {{"c", 31}}, {"Error: </Tag> not found at 0000000B"}},
        {"a missing </Tag> swallows the next record",
         "<TEXT><Tag>a<TEXT><Tag>b</Tag>", {{"a<TEXT><Tag>b", 11}}, {}},
        {"a missing </Tag> far from any other",
         "<TEXT><Tag>a" + std::string(9000, ' ') + "<TEXT><Tag>b</Tag>",
         {{"b", 9023}}, {"Error: </Tag> not found at 0000000B"}},
        {"merged <TEXT> markers", "<TEXT>x<TEXT>y<Tag>a</Tag>", {{"a", 19}}, {}},
        {"a <Tag> before the first <TEXT> is passed over", "<Tag>z</Tag><TEXT><Tag>a</Tag>", {{"a", 23}}, {}},
        {"<TEXT> inside a name begins no record", "<TEXT><Tag>x<TEXT>y</Tag><Tag>q</Tag>", {{"x<TEXT>y", 11}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp ran once for the whole test, so each case begins its own run and empties the log;
        // otherwise entries and messages of earlier cases would count as its own.
        fresh_run(dir / "q.log");
        write_file(dir / "q.log", "");
        input(c.file);
        quelmix::get_dir(run.f2, run.dir_f2);
        std::vector<std::pair<std::string, Offset>> got;
        const quelmix::TagRec* prev = nullptr;
        for (const quelmix::TagRec* t = run.dir_f2.first; t != nullptr; t = t->next) {
            EXPECT_EQ(t->prev, prev);
            got.emplace_back(t->name, t->offset);
            prev = t;
        }
        // After the walk prev is the final node, or null for an empty list, so this also checks
        // that last is null when nothing was found.
        EXPECT_EQ(run.dir_f2.last, prev);
        EXPECT_EQ(got, c.entries);
        EXPECT_EQ(log(), c.log);
    }
}

// A tag as long as a file system takes (the path of a deep folder fits in
// it): read back whole, whatever its length.
TEST(Tags, ALongTagIsReadBackWhole) {
    SmallDisk disk(4);
    if (!disk.mounted()) GTEST_SKIP() << machine_cannot(disk.why());
    write_file(disk / "f", "x");
    platform::File f = platform::open_rw(disk / "f");
    ASSERT_TRUE(f.valid());
    for (std::size_t size : {std::size_t{10}, std::size_t{4095}, std::size_t{4097}, std::size_t{6000}}) {
        SCOPED_TRACE(size);
        std::string value(size, 'v');
        // A NUL in the middle shows that the value is kept by length: read as a C string, the
        // 10-byte one would end after 5 bytes.
        value[size / 2] = '\0';
        ASSERT_TRUE(platform::write_tag(f, "quelmix-test", value));
        std::string back;
        // read_tag gives 1 for a tag that is there and 0, as below, for one that is not. Each
        // round writes under the same name, so it must also replace the shorter value before it.
        EXPECT_EQ(platform::read_tag(f, "quelmix-test", back), 1);
        EXPECT_TRUE(back == value);
    }
    ASSERT_TRUE(platform::remove_tag(f, "quelmix-test"));
    std::string none;
    EXPECT_EQ(platform::read_tag(f, "quelmix-test", none), 0);
}

}  // namespace

namespace {

// A view, not a copy: the string must outlive every use of the span.
std::span<const std::byte> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

}  // namespace

// Writes made behind land as written, in order (later ones over earlier
// ones), more of them than the queue holds at once; a write that fails on the
// writing thread fails the next call with its error, and every call after.
TEST(WriteBehind, WritesLandInOrderAndAFailureComesBackWithItsError) {
    ScratchDir dir;
    {
        platform::File f = platform::open_scratch_in(platform::open_directory(dir.path().string()));
        ASSERT_TRUE(f.valid());
        platform::WriteBehind behind;
        std::string model;
        for (int i = 0; i < 40; ++i) {
            // Lengths run from 1 to 5000 and offsets stay below 9000, so the pieces overlap and a
            // swapped order changes the result. The piece is gone at the end of the turn, when its
            // write may still be waiting.
            const std::string piece(static_cast<std::size_t>(1 + i * 997 % 5000), static_cast<char>('a' + i % 26));
            const auto at = static_cast<std::size_t>(i * 1499 % 9000);
            // Bytes that no write has reached read as zeros: the second piece starts at 1499,
            // which leaves 1..1498 empty at that point.
            if (model.size() < at + piece.size()) model.resize(at + piece.size(), '\0');
            model.replace(at, piece.size(), piece);
            ASSERT_TRUE(behind.write(f, static_cast<platform::Offset>(at), bytes_of(piece)));
        }
        // Queued writes may not be in the file until finish() returns, so reading back has to come
        // after it.
        ASSERT_TRUE(behind.finish());
        std::string back(model.size(), '\0');
        ASSERT_EQ(platform::read_at(f, 0, {reinterpret_cast<std::byte*>(back.data()), back.size()}),
                  static_cast<std::int64_t>(model.size()));
        EXPECT_TRUE(back == model);
    }
    write_file(dir / "read-only", "x");
    platform::File ro = platform::open_input(platform::open_directory(dir.path().string()), "read-only");
    ASSERT_TRUE(ro.valid());
    const std::string piece(100, 'y');
    ASSERT_FALSE(platform::write_at(ro, 0, bytes_of(piece)));
    // The direct write shows which error to expect. It is saved at once, before another call can
    // replace it.
    const int err = platform::last_error();
    platform::WriteBehind behind;
    bool failed = false;
    // The failure happens on the writing thread, so the call that queued the write may still
    // succeed. A later write reports it, or finish() does if none of the ten has.
    for (int i = 0; i < 10 && !failed; ++i) failed = !behind.write(ro, 0, bytes_of(piece));
    if (!failed) failed = !behind.finish();
    ASSERT_TRUE(failed);
    EXPECT_EQ(platform::last_error(), err) << platform::error_text(platform::last_error());
    EXPECT_FALSE(behind.write(ro, 0, bytes_of(piece)));
    EXPECT_FALSE(behind.finish());
}

namespace {

// A sparse file of len bytes: data (a pattern of its offsets) in each
// [from, to) of `data`, holes elsewhere.
platform::File sparse_file(const platform::Dir& dir, platform::Offset len,
                           const std::vector<std::pair<platform::Offset, platform::Offset>>& data, std::string& model) {
    platform::File f = platform::open_scratch_in(dir);
    model.assign(static_cast<std::size_t>(len), '\0');
    for (auto [from, to] : data) {
        // The period of 23 divides neither 64 KiB nor 4 MiB, so data displaced by one block or one
        // step does not match. Each range must lie within len, the size of the model.
        for (platform::Offset p = from; p < to; ++p) model[static_cast<std::size_t>(p)] = static_cast<char>('a' + p % 23);
        const std::string piece = model.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
        EXPECT_TRUE(platform::write_at(f, from, bytes_of(piece)));
    }
    // Sets the length after the data, so that a hole can end the file.
    EXPECT_TRUE(platform::set_length(f, len));
    return f;
}

}  // namespace

// A copy made behind: every byte below what it says it has copied is there
// while it runs, and the pass's source reads the file being copied as the
// file it becomes (its bytes, and its holes where they are), whatever the
// copy's steps (4 MiB) and the source's blocks (64 KiB) cut. A copy that
// fails comes back with copy_file's error.
TEST(CopyBehind, ReadsBehindTheCopyAreTheCopysBytesAndAFailureComesBackWithItsError) {
    ScratchDir dir;
    const platform::Dir d = platform::open_directory(dir.path().string());
    constexpr platform::Offset MiB = platform::Offset{1} << 20;
    const platform::Offset len = 21 * MiB + 5;
    std::string model;
    // The ranges end 17 bytes past a copy step, put a single byte at the start of a source block,
    // cross the step edge at 12 MiB with uneven ends, and fill exactly 1 MiB. From 17 MiB to the
    // end there is only a hole.
    const platform::File from = sparse_file(
        d, len, {{0, 4 * MiB + 17}, {4 * MiB + 65536, 4 * MiB + 65537}, {9 * MiB + 3, 14 * MiB - 1}, {16 * MiB, 17 * MiB}},
        model);
    for (int round = 0; round < 3; ++round) {
        const platform::File to = platform::open_scratch_in(d);
        // Declared after the target file, so it is destroyed first, while that file is still open.
        platform::CopyBehind copy;
        copy.start(from, to, len);
        if (round == 0) {
            for (platform::Offset want : {platform::Offset{1}, 4 * MiB, 4 * MiB + 1, 13 * MiB, len}) {
                // The copy may be further along than asked, so got can exceed want. Only the last
                // 4096 bytes below want are read, or fewer near the start: want = 1 reads one byte
                // at 0.
                const platform::Offset got = copy.wait_for(want);
                ASSERT_GE(got, want);
                std::string back(4096, '\0');
                const platform::Offset at = want - 4096 < 0 ? 0 : want - 4096;
                const auto n = static_cast<std::size_t>(want - at);
                ASSERT_EQ(platform::read_at(to, at, {reinterpret_cast<std::byte*>(back.data()), n}),
                          static_cast<std::int64_t>(n));
                EXPECT_TRUE(back.substr(0, n) == model.substr(static_cast<std::size_t>(at), n)) << want;
            }
        } else {
            // The pass's source, behind the copy and over the complete file.
            quelmix::Source behind(to, len, &copy), whole(from, len);
            std::string read;
            for (platform::Offset p = 0; p < len;) {
                const bool hole = behind.stretch(p).hole;
                EXPECT_EQ(hole, whole.stretch(p).hole) << p;
                quelmix::ByteSpan s = behind.at(p);
                // An empty span before len means a failed read, and p would never advance, so the
                // test has to stop here.
                ASSERT_FALSE(s.empty()) << p;
                read.append(reinterpret_cast<const char*>(s.data()), s.size());
                p += static_cast<platform::Offset>(s.size());
            }
            EXPECT_FALSE(behind.failed());
            EXPECT_TRUE(read == model);
        }
        ASSERT_TRUE(copy.finish());
        EXPECT_FALSE(copy.behind());
        EXPECT_EQ(platform::length(to), len);
        // Offset 14 MiB lies in a hole in the source, and the next data is at 16 MiB. Equal
        // answers show that the copy kept the hole instead of writing zeros.
        EXPECT_EQ(platform::next_data(to, 14 * MiB), platform::next_data(from, 14 * MiB));
        std::string back(static_cast<std::size_t>(len), '\0');
        ASSERT_EQ(platform::read_at(to, 0, {reinterpret_cast<std::byte*>(back.data()), back.size()}), len);
        EXPECT_TRUE(back == model);
    }
    write_file(dir / "read-only", "");
    const platform::File ro = platform::open_input(d, "read-only");
    // The same copy made directly, onto a file opened only for reading, gives the error that the
    // copy behind must report.
    ASSERT_FALSE(platform::copy_file(from, ro, len, platform::Holes::skip, true));
    const int err = platform::last_error();
    platform::CopyBehind copy;
    copy.start(from, ro, len);
    quelmix::Source behind(ro, len, &copy);
    EXPECT_TRUE(behind.at(0).empty());
    // failed() tells this empty span from the one at the end of a file.
    EXPECT_TRUE(behind.failed());
    EXPECT_FALSE(copy.finish());
    EXPECT_EQ(platform::last_error(), err) << platform::error_text(platform::last_error());
}
