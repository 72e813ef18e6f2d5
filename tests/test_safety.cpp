// The safety promise, proven on the built program with its fault gate open:
// every system call failed in turn (once and for good, with the errors a disk
// gives), interrupted, cut short; the process killed at every write; the file
// size limit; hostile inputs and backup names; the input's metadata.
//
// O is the input before a run, C(O) its conversion by the direct pass, I the
// input after the run and B its backup.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <random>
#include <regex>
#include <set>

#include "helpers.h"

using namespace testing_support;

namespace {

const std::string ini_text = "tar_lang=<a>,</a>,<b>,</b>\n";

RunOptions with_env(const std::string& assignment) {
    RunOptions o;
    o.env.push_back(assignment);
    return o;
}

RunOptions limit(std::size_t bytes) {
    RunOptions o;
    o.file_size_limit = static_cast<long long>(bytes);
    return o;
}

// A few records with large elements, so that the sweep moves the file in
// several pieces, and 8-bit text at 40%.
std::string growing_fixture() {
    std::mt19937 rng(7);
    std::string s = "<R>\r\n";
    for (int r = 0; r < 4; ++r) {
        s += "<TEXT><Tag>T" + std::to_string(r) + "</Tag><a>";
        for (int i = 0; i < 90000; ++i) s += rng() % 10 < 4 ? static_cast<char>(0xC0 + rng() % 64) : 'a' + static_cast<char>(rng() % 26);
        s += "</a><b>\xE9t\xE9</b></TEXT>\r\n";
    }
    return s + "</R>\r\n";
}

class SafetyTest : public ::testing::Test {
protected:
    ScratchDir dir;
    std::string prog = dir / "quelmix";
    std::string in = dir / "in.xml";
    std::string bak = in + ".BAK";
    std::string mark = in + ".quelmix-run";

    void SetUp() override {
        fs::create_symlink(faulty_binary(), prog);
        write_file(dir / "quelmix.ini", ini_text);
    }

    // The conversion of text by the direct pass, in a directory of its own.
    std::string reference(const std::string& text, const std::string& option) {
        ScratchDir ref;
        fs::create_symlink(quelmix_binary(), ref / "quelmix");
        write_file(ref / "quelmix.ini", ini_text);
        write_file(ref / "in.xml", text);
        Result r = run_program({ref / "quelmix", option, "in.xml"}, ref.path().string(),
                               with_env("QUELMIX_PASS=reference"));
        EXPECT_EQ(r.status, 0);
        return read_file(ref / "in.xml");
    }

    void fresh_input(const std::string& text) {
        for (const auto& p : {bak, mark, bak + ".quelmix-tmp"}) fs::remove(p);
        write_file(in, text);
    }

    Result quelmix(const std::vector<std::string>& args, const RunOptions& options = {}) {
        std::vector<std::string> argv{prog};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, dir.path().string(), options);
    }

    std::pair<long, long> count_calls(const std::string& option) {
        Result r = quelmix({option, "in.xml"}, with_env("QUELMIX_FAULTS=count"));
        std::smatch m;
        std::regex re(R"(calls=(\d+) mutating=(\d+))");
        EXPECT_TRUE(std::regex_search(r.err, m, re)) << r.err;
        return {std::stol(m[1]), std::stol(m[2])};
    }

    // P0 to P3 after a run on O whose complete conversion is c.
    void check_promises(const Result& r, const std::string& o, const std::string& c, std::uint64_t inode,
                        const std::string& what) {
        SCOPED_TRACE(what + " status " + std::to_string(r.status) + " " + r.out);
        std::string i = read_file(in);
        bool has_bak = fs::exists(bak);
        std::string b = has_bak ? read_file(bak) : "";
        // P0: never lost.
        EXPECT_TRUE(i == o || i == c || (has_bak && b == o));
        // P1: the status tells the truth.
        if (r.status == 0) {
            EXPECT_TRUE(i == c);
            EXPECT_TRUE(has_bak && b == o);
            // The mark stays only when its removal failed; a re-run then
            // finds I == C(B) and goes on.
        } else if (r.status == 3) {
            EXPECT_TRUE(has_bak && b == o);  // not restored: the backup holds the original
            EXPECT_TRUE(fs::exists(mark));
        } else {
            EXPECT_TRUE(i == o);
            if (fs::exists(mark)) {
                EXPECT_TRUE(has_bak && b == o);
            }
        }
        // P2: the input is the same file.
        struct stat st;
        ASSERT_EQ(::stat(in.c_str(), &st), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_ino), inode);
        // P3: nothing written but the input, its backup, the mark and the log.
        // (The backup's own name stays only when even its removal failed.)
        const std::set<std::string> allowed = {"quelmix", "quelmix.ini", "quelmix.log", "in.xml", "in.xml.BAK",
                                               "in.xml.quelmix-run"};
        static const std::regex own_backup_name(R"(in\.xml\.BAK\.quelmix-\d+(-\d+)?)");
        for (const auto& e : fs::directory_iterator(dir.path())) {
            std::string name = e.path().filename().string();
            EXPECT_TRUE(allowed.count(name) || std::regex_match(name, own_backup_name)) << e.path();
        }
    }

    std::uint64_t inode_of(const std::string& path) {
        struct stat st;
        ::stat(path.c_str(), &st);
        return static_cast<std::uint64_t>(st.st_ino);
    }
};

// T1: the N-th system call fails, for every N of a clean run.
TEST_F(SafetyTest, EveryCallFailedInTurnKeepsThePromise) {
    const std::string grown = growing_fixture();
    struct Fixture {
        const char* option;
        std::string o;
    };
    const Fixture fixtures[] = {{"-b", grown}, {"-c", reference(grown, "-b")}};
    const char* faults[][2] = {{"EIO", "once"},   {"EIO", "always"},   {"ENOSPC", "once"}, {"ENOSPC", "always"},
                               {"EFBIG", "once"}, {"EFBIG", "always"}, {"EINTR", "once"},  {"SHORT", "once"}};
    for (const Fixture& f : fixtures) {
        const std::string c = reference(f.o, f.option);
        fresh_input(f.o);
        auto [calls, mutating] = count_calls(f.option);
        ASSERT_GT(calls, 20);
        const std::uint64_t inode = inode_of(in);
        int failed_runs = 0;
        std::map<int, int> statuses;
        for (long n = 1; n <= calls; ++n) {
            for (const auto& [err, mode] : faults) {
                fresh_input(f.o);
                std::string plan = "fail:any:" + std::to_string(n) + ":" + err + ":" + mode;
                Result r = quelmix({f.option, "in.xml"}, with_env("QUELMIX_FAULTS=" + plan));
                check_promises(r, f.o, c, inode, plan);
                if (std::string(err) == "EINTR" || std::string(err) == "SHORT") {
                    EXPECT_EQ(r.status, 0) << plan;  // retried: the run completes
                }
                failed_runs += r.status != 0;
                ++statuses[r.status];
                if (HasFailure()) return;
            }
        }
        EXPECT_GT(failed_runs, calls);  // the faults did bite
        // Every outcome was reached: done, refused before editing, restored,
        // and not even restorable (a second fault during the restore).
        for (int status : {0, 1, 2, 3}) EXPECT_GT(statuses[status], 0) << f.option << " status " << status;
        std::string tally;
        for (auto [status, n] : statuses) tally += " " + std::to_string(status) + ":" + std::to_string(n);
        std::printf("%s: %ld calls, %ld mutating; outcomes by status%s\n", f.option, calls, mutating, tally.c_str());
    }
}

// T3: killed before or after each mutating call, then run again.
TEST_F(SafetyTest, AKillAtEveryWriteLosesNothingAndAReRunIsSafe) {
    const std::string o = growing_fixture();
    const std::string c = reference(o, "-b");
    fresh_input(o);
    auto [calls, mutating] = count_calls("-b");
    const std::uint64_t inode = inode_of(in);
    std::set<int> rerun_statuses;
    for (long n = 1; n <= mutating; ++n) {
        for (const char* when : {"before", "after"}) {
            fresh_input(o);
            std::string plan = "kill:" + std::to_string(n) + ":" + when;
            Result r = quelmix({"-b", "in.xml"}, with_env("QUELMIX_FAULTS=" + plan));
            SCOPED_TRACE(plan);
            ASSERT_EQ(r.status, 128 + SIGKILL);
            std::string i = read_file(in);
            bool bak_ok = fs::exists(bak) && read_file(bak) == o;
            EXPECT_TRUE(i == o || i == c || bak_ok);  // P0
            if (i != o && i != c) {
                EXPECT_TRUE(fs::exists(mark));  // the mark says where the original is
            }
            // P4: a second run cannot destroy the original.
            Result again = quelmix({"-b", "in.xml"});
            rerun_statuses.insert(again.status);
            if (again.status == 0) {
                EXPECT_EQ(read_file(in), c);  // encoding again changes nothing
            } else {
                EXPECT_EQ(again.status, 1);
                EXPECT_EQ(again.out, "An earlier run on in.xml was interrupted; in.xml.BAK holds the original\n");
                EXPECT_EQ(read_file(bak), o);
                EXPECT_EQ(read_file(in), i);
            }
            EXPECT_EQ(inode_of(in), inode);
            if (HasFailure()) return;
        }
    }
    EXPECT_TRUE(rerun_statuses.count(0) && rerun_statuses.count(1));  // both kinds of death were hit
}

// T2: the file size limit is found before the first edit.
TEST_F(SafetyTest, AFileSizeLimitStopsTheRunBeforeAnyEdit) {
    const std::string o = growing_fixture();
    const std::string c = reference(o, "-b");
    fresh_input(o);
    const std::uint64_t inode = inode_of(in);
    Result r = quelmix({"-b", "in.xml"}, limit(o.size() + (c.size() - o.size()) / 2));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              "quelmix: in.xml was not converted and is as it was; in.xml.BAK holds the original\n");
    check_promises(r, o, c, inode, "limit between |O| and |C(O)|");
    EXPECT_EQ(read_file(in), o);
    std::vector<std::string> lines = log_messages(dir / "quelmix.log");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("beyond the file size limit") != std::string::npos;
    }));  // found before the sweep, not by a failed write
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("Sweep failed");
    }));

    fresh_input(o);
    r = quelmix({"-b", "in.xml"}, limit(o.size() / 2));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Unable to write backup in.xml.BAK\n");
    EXPECT_EQ(read_file(in), o);
}

}  // namespace
