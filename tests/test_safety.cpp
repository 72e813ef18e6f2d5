// The safety promise, proven on the built program with its fault gate open:
// every system call failed in turn (once and for good, with the errors a disk
// gives), interrupted, cut short; the process killed at every write; the file
// size limit; hostile inputs and backup names; the input's metadata.
//
// O is the input before a run, C(O) its conversion by the direct pass, I the
// input after the run and B its backup.
#include <gtest/gtest.h>

#include <cerrno>

#include <functional>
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

// A few records with large elements, so that the final write goes in several
// pieces, and 8-bit text at 40%.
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
    void every_call_failed_in_turn(const char* option, const std::string& o);
    ScratchDir dir;
    std::string prog = dir / program_file;
    std::string in = dir / "in.xml";
    std::string bak = in + ".BAK";
    std::string mark = in + ".quelmix-run";

    void SetUp() override {
        link_program(faulty_binary(), prog);
        write_file(dir / "quelmix.ini", ini_text);
    }

    // The conversion of text by the direct pass, in a directory of its own.
    std::string reference(const std::string& text, const std::string& option) {
        ScratchDir ref;
        link_program(quelmix_binary(), ref / program_file);
        write_file(ref / "quelmix.ini", ini_text);
        write_file(ref / "in.xml", text);
        Result r = run_program({ref / program_file, option, "in.xml"}, ref.path().string(),
                               with_env("QUELMIX_PASS=reference"));
        EXPECT_EQ(r.status, 0);
        return read_file(ref / "in.xml");
    }

    void fresh_input(const std::string& text) {
        for (const auto& p : {bak, mark, dir / "quelmix.log"}) fs::remove(p);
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

    // A run that began its log ends it with its summary line, or where
    // memory failed for good with the line that says so, whatever
    // allocation failed (a line held back for a check that never came
    // would take the rest of the log with it).
    void expect_log_ends_with_summary() {
        const auto log_file = dir / "quelmix.log";
        const std::string log = fs::exists(log_file) ? read_file(log_file) : "";
        if (log.empty()) return;
        const std::size_t end = log.find_last_of('\n', log.size() - 2);
        const std::string last = log.substr(end == std::string::npos ? 0 : end + 1);
        EXPECT_TRUE(last.find("quelmix: summary ") != std::string::npos ||
                    last.find("Out of memory: run stopped") != std::string::npos)
            << log;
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
        // P1: the status tells the truth. The run's own calls failing are
        // never taken for another program's change, and a line that says
        // where the original is names a .BAK that holds it.
        const std::string said = r.out + r.err + read_file(dir / "quelmix.log");
        for (const char* foreign : {"another program", "moved or replaced"})
            EXPECT_EQ(said.find(foreign), std::string::npos) << "an own failure reported as another's change";
        for (const char* claim : {"in.xml.BAK holds the original", "the original is in in.xml.BAK"})
            if (said.find(claim) != std::string::npos) {
                EXPECT_TRUE(has_bak && b == o) << claim;
            }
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
        EXPECT_EQ(file_id(in), inode);
        // P3: nothing written but the input, its backup, the mark and the log.
        // (The backup's own name stays only when even its removal failed.)
        const std::set<std::string> allowed = {program_file, "quelmix.ini", "quelmix.log", "in.xml", "in.xml.BAK",
                                               "in.xml.quelmix-run"};
        static const std::regex own_backup_name(R"(in\.xml\.BAK\.quelmix-\d+(-\d+)?)");
        for (const auto& e : fs::directory_iterator(dir.path())) {
            std::string name = e.path().filename().string();
            EXPECT_TRUE(allowed.count(name) || std::regex_match(name, own_backup_name)) << e.path();
        }
    }

    std::uint64_t inode_of(const std::string& path) { return file_id(path); }
};

// T1: the N-th system call fails, for every N of a clean run.
// The N-th system call fails, for every N of a clean run converting o with
// option (an encoding and a decoding run each, as two tests that can run
// side by side).
void SafetyTest::every_call_failed_in_turn(const char* option, const std::string& o) {
    const char* faults[][2] = {{"EIO", "once"},   {"EIO", "always"},   {"ENOSPC", "once"}, {"ENOSPC", "always"},
                               {"EFBIG", "once"}, {"EFBIG", "always"}, {"EINTR", "once"},  {"SHORT", "once"}};
    const std::string c = reference(o, option);
    fresh_input(o);
    auto [calls, mutating] = count_calls(option);
    ASSERT_GT(calls, 20);
    const std::uint64_t inode = inode_of(in);
    int failed_runs = 0;
    std::map<int, int> statuses;
    for (long n = 1; n <= calls; ++n) {
        for (const auto& [err, mode] : faults) {
            fresh_input(o);
            std::string plan = "fail:any:" + std::to_string(n) + ":" + err + ":" + mode;
            Result r = quelmix({option, "in.xml"}, with_env("QUELMIX_FAULTS=" + plan));
            check_promises(r, o, c, inode, plan);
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
    for (int status : {0, 1, 2, 3}) EXPECT_GT(statuses[status], 0) << option << " status " << status;
    std::string tally;
    for (auto [status, n] : statuses) tally += " " + std::to_string(status) + ":" + std::to_string(n);
    std::printf("%s: %ld calls, %ld mutating; outcomes by status%s\n", option, calls, mutating, tally.c_str());
}

// Each call of a run that changes a file or a name, refused in turn by the
// system for good, with each error that means "no": the promises hold, and
// a refused reservation of the space is never taken for a system that has
// no reservations (the run would write until the disk is full): the run
// stops before its first edit, and its file is as it was.
TEST_F(SafetyTest, EveryRefusalOfEachChangeKeepsThePromise) {
    const std::string o = growing_fixture(), c = reference(o, "-b");
    fresh_input(o);
    const Result counted = quelmix({"-b", "in.xml"}, with_env("QUELMIX_FAULTS=count"));
    ASSERT_GT(call_count(counted, "allocate"), 0) << "no reservation to refuse";
    const std::uint64_t inode = inode_of(in);
    for (const char* kind : {"open", "write", "truncate", "sync", "copy", "allocate", "rename", "unlink", "tag"}) {
        const long calls = call_count(counted, kind);
        for (long n = 1; n <= calls; ++n) {
            for (const char* err : {"ENOSPC", "EDQUOT", "EFBIG", "EPERM", "ENOTSUP"}) {
#ifndef EDQUOT  // (Windows has no quotas of this kind, and its fault plans no EDQUOT)
                if (std::string(err) == "EDQUOT") continue;
#endif
                fresh_input(o);
                const std::string plan = std::string("fail:") + kind + ":" + std::to_string(n) + ":" + err + ":always";
                Result r = quelmix({"-b", "in.xml"}, with_env("QUELMIX_FAULTS=" + plan));
                check_promises(r, o, c, inode, plan);
                if (std::string(kind) == "allocate" && std::string(err) != "ENOTSUP") {
                    EXPECT_TRUE(r.status == 1 || r.status == 2) << plan << ": " << r.out;
                    EXPECT_EQ(read_file(in), o) << plan;
                }
                if (HasFailure()) return;
            }
        }
    }
}

TEST_F(SafetyTest, EveryCallFailedInTurnWhileEncodingKeepsThePromise) {
    every_call_failed_in_turn("-b", growing_fixture());
}

TEST_F(SafetyTest, EveryCallFailedInTurnWhileDecodingKeepsThePromise) {
    every_call_failed_in_turn("-c", reference(growing_fixture(), "-b"));
}

// Content whose conversion differs the second time (bytes of 128 and more
// beside references such as "&#038;#065;"), so that a run that converts
// twice cannot pass unseen: -c and auto mode change their own result again,
// and -b's second run would show in the backup.
std::string twice_different_fixture() {
    std::string s = "<R>\r\n";
    for (int r = 0; r < 4; ++r) {
        s += "<TEXT><Tag>T" + std::to_string(r) + "</Tag><a>&#038;#065; caf\xE9 &#233;t&#233; ";
        for (int i = 0; i < 2000; ++i) s += i % 7 ? "x" : "\xE8&#038;#232;";
        s += "</a><b>\xE0 &#224;</b></TEXT>\r\n";
    }
    return s + "</R>\r\n";
}

// T3: killed before or after each mutating call, then run again in the same
// mode, and run again after a second kill of that re-run. After each kill
// the file is O or C(O), or its backup is O; a run killed after its mark was
// removed had finished (a re-run would be a second conversion, asked for).
// At the end of a sequence the backup is O or the file is O, and a run that
// exits 0 leaves C(O), converted exactly once.
class KillSequences : public SafetyTest {
protected:
    // The state of in.xml and what stands beside it.
    using State = std::map<std::string, std::string>;
    // A backup's own name that a killed run left keeps its place but names
    // process 0, which no run has: the runs that start from this state then
    // all make the same calls, also where process ids come round again soon
    // (as on Windows), and a run of a reused id would try another name.
    State state() {
        State st;
        static const std::regex own_name(R"((in\.xml\.BAK\.quelmix-)\d+((-\d+)?))");
        for (auto& [name, bytes] : snapshot(dir.path().string())) {
            std::smatch m;
            if (name.starts_with("in.xml")) st[std::regex_match(name, m, own_name) ? m.str(1) + "0" + m.str(2) : name] = bytes;
        }
        return st;
    }
    void set_state(const State& st) {
        for (auto& [name, bytes] : snapshot(dir.path().string()))
            if (name.starts_with("in.xml")) fs::remove(dir / name);
        for (auto& [name, bytes] : st) write_file(dir / name, bytes);
    }

    // P0 after a kill; true when the killed run had finished.
    bool after_kill(const std::string& o, const std::string& c) {
        const Left left = Left::in(dir.path().string());
        EXPECT_TRUE(left.keeps(o, c)) << "P0 after a kill: " << left.describe(o, c);
        return left.finished(o, c);
    }

    void after_sequence(const Result& last, const std::string& o, const std::string& c) {
        expect_rerun(last, Left::in(dir.path().string()), o, c);
    }

    Result killed(const std::string& mode, long n, const char* when) {
        return quelmix({mode, "in.xml"}, with_env("QUELMIX_FAULTS=kill:" + std::to_string(n) + ":" + when));
    }

    // second_kills(re-run's mutating calls) lists where the re-run is
    // killed in its turn.
    void run_sequences(const std::vector<std::string>& modes,
                       const std::function<std::vector<long>(long)>& second_kills, bool second_whens) {
        const std::string o = twice_different_fixture();
        int sequences = 0;
        for (const std::string& mode : modes) {
            const std::string c = reference(o, mode);
            fresh_input(o);
            const long mutating = count_calls(mode).second;
            for (long n = 1; n <= mutating; ++n) {
                for (const char* when : {"before", "after"}) {
                    SCOPED_TRACE(mode + " kill:" + std::to_string(n) + ":" + when);
                    fresh_input(o);
                    ASSERT_EQ(killed(mode, n, when).status, killed_status);
                    if (after_kill(o, c)) continue;
                    const State left = state();
                    after_sequence(quelmix({mode, "in.xml"}), o, c);
                    ++sequences;
                    set_state(left);
                    Result counted = quelmix({mode, "in.xml"}, with_env("QUELMIX_FAULTS=count"));
                    for (long m : second_kills(call_count(counted, "mutating"))) {
                        for (const char* when2 : {"before", "after"}) {
                            if (!second_whens && std::string(when2) == "after") continue;
                            SCOPED_TRACE("then kill:" + std::to_string(m) + ":" + when2);
                            set_state(left);
                            ASSERT_EQ(killed(mode, m, when2).status, killed_status);
                            if (after_kill(o, c)) continue;
                            after_sequence(quelmix({mode, "in.xml"}), o, c);
                            ++sequences;
                        }
                    }
                    if (HasFailure()) return;
                }
            }
        }
        std::printf("%d sequences of kills and re-runs\n", sequences);
    }
};

TEST_F(KillSequences, AKillAtEveryWriteThenReRunsLoseNothing) {
    // Re-runs in every mode; a second kill of the -c re-runs at their middle
    // and their last mutating call.
    run_sequences({"-b", "-a"}, [](long) { return std::vector<long>{}; }, false);
    run_sequences({"-c"}, [](long m) { return std::vector<long>{std::max(1L, m / 2), m}; }, false);
}

TEST_F(KillSequences, AKillAtEveryWriteThenKillsOfEveryReRunLoseNothing) {
    run_sequences({"-b", "-c", "-a"},
                  [](long m) {
                      std::vector<long> all;
                      for (long k = 1; k <= m; ++k) all.push_back(k);
                      return all;
                  },
                  true);
}

// The N-th allocation fails, for every N: over a whole run, and over the
// check of an interrupted run in each state such a run leaves. Memory that
// runs out keeps the promise like a failed write: and a mark this run did
// not create stays, with everything else as found.
TEST_F(SafetyTest, EveryAllocationFailedInTurnKeepsThePromise) {
    const std::string o = twice_different_fixture();
    const std::string c = reference(o, "-c");
    std::string damaged = c;
    damaged.replace(damaged.size() / 2, 4, "ZZZZ");
    struct Start {
        const char* what;
        std::string input;
        bool marked;  // an earlier run's mark and backup O are beside it
    };
    const Start starts[] = {
        {"a clean start", o, false},
        {"an earlier run that finished", c, true},
        {"an earlier run that died before its first edit", o, true},
        {"an earlier run that died while editing", damaged, true},
    };
    for (const Start& start : starts) {
        auto set_up = [&] {
            fresh_input(start.input);
            if (start.marked) {
                write_file(bak, o);
                write_file(mark, "");
            }
        };
        set_up();
        const long allocations =
            call_count(quelmix({"-c", "in.xml"}, with_env("QUELMIX_FAULTS=count")), "allocations");
        ASSERT_GT(allocations, 10);
        std::map<int, int> statuses;
        for (long n = 1; n <= allocations; ++n) {
            for (const char* mode : {"once", "always"}) {
                set_up();
                std::string plan = "memory:" + std::to_string(n) + ":" + mode;
                Result r = quelmix({"-c", "in.xml"}, with_env("QUELMIX_FAULTS=" + plan));
                SCOPED_TRACE(std::string(start.what) + " " + plan + " status " + std::to_string(r.status) + " " + r.out);
                ++statuses[r.status];
                ASSERT_LE(r.status, 3) << "died";
                expect_log_ends_with_summary();
                std::string i = read_file(in);
                bool bak_o = fs::exists(bak) && read_file(bak) == o;
                EXPECT_TRUE(i == o || i == c || bak_o);
                if (r.status == 0) {
                    EXPECT_TRUE(i == c && bak_o && !fs::exists(mark));
                } else if (r.status == 3) {
                    EXPECT_TRUE(bak_o && fs::exists(mark));
                } else if (start.marked && start.input != o) {
                    // Not this run's mark: everything as it was found.
                    EXPECT_TRUE(i == start.input && bak_o && fs::exists(mark));
                } else {
                    EXPECT_TRUE(i == o);
                    EXPECT_TRUE(bak_o || !fs::exists(mark));
                }
                if (HasFailure()) return;
            }
        }
        std::string tally;
        for (auto [status, k] : statuses) tally += " " + std::to_string(status) + ":" + std::to_string(k);
        std::printf("%s: %ld allocations; outcomes by status%s\n", start.what, allocations, tally.c_str());
    }
}

// The same over a run of many records, whose pass allocates far more (its
// directory, its edit blocks and the scratch file they spill to). Its
// conversion is the fast pass's (the direct pass is quadratic at this size,
// and the two are compared elsewhere).
TEST_F(SafetyTest, EveryAllocationOfALargeRunFailedInTurn) {
    std::string o;
    for (int r = 0; r < 40000; ++r)
        o += "<TEXT><Tag>R" + std::to_string(r) + "</Tag><a>&#038;#065; caf\xE9</a><b>&#233;t&#233;</b></TEXT>\n";
    const std::string c = converted_fast(o, "-c", ini_text);
    fresh_input(o);
    const long allocations =
        call_count(quelmix({"-c", "in.xml"}, with_env("QUELMIX_FAULTS=count")), "allocations");
    const std::uint64_t inode = inode_of(in);
    std::map<int, int> statuses;
    for (long n = 1; n <= allocations; ++n) {
        for (const char* mode : {"once", "always"}) {
            fresh_input(o);
            std::string plan = "memory:" + std::to_string(n) + ":" + mode;
            Result r = quelmix({"-c", "in.xml"}, with_env("QUELMIX_FAULTS=" + plan));
            ASSERT_LE(r.status, 3) << plan << " died";
            check_promises(r, o, c, inode, plan);
            expect_log_ends_with_summary();
            ++statuses[r.status];
            if (HasFailure()) return;
        }
    }
    std::string tally;
    for (auto [status, k] : statuses) tally += " " + std::to_string(status) + ":" + std::to_string(k);
    std::printf("%ld allocations; outcomes by status%s\n", allocations, tally.c_str());
}

// A run that fails before its first edit, beside a .BAK of an older
// original: it keeps that .BAK, and no line says that it holds this file's
// original (it never did).
TEST_F(SafetyTest, ARunThatFailsBeforeItsFirstEditClaimsNoBackup) {
    const std::string o = twice_different_fixture();
    const std::string older = "an older original\n";
    fresh_input(o);
    const long reads = call_count(quelmix({"-c", "in.xml"}, with_env("QUELMIX_FAULTS=count")), "read");
    int before_edit = 0;
    for (long n = 1; n <= reads; ++n) {
        fresh_input(o);
        write_file(bak, older);
        Result r = quelmix({"-c", "in.xml"}, with_env("QUELMIX_FAULTS=fail:read:" + std::to_string(n) + ":EIO:always"));
        SCOPED_TRACE("read " + std::to_string(n) + " fails: status " + std::to_string(r.status) + " " + r.out);
        if (read_file(bak) != older) continue;  // it failed after its backup was in place
        ++before_edit;
        EXPECT_EQ(read_file(in), o);
        const std::string said = r.out + r.err + read_file(dir / "quelmix.log");
        for (const char* claim : {"in.xml.BAK holds the original", "the original is in in.xml.BAK"})
            EXPECT_EQ(said.find(claim), std::string::npos) << claim;
        if (HasFailure()) return;
    }
    EXPECT_GT(before_edit, 2);
}

// T2: the file size limit is found before the first edit.
TEST_F(SafetyTest, AFileSizeLimitStopsTheRunBeforeAnyEdit) {
    if (!file_size_limits) GTEST_SKIP() << machine_cannot("no file size limit on this system");
    const std::string o = growing_fixture();
    const std::string c = reference(o, "-b");
    fresh_input(o);
    const std::uint64_t inode = inode_of(in);
    Result r = quelmix({"-b", "in.xml"}, limit(o.size() + (c.size() - o.size()) / 2));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              "quelmix: in.xml was not converted (File too large) and is as it was; in.xml.BAK holds the original\n");
    check_promises(r, o, c, inode, "limit between |O| and |C(O)|");
    EXPECT_EQ(read_file(in), o);
    std::vector<std::string> lines = log_messages(dir / "quelmix.log");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("beyond the file size limit") != std::string::npos;
    }));  // found before the final write, not by a failed write
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("Final write failed");
    }));

    fresh_input(o);
    r = quelmix({"-b", "in.xml"}, limit(o.size() / 2));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Unable to write backup in.xml.BAK: File too large; in.xml was not changed\n");
    EXPECT_EQ(read_file(in), o);
}

// The file size limit at exactly the size a file of the run needs, and one
// byte below it: the converted file, and the backup, may reach the limit,
// never go beyond it; a run that would is refused with the file as it was.
TEST_F(SafetyTest, AFileSizeLimitAtExactlyTheSizeNeededAndOneByteBelow) {
    if (!file_size_limits) GTEST_SKIP() << machine_cannot("no file size limit on this system");
    const std::string o = growing_fixture();
    const std::string c = reference(o, "-b");
    ASSERT_GT(c.size(), o.size() + 1);
    const struct {
        const char* what;
        std::size_t limit;
        int status;
    } cases[] = {
        {"the converted file's size", c.size(), 0},
        {"one byte below the converted file's size", c.size() - 1, 2},
        {"the original's size (the backup's)", o.size(), 2},
        {"one byte below the original's size", o.size() - 1, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string("a limit of ") + k.what);
        fresh_input(o);
        const std::uint64_t inode = inode_of(in);
        Result r = quelmix({"-b", "in.xml"}, limit(k.limit));
        EXPECT_EQ(r.status, k.status) << r.out;
        check_promises(r, o, c, inode, k.what);
        EXPECT_EQ(read_file(in), k.status == 0 ? c : o);
        if (k.status == 2) {
            EXPECT_EQ(read_file(bak), o);
        }
    }
}

}  // namespace
