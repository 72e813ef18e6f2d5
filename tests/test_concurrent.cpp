// Other programs and other runs acting on the input while a run converts it:
// an append, a truncation, a rewrite, a file renamed over its name, at each
// phase of a run (held there by a pause of the fault-injection build); a run
// on the backup of a file being converted; the program's own log as input.
// No exit status 0 may hide a write that was lost.
#include <fcntl.h>
#include <sys/file.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>

#include "helpers.h"

using namespace testing_support;

namespace {

// Records of 8-bit text, of about 1 KB each: the final write of a few MB
// goes in pieces, and the pass keeps its few thousand records and edits in
// memory (so that the calls of a run are the same from run to run).
std::string resource_file(std::size_t size) {
    std::mt19937 rng(17);
    std::string s;
    for (int i = 0; s.size() < size; ++i) {
        s += "<TEXT><Tag>ID" + std::to_string(i) + "</Tag><a>";
        for (int k = 0; k < 1000; ++k) s += rng() % 3 ? static_cast<char>('a' + rng() % 26) : static_cast<char>(0xC0 + rng() % 64);
        s += "</a></TEXT>\n";
    }
    return s;
}

const std::string rewritten = "<TEXT><Tag>new</Tag><a>another program's \xE9</a></TEXT>\n";

// Another program's bytes written over the file's first bytes, in place: the
// size stays, and the file stays open for writing till the run has ended
// (no close tells of it).
const std::string same_size_bytes = "<!-- another program's bytes, in place -->";
int g_kept_open = -1;

struct Action {
    const char* what;
    std::function<void(const std::string& path)> act;
    // What the file holds afterwards, given what it held before.
    std::function<bool(const std::string& before, const std::string& after)> kept;
    // Seen also when it lands inside one of the run's own writes (between
    // the run's look at the file and its write): a change of size is; a
    // same-size rewrite then looks like the run's own.
    bool seen_inside_own_write = true;
};

const Action actions[] = {
    {"an append",
     [](const std::string& p) {
         int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(::write(fd, "X\n", 2), 2);
         ::close(fd);
     },
     [](const std::string&, const std::string& after) { return after.ends_with("X\n"); }},
    {"a truncation", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 1'000'000), 0); },
     [](const std::string&, const std::string& after) { return after.size() == 1'000'000; }},
    {"a rewrite", [](const std::string& p) { write_file(p, rewritten); },
     [](const std::string&, const std::string& after) { return after == rewritten; }},
    {"a file renamed over its name",
     [](const std::string& p) {
         write_file(p + ".new", rewritten);
         ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
     },
     [](const std::string&, const std::string& after) { return after == rewritten; }},
    {"a same-size rewrite in place, the file kept open",
     [](const std::string& p) {
         g_kept_open = ::open(p.c_str(), O_RDWR);
         ASSERT_EQ(::pwrite(g_kept_open, same_size_bytes.data(), same_size_bytes.size(), 0),
                   static_cast<ssize_t>(same_size_bytes.size()));
     },
     [](const std::string&, const std::string& after) { return after.starts_with(same_size_bytes); }, false},
};

// Where a run is held while another program acts.
struct Phase {
    const char* what;
    std::string pause;  // the fault plan's pause point
    bool touched;       // the run had begun to edit
    bool kept;          // the other program's change survives whole: the run
                        // is between two of its own calls, not inside one
};

// The phases of a clean run of the fault-injection build on o with option:
// the input's last flush is the first sync after its last write; the final
// write's pieces are the writes after the space for it is reserved, each
// checked just before (the check's last call is a stat).
// The calls of each kind at a pause point of a run of o, or "" where the
// run does not reach it (a file that shrinks reserves no space).
std::string reached(const std::string& o, const std::string& ini, const std::vector<std::string>& args,
                    const std::string& point) {
    Workspace probe(true, ini);
    probe.log_to_stderr();
    probe.put("in.xml", o);
    Result r = probe.run(args, "mark:" + point);
    std::size_t at = r.err.find("passed");
    return at == std::string::npos ? "" : r.err.substr(at, r.err.find('\n', at) - at);
}

std::vector<Phase> phases_of(const std::string& o, const std::string& option, const std::string& ini) {
    Workspace w(true, ini);
    w.log_to_stderr();
    w.put("in.xml", o);
    Result counted = w.run({option, "in.xml"}, "count");
    EXPECT_EQ(counted.status, 0);
    w.put("in.xml", o);
    fs::remove(w.bak);
    const long writes = call_count(counted, "write");
    // The final write's pieces: the writes after the mark's (the last write
    // before the mark is tied to the input).
    const long before_output = call_count(calls_at(w, {option, "in.xml"}, "tag:2"), "write");
    EXPECT_GT(writes - before_output, 2);  // the final write comes in pieces
    const long final_sync = call_count(calls_at(w, {option, "in.xml"}, "write:" + std::to_string(writes)), "sync") + 1;
    const long middle_write = before_output + 1 + (writes - before_output) / 2;
    const long check_before =
        call_count(calls_at(w, {option, "in.xml"}, "write:" + std::to_string(middle_write)), "stat");
    // The flush of the mark's directory: the last flush before the mark is
    // tied to the input (the second call on its tag: the first reads it at
    // the start), with the backup and the mark on disk.
    const long marked = call_count(calls_at(w, {option, "in.xml"}, "tag:2"), "sync");
    std::vector<Phase> phases = {
        {"while it is backed up", "pause:copy:1", false, true},
        {"once its backup and mark are on disk", "pause:sync:" + std::to_string(marked), false, true},
        {"between two writes", "pause:stat:" + std::to_string(check_before), true, true},
        {"during one of its writes", "pause:write:" + std::to_string(middle_write), true, false},
        {"after its last write", "pause:sync:" + std::to_string(final_sync), true, true},
        // The last moment: past the input's last flush and the look after
        // it (two calls: its name and its state), as the run looks at its
        // backup and, last, at both before its mark goes.
        {"as its mark goes",
         "pause:stat:" +
             std::to_string(call_count(calls_at(w, {option, "in.xml"}, "sync:" + std::to_string(final_sync)), "stat") + 3),
         true, false},
    };
    if (!reached(o, ini, {option, "in.xml"}, "allocate:1").empty())
        phases.push_back({"during the reservation of its space", "pause:allocate:1", false, false});
    // The input's length set at the end of the final write (the run's last
    // change of the size: a cut or an append just before it would leave the
    // size it asks for, and zeros where the cut was).
    if (const long truncates = call_count(counted, "truncate"); truncates > 1)
        phases.push_back({"as it sets its length", "pause:truncate:" + std::to_string(truncates), true, false});
    return phases;
}

// A line that says where the original is may only name a .BAK that holds it.
void no_false_claim(const Result& r, const Workspace& w, const std::string& o) {
    const std::string all = r.out + r.err;
    for (const char* claim : {"in.xml.BAK holds", "the original is in in.xml.BAK"}) {
        if (all.find(claim) != std::string::npos) {
            EXPECT_TRUE(w.exists("in.xml.BAK") && w.file("in.xml.BAK") == o) << "a line names a .BAK that does not "
                                                                                 "hold the original:\n"
                                                                              << all;
        }
    }
}

TEST(OtherPrograms, AChangeDuringARunIsNeverHiddenByStatusZero) {
    const std::string o = resource_file(3'000'000);
    for (const Phase& phase : phases_of(o, "-b", "tar_lang=<a>,</a>\n")) {
        for (const Action& action : actions) {
            if (!phase.kept && !action.seen_inside_own_write) continue;
            SCOPED_TRACE(std::string(action.what) + " " + phase.what);
            Workspace w(true, "tar_lang=<a>,</a>\n");
            w.log_to_stderr();
            w.put("in.xml", o);
            Child child = w.start({"-b", "in.xml"}, phase.pause);
            ASSERT_TRUE(wait_for_stderr(child, "paused"));
            std::string before = w.file("in.xml");
            action.act(w.in);
            ::kill(child.pid, SIGCONT);
            Result r = wait_program(child);
            if (g_kept_open >= 0) ::close(g_kept_open);
            g_kept_open = -1;
            ASSERT_NE(r.status, 0) << r.out;
            std::string after = w.file("in.xml");
            if (phase.kept) {
                EXPECT_TRUE(action.kept(before, after)) << "the other program's change is gone";
            }
            no_false_claim(r, w, o);
            const bool moved = std::string(action.what) == "a file renamed over its name";
            if (!phase.touched) {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
                          moved ? "quelmix: in.xml was moved or replaced during the run; it was not converted\n"
                                : "quelmix: another program changed in.xml during the run; in.xml was not "
                                  "converted: it holds that program's changes\n");
                EXPECT_FALSE(w.exists("in.xml.quelmix-run"));
            } else {
                EXPECT_EQ(r.status, 3);
                EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
                          moved ? "quelmix: in.xml was moved or replaced during the run: the file converted no "
                                  "longer has that name; in.xml.BAK holds its original\n"
                                : "quelmix: another program changed in.xml during the run; in.xml holds its "
                                  "changes mixed with the conversion; in.xml.BAK holds the original\n");
                EXPECT_EQ(w.file("in.xml.BAK"), o);
                EXPECT_TRUE(w.exists("in.xml.quelmix-run"));  // a re-run stops at it
            }
            if (HasFailure()) return;
        }
    }
}

// Programs that only look at the file, or open it for writing and write
// nothing, and a second run (refused: it only reads the file until it has
// the lock), at every phase of a run in every mode: none of them is a
// change, and the run ends with status 0 and C(O).
TEST(OtherPrograms, HarmlessNeighboursNeverFailARun) {
    const std::string ini = "tar_lang=<a>,</a>\n";
    // Records whose conversion differs a second time.
    std::string o;
    for (int i = 0; o.size() < 3'500'000; ++i) {
        o += "<TEXT><Tag>ID" + std::to_string(i) + "</Tag><a>";
        for (int k = 0; k < 30; ++k) o += "caf\xE9 &#038;#065; \xE8&#232; s\xE9lection ";
        o += "</a></TEXT>\n";
    }
    struct Neighbour {
        const char* what;
        std::function<void(const Workspace&)> act;
    };
    const Neighbour neighbours[] = {
        {"a second run",
         [](const Workspace& w) {
             Result second = run_program({quelmix_binary(), "-b", "in.xml"}, w.dir.path().string());
             EXPECT_EQ(second.status, 1);
             EXPECT_EQ(second.out, "Another run on in.xml is in progress; it was not changed\n");
         }},
        {"an open for writing and a close",
         [](const Workspace& w) {
             int fd = ::open(w.in.c_str(), O_WRONLY | O_APPEND);
             ASSERT_GE(fd, 0);
             ::close(fd);
         }},
        {"a reader", [](const Workspace& w) { EXPECT_FALSE(read_file(w.in).empty()); }},
        {"a look at its status",
         [](const Workspace& w) {
             struct stat st;
             EXPECT_EQ(::stat(w.in.c_str(), &st), 0);
         }},
        {"its mode set to what it is",
         [](const Workspace& w) {
             struct stat st;
             ASSERT_EQ(::stat(w.in.c_str(), &st), 0);
             EXPECT_EQ(::chmod(w.in.c_str(), st.st_mode & 07777), 0);
         }},
        // Its times alone: its bytes are still the original (where there is
        // no .BAK yet, nothing is made).
        {"a touch of its .BAK", [](const Workspace& w) { (void)::utimensat(AT_FDCWD, w.bak.c_str(), nullptr, 0); }},
    };
    for (const char* mode : {"-b", "-c", "-a"}) {
        const std::string c = converted_fast(o, mode, ini);
        for (const Phase& phase : phases_of(o, mode, ini)) {
            for (const Neighbour& n : neighbours) {
                SCOPED_TRACE(std::string(mode) + ": " + n.what + " " + phase.what);
                Workspace w(true, ini);
                w.log_to_stderr();
                w.put("in.xml", o);
                Child child = w.start({mode, "in.xml"}, phase.pause);
                ASSERT_TRUE(wait_for_stderr(child, "paused"));
                n.act(w);
                ::kill(child.pid, SIGCONT);
                Result r = wait_program(child);
                EXPECT_EQ(r.status, 0) << r.out;
                expect_converted(Left::in(w.dir.path().string()), o, c);
                if (HasFailure()) return;
            }
        }
    }
}

// Another program removes, replaces or writes into the .BAK once the run
// has put it in place, or as its mark goes: the run never ends with status
// 0, nor says that the .BAK holds the original; where the backup's bytes are
// still whole, it gives them a name of their own and says which. A run
// started again stops at the mark, and claims nothing of that .BAK either.
TEST(OtherPrograms, ABackupTamperedWithDuringARunIsNeverClaimed) {
    const std::string ini = "tar_lang=<a>,</a>\n";
    const std::string o = resource_file(2'000'000);
    const std::vector<Phase> phases = phases_of(o, "-b", ini);
    ASSERT_EQ(std::string(phases[1].what), "once its backup and mark are on disk");
    ASSERT_EQ(std::string(phases[5].what), "as its mark goes");
    const std::string points[] = {phases[1].pause, phases[5].pause};
    struct Tamper {
        const char* what;
        std::function<void(const Workspace&)> act;
        bool whole;  // the backup's bytes are still O
        bool whole_size_told = true;  // a re-run can tell them from O
    };
    const Tamper tampers[] = {
        {"the .BAK removed", [](const Workspace& w) { fs::remove(w.bak); }, true},
        {"the input linked over the .BAK",
         [](const Workspace& w) {
             fs::remove(w.path("x"));
             fs::create_hard_link(w.in, w.path("x"));
             ASSERT_EQ(::rename(w.path("x").c_str(), w.bak.c_str()), 0);
         },
         true},
        {"another file renamed over the .BAK",
         [](const Workspace& w) {
             write_file(w.path("x"), "another file\n");
             ASSERT_EQ(::rename(w.path("x").c_str(), w.bak.c_str()), 0);
         },
         true},
        // The backup keeps a name: only the file at the .BAK's name tells.
        {"the .BAK moved aside and another file put at its name",
         [](const Workspace& w) {
             ASSERT_EQ(::rename(w.bak.c_str(), w.path("moved").c_str()), 0);
             write_file(w.bak, "another file\n");
         },
         true},
        {"the .BAK written into",
         [](const Workspace& w) {
             int fd = ::open(w.bak.c_str(), O_WRONLY | O_APPEND);
             ASSERT_EQ(::write(fd, "X\n", 2), 2);
             ::close(fd);
         },
         false},
        // The same size, other bytes: its times moved, and its bytes tell.
        {"the .BAK rewritten in place",
         [](const Workspace& w) {
             int fd = ::open(w.bak.c_str(), O_WRONLY);
             ASSERT_EQ(::pwrite(fd, "<X>", 3, 0), 3);
             ::close(fd);
         },
         false, false},
    };
    for (const std::string& point : points)
    for (const Tamper& t : tampers) {
        SCOPED_TRACE(std::string(t.what) + " at " + point);
        Workspace w(true, ini);
        w.log_to_stderr();
        w.put("in.xml", o);
        Child child = w.start({"-b", "in.xml"}, point);
        ASSERT_TRUE(wait_for_stderr(child, "paused"));
        t.act(w);
        ::kill(child.pid, SIGCONT);
        Result r = wait_program(child);
        EXPECT_EQ(r.status, 3) << r.out;
        EXPECT_EQ((r.out + r.err).find("in.xml.BAK holds"), std::string::npos) << r.out;
        const std::string first = r.out.substr(0, r.out.find('\n'));
        if (t.whole) {
            const std::string said = "its original is now in ";
            ASSERT_NE(first.find(said), std::string::npos) << first;
            EXPECT_EQ(w.file(first.substr(first.find(said) + said.size())), o);
        } else {
            EXPECT_EQ(first, "quelmix: another program wrote into in.xml.BAK during the run; in.xml is converted, but "
                             "no file holds its original");
        }
        EXPECT_TRUE(w.exists("in.xml.quelmix-run"));  // a re-run stops rather than back up the file again
        const std::string converted_file = w.file("in.xml");
        // Run again, and again where the file system keeps no tags, so that
        // only the mark tells the backup's size.
        for (const char* tags : {"", "fail:tag:1:ENOTSUP:always"}) {
            SCOPED_TRACE(tags);
            Result again = w.run({"-b", "in.xml"}, tags);
            EXPECT_EQ(again.status, 1) << again.out;
            // (A re-run cannot tell a .BAK rewritten at its own size from the
            // original: the check of an interrupted run goes by size.)
            if ((again.out + again.err).find("in.xml.BAK holds") != std::string::npos && t.whole_size_told) {
                EXPECT_EQ(w.file("in.xml.BAK"), o) << again.out;
            }
            EXPECT_EQ(w.file("in.xml"), converted_file);
        }
    }
}

// The backup cut short by another program while the final write reads it
// (the reads are a helper's, ahead of the writes): the run fails there with
// the read's error, as its own, claims no backup and keeps its mark.
TEST(OtherPrograms, ABackupCutDuringTheFinalWriteFailsTheRunWithTheReadsError) {
    const std::string ini = "tar_lang=<a>,</a>\n";
    const std::string o = resource_file(2'000'000);
    const std::vector<Phase> phases = phases_of(o, "-b", ini);
    ASSERT_EQ(std::string(phases[3].what), "during one of its writes");
    Workspace w(true, ini);
    w.log_to_stderr();
    w.put("in.xml", o);
    Child child = w.start({"-b", "in.xml"}, phases[3].pause);
    ASSERT_TRUE(wait_for_stderr(child, "paused"));
    fs::resize_file(w.bak, 1000);
    ::kill(child.pid, SIGCONT);
    Result r = wait_program(child);
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.err.find("Final write failed: " + platform::error_text(EIO)), std::string::npos) << r.err;
    EXPECT_EQ((r.out + r.err).find("in.xml.BAK holds"), std::string::npos) << r.out;
    EXPECT_TRUE(w.exists("in.xml.quelmix-run"));
}

// The backup cut short by another program while the scan reads it (the
// reads are made by the helpers that scan the chunks, behind the main
// thread's gate): the run fails with the read's error, as its own, before
// any edit.
TEST(OtherPrograms, ABackupCutDuringTheScanFailsTheRunWithTheReadsError) {
#ifndef __linux__
    GTEST_SKIP() << machine_cannot("the run's descriptors are found in /proc");
#endif
    const std::string ini = "tar_lang=<a>,</a>\n";
    const std::string o = resource_file(4'000'000);
    Workspace w(true, ini);
    w.log_to_stderr();
    w.put("in.xml", o);
    // A few chunks into the scan, which begins once the backup is flushed.
    const long scan_starts = call_count(calls_at(w, {"-b", "in.xml"}, "sync:1"), "read");
    w.put("in.xml", o);
    fs::remove(w.bak);
    Child child = w.start({"-b", "in.xml"}, "pause:read:" + std::to_string(scan_starts + 3));
    ASSERT_TRUE(wait_for_stderr(child, "paused"));
    // The backup has no name yet (it gets one once the scan is done): it is
    // cut through the run's descriptor of it.
    bool cut = false;
    const fs::path fds = "/proc/" + std::to_string(child.pid) + "/fd";
    for (const auto& e : fs::directory_iterator(fds)) {
        std::error_code ec;
        const std::string target = fs::read_symlink(e.path(), ec).string();
        if (ec || target.find(w.dir.path().string()) != 0 || target.find("(deleted)") == std::string::npos) continue;
        ASSERT_EQ(::truncate(e.path().c_str(), 1000), 0);
        cut = true;
    }
    ::kill(child.pid, SIGCONT);
    ASSERT_TRUE(cut);
    Result r = wait_program(child);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.err.find("was not converted (" + platform::error_text(EIO) + ")"), std::string::npos) << r.err;
    EXPECT_EQ(w.file("in.xml"), o);
}

// The same at calls of a whole run picked at random (by a seed that
// replays them), the run held there by a pause while the other program
// acts: a status 0 means the change came before the run (and is in its
// backup and converted) or after it (on top of the converted file).
TEST(OtherPrograms, RandomChangesDuringRealRuns) {
    const std::string o = resource_file(10'000'000);
    const std::string ini = "tar_lang=<a>,</a>\n";
    // Conversions and actions made in a directory of their own.
    auto convert = [&](const std::string& text) {
        Workspace scratch(false, ini);
        scratch.put("in.xml", text);
        EXPECT_EQ(scratch.run({"-b", "in.xml"}).status, 0);
        return scratch.file("in.xml");
    };
    Workspace w(true, ini);
    w.put("in.xml", o);
    Result counted = w.run({"-b", "in.xml"}, "count");
    ASSERT_EQ(counted.status, 0);
    const std::string c = w.file("in.xml");
    const unsigned seed = trial_seed();
    std::mt19937 rng(seed);
    int refused = 0, tried = 0;
    for (const Action& action : actions) {
        auto applied = [&](const std::string& text) {
            Workspace scratch(false, ini);
            scratch.put("in.xml", text);
            action.act(scratch.in);
            return scratch.file("in.xml");
        };
        const std::string action_o = applied(o), action_c = applied(c), c_action_o = convert(action_o);
        for (int trial = 0; trial < trials(10, 2); ++trial, ++tried) {
            const std::string point = random_point(counted.err, rng);
            SCOPED_TRACE(std::string(action.what) + " trial " + std::to_string(trial) + " at " + point + ", " +
                         replay_hint(seed));
            for (const char* name : {"in.xml", "in.xml.BAK", "in.xml.quelmix-run", "quelmix.log"}) fs::remove(w.path(name));
            w.put("in.xml", o);
            Child child = w.start({"-b", "in.xml"}, "pause:" + point);
            // A run whose calls differ from the count's may end first; the
            // change then comes after it.
            const bool held = wait_for_stderr(child, "paused");
            action.act(w.in);
            if (held) ::kill(child.pid, SIGCONT);
            Result r = wait_program(child);
            if (g_kept_open >= 0) ::close(g_kept_open);
            g_kept_open = -1;
            const Left left = Left::in(w.dir.path().string());
            if (r.status == 0) {
                bool before_run = left.bak == action_o && left.file == c_action_o;
                bool after_run = left.bak == o && left.file == action_c;
                // A change of the same size inside one of the run's own
                // changes of the file (between its look and its call) may go
                // unseen: the run's writes then cover it in part, and each
                // byte is the conversion's or the other program's.
                const std::string kind = point.substr(0, point.find(':'));
                auto mixed = [&](const std::string& f) {
                    if (f.size() != c.size() || f.size() != action_c.size()) return false;
                    for (std::size_t i = 0; i < f.size(); ++i)
                        if (f[i] != c[i] && f[i] != action_c[i]) return false;
                    return true;
                };
                bool inside_own = !action.seen_inside_own_write && left.bak == o && mixed(left.file) &&
                                  (kind == "write" || kind == "truncate" || kind == "allocate" || kind == "tag");
                EXPECT_TRUE(before_run || after_run || inside_own)
                    << "a status 0 hides a lost write: file " << left.file.size() << " bytes, backup "
                    << left.bak.size() << " bytes";
            } else {
                ++refused;
                EXPECT_TRUE(r.status == 1 || r.status == 3) << r.status << " " << r.out;
                // After the first edit, a change that lands inside one of the
                // run's own writes may lose bytes to it; it is reported.
                if (r.status == 1) {
                    EXPECT_TRUE(action.kept(o, left.file)) << "the other program's change is gone";
                } else {
                    EXPECT_EQ(left.bak, o);
                }
            }
            if (HasFailure()) return;
        }
    }
    std::printf("%d of %d runs changed by another program stopped\n", refused, tried);
}

// Another program appends to the file at each look a run takes at it
// before its backup is copied (the run held there): the appended bytes are
// never lost. A status 0 means that the run started from the file with them
// (they are in its .BAK, and converted in the file).
TEST(OtherPrograms, AnAppendAsTheRunStartsIsNeverLost) {
    const std::string ini = "tar_lang=<a>,</a>\n";
    const std::string o = resource_file(300'000);
    const std::string appended = "<TEXT><Tag>late</Tag><a>appended \xE9</a></TEXT>\n";
    Workspace probe(true, ini);
    probe.log_to_stderr();
    probe.put("in.xml", o);
    const long looks = call_count(calls_at(probe, {"-b", "in.xml"}, "copy:1"), "stat");
    ASSERT_GT(looks, 3);
    for (long n = 1; n <= looks; ++n) {
        SCOPED_TRACE("an append at stat " + std::to_string(n));
        Workspace w(true, ini);
        w.log_to_stderr();
        w.put("in.xml", o);
        Child child = w.start({"-b", "in.xml"}, "pause:stat:" + std::to_string(n));
        ASSERT_TRUE(wait_for_stderr(child, "paused"));
        {
            std::ofstream f(w.in, std::ios::binary | std::ios::app);
            f << appended;
        }
        ::kill(child.pid, SIGCONT);
        Result r = wait_program(child);
        const std::string after = w.file("in.xml");
        if (r.status == 0) {
            EXPECT_TRUE(w.file("in.xml.BAK") == o + appended) << "status 0, and the append is not in the backup";
            EXPECT_TRUE(after == converted_fast(o + appended, "-b", ini)) << "not C(O) of the file appended to";
        } else {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_TRUE(after == o + appended) << "the append is gone";
        }
        if (HasFailure()) return;
    }
}

// A run converting X.BAK holds it locked: a run on X never renames its new
// backup over it, and the other way round.
TEST(OtherRuns, ARunOnTheBackupOfAFileBeingConverted) {
    const std::string o = resource_file(200'000);
    Workspace w(true, "tar_lang=<a>,</a>\n");
    w.log_to_stderr();
    w.put("in.xml", o);
    w.put("in.xml.BAK", "an older backup\n");
    // The run on in.xml, held once its new backup is named (at its mark's
    // flush: after the backup's and its directory's).
    Child child = w.start({"-b", "in.xml"}, "pause:sync:3");
    ASSERT_TRUE(wait_for_stderr(child, "paused"));
    Result other = run_program({quelmix_binary(), "-b", "in.xml.BAK"}, w.dir.path().string());
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.out, "Another run on in.xml.BAK is in progress; it was not changed\n");
    EXPECT_FALSE(w.exists("in.xml.BAK.BAK"));
    ::kill(child.pid, SIGCONT);
    Result r = wait_program(child);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(w.file("in.xml.BAK"), o);
}

TEST(OtherRuns, TheRunsOwnLogOrOutputIsNeverConverted) {
    Workspace w(false);
    w.put("in.xml", "<TEXT><Tag>t</Tag><a>\xE0</a>");
    ASSERT_EQ(w.run({"-b", "in.xml"}).status, 0);
    const std::string log = w.file("quelmix.log");
    Result r = w.run({"-b", "quelmix.log"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Unable to convert quelmix.log: quelmix writes its log or its output to it\n");
    EXPECT_TRUE(w.file("quelmix.log").starts_with(log));
    EXPECT_FALSE(w.exists("quelmix.log.BAK"));

    // The log beside the program a link to the input, or the input a link
    // to the log: refused before a line is written there; the lines go to
    // standard error.
    const struct {
        const char* what;
        std::function<void()> link;
    } links[] = {
        {"the log a symbolic link to the input", [&] { fs::create_symlink(w.path("f.xml"), w.path("quelmix.log")); }},
        {"the log a hard link to the input", [&] { fs::create_hard_link(w.path("f.xml"), w.path("quelmix.log")); }},
    };
    for (const auto& l : links) {
        SCOPED_TRACE(l.what);
        const std::string f = "<TEXT><Tag>t</Tag><a>\xE0 &#038;#065;</a>";
        fs::remove(w.path("quelmix.log"));
        w.put("f.xml", f);
        l.link();
        r = w.run({"-b", "f.xml"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Unable to convert f.xml: quelmix writes its log or its output to it\n");
        EXPECT_EQ(w.file("f.xml"), f) << "lines were written into the input";
        EXPECT_NE(r.err.find("quelmix: start f.xml"), std::string::npos) << r.err;
        EXPECT_FALSE(w.exists("f.xml.BAK"));
    }
    fs::remove(w.path("quelmix.log"));

    // Standard output or error into the input: refused, and nothing of the
    // refusal (or the closing lines) lands in the file; what is not the
    // input still shows it.
    const struct {
        const char* redirect;
        const char* shown_on;  // where the refusal still shows
    } redirects[] = {{">> out.xml", "stderr"}, {"2>> out.xml", "stdout"}, {">> out.xml 2>&1", "nowhere"}};
    // Arguments that the run names as ignored do not change that.
    for (const auto& c : redirects) {
        for (const std::string args : {"-b out.xml ", "-B -b out.xml more.xml "}) {
            SCOPED_TRACE(args + c.redirect);
            w.put("out.xml", "<TEXT><Tag>t</Tag><a>\xE0</a>");
            r = run_program({"/bin/sh", "-c", "./quelmix " + args + c.redirect}, w.dir.path().string());
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(w.file("out.xml"), "<TEXT><Tag>t</Tag><a>\xE0</a>");
            const std::string refusal = "Unable to convert out.xml: quelmix writes its log or its output to it\n";
            const std::string where = c.shown_on;
            EXPECT_EQ(r.err.find(refusal) != std::string::npos, where == "stderr") << r.err;
            EXPECT_EQ(r.out.starts_with(refusal), where == "stdout");
        }
    }
}

}  // namespace

namespace {

// Nor is the log ever a file that the run protects, compared by identity
// (through a link too) or, where it does not exist yet, by its folder and
// name: the input's .BAK, its mark, the INI, or the .BAK of another file.
// The run is refused before a line is written there; the lines go to
// standard error, and the file is as it was (a log not yet there is not
// made).
TEST(OtherRuns, TheLogIsNeverAFileThatTheRunProtects) {
    const std::string o = "<TEXT><Tag>t</Tag><a>\xE0</a></TEXT>\n";
    struct Case {
        const char* what;
        std::string log;   // --log, in the workspace
        std::string kind;  // what the refusal calls it
        std::function<void(const Workspace&)> plant;
    };
    const Case cases[] = {
        {"the .BAK of a converted file", "in.xml.BAK", "its .BAK", [](const Workspace&) {}},
        {"a link to the .BAK", "link", "its .BAK",
         [](const Workspace& w) { fs::create_symlink("in.xml.BAK", w.path("link")); }},
        {"the mark's name", "in.xml.quelmix-run", "its mark", [](const Workspace&) {}},
        {"the INI", "quelmix.ini", "the INI", [](const Workspace&) {}},
        {"another file's .BAK", "g.xml.BAK", "the .BAK of " + std::string("*/g.xml"),
         [](const Workspace& w) {
             w.put("g.xml", "g\n");
             w.put("g.xml.BAK", "the only original of g.xml\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Workspace w(false, "tar_lang=<a>,</a>\n");
        w.put("in.xml", o);
        ASSERT_EQ(w.run({"-b", "in.xml"}).status, 0);
        c.plant(w);
        const auto before = snapshot(w.dir.path().string());
        Result r = w.run({"-b", "--log", c.log, "in.xml"});
        EXPECT_EQ(r.status, 1);
        const std::string kind = c.kind.starts_with("the .BAK of *")
                                     ? "the .BAK of " + w.path("g.xml")
                                     : c.kind;
        EXPECT_EQ(r.out, "Unable to convert in.xml: its log " + w.path(c.log) + " is " + kind +
                             ", which quelmix never writes to; it was not changed\n");
        EXPECT_NE(r.err.find("quelmix: start in.xml"), std::string::npos) << r.err;
        EXPECT_TRUE(snapshot(w.dir.path().string()) == before) << "a file was touched";
    }
}

}  // namespace

namespace {

// A reader that holds a shared lock on the file or on its .BAK for as long
// as the run takes (flock -s, or an fcntl read lock of what it reads) is no
// run: the run converts, status 0. Two runs still exclude each other (a
// second run, in HarmlessNeighboursNeverFailARun).
int shared_flock(int fd, off_t) { return ::flock(fd, LOCK_SH | LOCK_NB); }

int read_lock_of_bytes(int fd, off_t bytes) {
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = bytes;
    return ::fcntl(fd, F_SETLK, &fl);
}

TEST(OtherPrograms, AReadersSharedLockIsNoRun) {
    const std::string o = "<TEXT><Tag>t</Tag><a>caf\xE9</a></TEXT>\n";
    struct Case {
        const char* what;
        const char* name;
        int (*lock)(int fd, off_t bytes);  // 0 once the lock is held
    };
    const Case cases[] = {
        {"flock -s on the file", "in.xml", shared_flock},
        {"flock -s on its .BAK", "in.xml.BAK", shared_flock},
        {"an fcntl read lock of the file's bytes", "in.xml", read_lock_of_bytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Workspace w(false, "tar_lang=<a>,</a>\n");
        w.put("in.xml", o);
        w.put("in.xml.BAK", "an old original\n");
        const int fd = ::open(w.path(c.name).c_str(), O_RDONLY);
        ASSERT_EQ(c.lock(fd, static_cast<off_t>(o.size())), 0);
        Result r = w.run({"-b", "in.xml"});
        ::close(fd);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(w.file("in.xml"), converted(o, "-b", "tar_lang=<a>,</a>\n"));
        EXPECT_EQ(w.file("in.xml.BAK"), o);
    }
}

}  // namespace
