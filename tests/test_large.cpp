// Files with holes, and (long) a file beyond 2 GiB and 4 GiB: 64-bit offsets
// all the way, holes kept as holes in the backup.
#include <fcntl.h>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <signal.h>
#include <unistd.h>

#include "helpers.h"

using namespace testing_support;

namespace {

const std::string record_at = "<TEXT><Tag>far</Tag><a>\xE0\xE1</a>";

// A sparse file of length bytes holding record_at at each offset.
void sparse_file(const std::string& path, long long length, const std::vector<long long>& records) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (long long at : records)
        ASSERT_EQ(::pwrite(fd, record_at.data(), record_at.size(), at), static_cast<ssize_t>(record_at.size()));
    ASSERT_EQ(::ftruncate(fd, length), 0);
    ::close(fd);
}

long long allocated(const std::string& path) {
    struct stat st;
    ::stat(path.c_str(), &st);
    return static_cast<long long>(st.st_blocks) * 512;
}

std::string bytes_at(const std::string& path, long long at, std::size_t n) {
    std::string s(n, '\0');
    int fd = ::open(path.c_str(), O_RDONLY);
    s.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(fd, s.data(), n, at))));
    ::close(fd);
    return s;
}

class LargeTest : public ::testing::Test {
protected:
    ScratchDir dir;
    std::string prog = dir / "quelmix";
    std::string in = dir / "in.xml";
    void SetUp() override {
        fs::create_symlink(quelmix_binary(), prog);
        write_file(dir / "quelmix.ini", "tar_lang=<a>,</a>\n");
    }

    // One file converted by each pass: each pass's result (as a hash: the
    // files are large and only their equality counts), log and peak memory.
    struct BothPasses {
        std::size_t original = 0;
        std::size_t hash[2] = {};  // [0] the fast pass, [1] the direct one
        std::string log[2];
        long peak[2] = {};
    };
    // write(f) writes the file afresh for each run.
    BothPasses run_both(const char* option, const std::function<void(std::ofstream&)>& write) {
        BothPasses b;
        for (int reference = 0; reference < 2; ++reference) {
            {
                std::ofstream f(in, std::ios::binary | std::ios::trunc);
                write(f);
            }
            b.original = std::hash<std::string>{}(read_file(in));
            fs::remove(in + ".BAK");
            fs::remove(dir / "quelmix.log");
            RunOptions o;
            if (reference) o.env.push_back("QUELMIX_PASS=reference");
            Result r = run_program({prog, option, "in.xml"}, dir.path().string(), o);
            EXPECT_EQ(r.status, 0) << r.out;
            b.hash[reference] = std::hash<std::string>{}(read_file(in));
            for (const std::string& m : log_messages(dir / "quelmix.log")) b.log[reference] += m + "\n";
            b.peak[reference] = r.peak_kb;
        }
        return b;
    }
};

TEST_F(LargeTest, HolesStayHolesInTheBackup) {
    const long long hole = 64ll << 20;
    sparse_file(in, hole + 4096, {hole});
    if (allocated(in) > (1 << 20)) GTEST_SKIP() << machine_cannot("this file system does not keep holes");
    ASSERT_EQ(run_program({prog, "-b", "in.xml"}, dir.path().string()).status, 0);
    EXPECT_LT(allocated(in + ".BAK"), 1 << 20);
    EXPECT_LT(allocated(in), 1 << 20);  // the final write starts at the first edit
    EXPECT_EQ(fs::file_size(in + ".BAK"), static_cast<std::uintmax_t>(hole + 4096));
    EXPECT_EQ(bytes_at(in, hole, 40), "<TEXT><Tag>far</Tag><a>&#224;&#225;</a>" + std::string(1, '\0'));
}

// A search that starts inside a hole of one 64 KiB block of the original,
// past which the block ends in the beginning of the marker, but not in the
// whole marker: the marker further on is found, as the direct pass finds it.
TEST_F(LargeTest, SearchesFromAHoleFindWhatTheDirectPassFinds) {
    struct Case {
        const char* what;
        std::vector<std::pair<long long, std::string>> pieces;  // data at offsets; holes between
    };
    const std::string pad(4096, 'y');
    const std::vector<Case> cases = {
        {"an element's end, searched from its content",
         {{0, "<TEXT><Tag>h</Tag><a>\xE0"}, {61440, pad.substr(2) + "</"}, {65536, "X</a></TEXT>\n"}}},
        {"a record's <Tag>, searched from the <TEXT> before the hole",
         {{4090, "<TEXT>"}, {61440, pad.substr(3) + "<Ta"}, {65536, "X<Tag>h</Tag><a>\xE0</a></TEXT>\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes[2];
        std::vector<std::string> logs[2];
        for (int reference = 0; reference < 2; ++reference) {
            fs::remove(dir / "quelmix.log");
            int fd = ::open(in.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            for (const auto& [at, data] : c.pieces)
                ASSERT_EQ(::pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
            ::close(fd);
            if (allocated(in) > (32 << 10)) GTEST_SKIP() << machine_cannot("this file system does not keep holes of 4 KiB");
            RunOptions o;
            if (reference) o.env.push_back("QUELMIX_PASS=reference");
            Result r = run_program({prog, "-b", "in.xml"}, dir.path().string(), o);
            ASSERT_EQ(r.status, 0) << r.out;
            bytes[reference] = read_file(in);
            logs[reference] = log_messages(dir / "quelmix.log");
        }
        EXPECT_NE(bytes[1].find("<a>&#224;"), std::string::npos);
        EXPECT_TRUE(bytes[0] == bytes[1]);
        EXPECT_EQ(logs[0], logs[1]);
    }
}

// Small records far apart, as in a file that a program wrote by offsets: the
// converted file takes about as much disk as its data needs, and the space
// reserved before the first edit is the space the data will take (not the
// whole stretch from each record on), so the run fits on a file system
// with room for little more than two copies of the data.
class SparseSpaceTest : public LargeTest {
protected:
    static constexpr int records = 2000;
    static constexpr long long spacing = 100 << 10;
    // Writes the file at path: each record's element grows by 100 bytes.
    static void spread_records(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < records; ++i) {
            std::string r = "<TEXT><Tag>r" + std::to_string(i) + "</Tag><a>" + std::string(20, '\xE0') + "</a></TEXT>\n";
            ASSERT_EQ(::pwrite(fd, r.data(), r.size(), i * spacing), static_cast<ssize_t>(r.size()));
        }
        ASSERT_EQ(::ftruncate(fd, records * spacing), 0);
        ::close(fd);
    }
};

TEST_F(SparseSpaceTest, TheConvertedFileTakesTheDiskItsDataNeeds) {
    spread_records(in);
    const long long before = allocated(in);
    if (before > records * (16ll << 10)) GTEST_SKIP() << machine_cannot("this file system does not keep holes of 100 KiB");
    ASSERT_EQ(run_program({prog, "-b", "in.xml"}, dir.path().string()).status, 0);
    // Each record may now straddle two blocks of the file system; the zeros
    // after it in its 64 KiB block of the backup are not written as data.
    EXPECT_LE(allocated(in), 2 * before + (1 << 20));
    EXPECT_EQ(bytes_at(in, spacing + 100, 22), "<TEXT><Tag>r1</Tag><a>");
}

TEST_F(SparseSpaceTest, TheSpaceReservedIsTheSpaceTheDataTakes) {
    // A file system of 40 MB for 8 MB of data: the backup, the input's
    // blocks and the blocks it moves into (16 MB, as each record may now
    // straddle two) fit; the 200 MB from the first record to the end do not.
    SmallDisk disk(40);
    if (!disk.mounted()) GTEST_SKIP() << machine_cannot(disk.why());
    const std::string small = disk.path();
    spread_records(small + "/in.xml");
    Result r = run_program({prog, "-b", small + "/in.xml"}, dir.path().string());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(bytes_at(small + "/in.xml", spacing + 100, 22), "<TEXT><Tag>r1</Tag><a>");
    EXPECT_EQ(fs::file_size(small + "/in.xml"), static_cast<std::uintmax_t>(records * spacing + records * 100));
}

// A run stopped in the middle of its final write restores a sparse file as
// sparse: the holes of the backup are made holes again, not written as
// zeros, so that the restore fits on the disk the file fitted on.
TEST(SparseRestore, ARestoreKeepsTheHolesOfTheOriginal) {
    SmallDisk disk(64);
    if (!disk.mounted()) GTEST_SKIP() << machine_cannot(disk.why());
    const std::string in = disk / "in.xml";
    std::string data;
    for (int r = 0; data.size() < 6'000'000; ++r)
        data += "<TEXT><Tag>r" + std::to_string(r) + "</Tag><a>" + std::string(1000, '\xE9') + "</a></TEXT>\n";
    const long long length = static_cast<long long>(data.size()) + (512ll << 20);  // 512 MiB of hole at the end
    write_file(in, data);
    fs::resize_file(in, static_cast<std::uintmax_t>(length));
    const long long taken = disk_bytes(in);
    Workspace w(true, "tar_lang=<a>,</a>\n");
    w.log_to_stderr();
    // Held in the final write, once its first piece is in the input (the
    // writes before it are the mark's and the tag's). The log says that the
    // edits had begun, so that a change of the count cannot turn this into a
    // stop before the first edit, which restores nothing.
    Child child = w.start({"-b", in}, "pause:write:4");
    ASSERT_TRUE(wait_for_stderr(child, "paused"));
    ::kill(child.pid, SIGTERM);
    Result r = wait_program(child);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.out;
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_NE(r.err.find("Conversion stopped: the original is in"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("was not converted and is as it was"), std::string::npos) << r.err;
    EXPECT_EQ(static_cast<long long>(fs::file_size(in)), length);
    EXPECT_EQ(bytes_at(in, 0, data.size()), data);
    int fd = ::open(in.c_str(), O_RDONLY);
    EXPECT_LT(::lseek(fd, static_cast<off_t>(data.size()) + 4096, SEEK_DATA), 0) << "the hole holds data";
    ::close(fd);
    EXPECT_LE(disk_bytes(in), 2 * taken + (1 << 20));
    EXPECT_FALSE(fs::exists(in + ".quelmix-run"));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif

std::string repeated(const std::string& unit, std::size_t times) {
    std::string s;
    s.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) s += unit;
    return s;
}

// One long element: the fast pass holds it as the direct pass does (read and
// converted), and no more. Its final write converts it piece by piece, its
// memo searches the converted bytes in place, and a later search through it
// (a second language) reads it in pieces, never rebuilt whole; markers that
// decoding makes around the pieces' ends are found as the direct pass finds
// them. The file is written in parts and only its hash is kept, so that this
// process is small when it starts the runs (a child's peak counts what it
// shares of its parent before it starts the program).
TEST_F(LargeTest, ALongElementTakesNoMoreMemoryThanTheDirectPass) {
    const std::size_t n = 24u << 20;
    const std::string marked = repeated("&#233;y", (1u << 20) / 7 - 1) + "&#060;b>&#" + repeated("&#065;", 3);
    const struct {
        const char* ini;
        const char* option;
        std::string unit;  // the long element's content: unit repeated to about n bytes
        const char* after;
    } cases[] = {
        {"tar_lang=<a>,</a>\n", "-c", "&#224;y", "</a>"},
        {"tar_lang=<a>,</a>\n", "-b", "\xE0y", "</a>"},
        // References at every offset from the pieces' ends.
        {"tar_lang=<a>,</a>\n", "-c", "&#065;x", "</a>"},
        {"tar_lang=<a>,</a>,<b>,</b>\n", "-c", "&#224;x", "</a><b>&#225;</b>"},
        {"tar_lang=<a>,</a>,<b>,</b>\n", "-b", "\xE0", "</a>"},
        {"tar_lang=<a>,</a>,<b>,</b>\n", "-c", marked, "</a></b>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ini) + c.option + " " + c.unit.substr(0, 12));
        write_file(dir / "quelmix.ini", c.ini);
        const BothPasses b = run_both(c.option, [&](std::ofstream& f) {
            f << "<TEXT><Tag>long</Tag><a>";
            for (std::size_t k = 0; k < n / c.unit.size(); ++k) f << c.unit;
            f << c.after << "</TEXT>\n";
        });
        EXPECT_EQ(b.hash[0], b.hash[1]);
        EXPECT_EQ(b.log[0], b.log[1]);
        EXPECT_NE(b.hash[0], b.original);
        // Under AddressSanitizer freed memory stays resident a while, so
        // peaks tell nothing there.
        if (!address_sanitizer) {
            EXPECT_LE(b.peak[0], b.peak[1] + b.peak[1] / 10 + 8 * 1024)
                << "fast pass " << b.peak[0] << " KB, direct " << b.peak[1] << " KB";
        }
    }
}

// A record followed by a great many elements of its languages (elements
// repeated, or the "<TEXT>" of the records after it lost): the record's
// marker occurrences are not all held at once, so that the run stays in the
// memory of any other file of its size, and both passes still agree.
TEST_F(LargeTest, ARecordOfManyElementsTakesNoMoreMemoryThanAnyOther) {
    const std::size_t n = 8u << 20;
    const struct {
        const char* option;
        std::string before, unit, after;  // the file: before, unit repeated to about n bytes, after
    } cases[] = {
        {"-b", "<TEXT><Tag>one</Tag>", "<a>\xE9</a><b>&#233;</b>", ""},
        {"-c", "<TEXT><Tag>one</Tag>", "<a>\xE9</a><b>&#233;</b>", ""},
        // Such a record before a record of its own, and after one.
        {"-a", "<TEXT><Tag>one</Tag>", "<a>\xE9</a><b>&#233;</b>", "<TEXT><Tag>two</Tag><a>\xE0</a>"},
        {"-b", "<TEXT><Tag>one</Tag><a>x</a><TEXT><Tag>two</Tag>", "<b>\xE9</b><a>&#233;</a>", ""},
    };
    write_file(dir / "quelmix.ini", "tar_lang=<a>,</a>,<b>,</b>\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.before + c.unit);
        const BothPasses b = run_both(c.option, [&](std::ofstream& f) {
            f << c.before;
            for (std::size_t k = 0; k < n / c.unit.size(); ++k) f << c.unit;
            f << c.after;
        });
        EXPECT_EQ(b.hash[0], b.hash[1]);
        EXPECT_EQ(b.log[0], b.log[1]);
        EXPECT_NE(b.hash[0], b.original);
        // The bound of every file (the duplicate filter, the write's jobs and
        // the caches), far below the 40 bytes of each of the million
        // occurrences.
        if (!address_sanitizer) {
            EXPECT_LE(b.peak[0], 16 * 1024) << "fast pass " << b.peak[0] << " KB";
        }
    }
}

// Many records, each name shared by three: the directory, the index and the
// sort of the names spill to the scratch files (the sort in runs of
// megabytes), whose writes are queued behind the pass; the run stays in the
// bound of every file.
TEST_F(LargeTest, ManyRecordsStayInTheBoundWhateverTheScratchFilesHold) {
    write_file(dir / "quelmix.ini", "tar_lang=<a>,</a>\nlog_lines=summary\n");
    {
        std::ofstream f(in, std::ios::binary | std::ios::trunc);
        for (int r = 0; r < 900000; ++r) f << "<TEXT><Tag>n" << r % 300000 << "</Tag><a>\xE9</a></TEXT>\n";
    }
    for (const char* option : {"-b", "-c"}) {
        Result r = run_program({prog, option, "in.xml"}, dir.path().string());
        ASSERT_EQ(r.status, 0) << option << r.out;
        if (!address_sanitizer) {
            EXPECT_LE(r.peak_kb, 16 * 1024) << option;
        }
        const std::string first = option[1] == 'b' ? "&#233;" : "\xE9";  // (-c undoes -b)
        const std::string start = "<TEXT><Tag>n0</Tag><a>" + first + "</a></TEXT>\n<TEXT>";
        EXPECT_EQ(read_file(in).substr(0, start.size()), start);
    }
#ifndef _WIN32
    // The same as a stream, where the scan reads at full speed: its chunks
    // are given back before the sort takes as much again.
    write_file(dir / "quelmix.ini", "tar_lang=<a>,</a>\nlog_lines=summary\ncommand_line=strict\n");
    Result r = run_program({"/bin/sh", "-c", "exec ./quelmix -q -b - < in.xml > out.xml"}, dir.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    if (!address_sanitizer) {
        EXPECT_LE(r.peak_kb, 16 * 1024) << "-b -";
    }
#endif
}

TEST_F(LargeTest, BeyondTwoAndFourGiB) {
    const long long length = (1ll << 32) + (1ll << 20);
    const std::vector<long long> at = {(1ll << 31) - 100, (1ll << 31) + 100, (1ll << 32) + 100};
    const long long total = length + 4096;
    struct statvfs vfs;
    if (::statvfs(dir.path().c_str(), &vfs) != 0 ||
        static_cast<long long>(vfs.f_bavail) * static_cast<long long>(vfs.f_frsize) < 8 * (total - at[0]))
        GTEST_SKIP() << machine_cannot("not enough free disk for a file beyond 4 GiB");
    sparse_file(in, total, at);
    Result r = run_program({prog, "-b", "in.xml"}, dir.path().string());
    ASSERT_EQ(r.status, 0) << r.out;
    // Each record is converted and lies 10 bytes further on per record before it.
    EXPECT_EQ(static_cast<long long>(fs::file_size(in)), total + 10 * static_cast<long long>(at.size()));
    for (std::size_t k = 0; k < at.size(); ++k)
        EXPECT_EQ(bytes_at(in, at[k] + 10 * static_cast<long long>(k), 39), "<TEXT><Tag>far</Tag><a>&#224;&#225;</a>")
            << k;
    EXPECT_EQ(bytes_at(in, at[0] - 8, 8), std::string(8, '\0'));
    EXPECT_EQ(bytes_at(in, total + 20, 10), std::string(10, '\0'));
    // The log prints the offsets past 4 GiB with more than eight digits.
    std::vector<std::string> lines = log_messages(dir / "quelmix.log");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "lang=<a> pp1=10000007B pp2=10000007D l1=2"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "lang=<a> pp1=7FFFFFB3 pp2=7FFFFFB5 l1=2"), lines.end());
}

}  // namespace
