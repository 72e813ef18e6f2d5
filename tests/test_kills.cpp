// A run stopped by a signal at calls of a real conversion picked at random
// (by a seed that replays them): SIGINT, SIGTERM and SIGHUP restore the
// input and exit with 128 + the signal; SIGKILL leaves the input or its
// backup whole, and reports which phases of the run were hit. And a stop signal in each phase of a run ends
// it within 0.1 s of processing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <random>

#include "helpers.h"

using namespace testing_support;

namespace {

// About 10 MB of records in four languages, two of them 8-bit, one holding
// a reference to a reference (it decodes differently a second time).
std::string big_input() {
    std::mt19937 rng(5);
    std::string s;
    for (int i = 0; s.size() < 10'000'000; ++i) {
        s += "<TEXT>\r\n  <Tag>ID" + std::to_string(i) + "</Tag>\r\n  <en>Open the file</en>\r\n  <fr>Ouvrir le fichier s\xE9lectionn\xE9</fr>\r\n  <ru>";
        for (int k = 0; k < 30; ++k) s += static_cast<char>(0xC0 + rng() % 64);
        s += "</ru>\r\n  <de>\xD6" "ffnen &#038;#065;</de>\r\n</TEXT>\r\n";
    }
    return s;
}

// Runs of the fault-injection build, each held at a call picked at random
// (a pause point) and signalled there: the trials are random, but each one
// is a call of the run that the seed names, so a failure replays.
class KillTest : public ::testing::Test {
protected:
    Workspace w{true, "tar_lang=<en>,</en>,<fr>,</fr>,<ru>,</ru>,<de>,</de>\n"};
    const std::string ini = w.file("quelmix.ini");
    std::string o = big_input();
    std::string c;
    const unsigned seed = trial_seed();
    std::mt19937 rng{seed};
    // The calls of each kind of a clean run in each mode, and the writes
    // before its final write (once the mark is tied to the input).
    std::map<std::string, std::string> counts;
    std::map<std::string, long> writes_before_output;

    void SetUp() override {
        for (const std::string mode : {"-b", "-c", "-a"}) {
            fresh();
            counts[mode] = w.run({mode, "in.xml"}, "count").err;
            fresh();
            // (With the log where the trials have it: its writes are counted.)
            const std::string marked = w.run({mode, "in.xml"}, "mark:tag:2").err;
            ASSERT_NE(marked.find("passed"), std::string::npos) << marked;
            writes_before_output[mode] = call_count(marked.substr(marked.find("passed")), "write");
            fresh();
            ASSERT_GT(call_count(counts[mode], "write"), writes_before_output[mode]) << mode;
        }
        fresh();
        ASSERT_EQ(w.run({"-b", "in.xml"}).status, 0);
        c = w.file("in.xml");
    }

    // A new input file: the one before may carry the tie of a killed run's
    // mark, which is no longer there.
    void fresh() {
        for (const char* name : {"in.xml", "in.xml.BAK", "in.xml.quelmix-run", "quelmix.log"}) fs::remove(w.path(name));
        w.put("in.xml", o);
    }

    // A pause point of a run in mode: half of them in its final write, where
    // the file is written.
    std::string pick(const std::string& mode, int trial) {
        if (trial % 2) return random_point(counts[mode], rng);
        const long from = writes_before_output[mode] + 1, to = call_count(counts[mode], "write");
        return "write:" + std::to_string(from + static_cast<long>(rng() % static_cast<unsigned long>(to - from + 1)));
    }

    // Starts a run held at the point and sends sig there; its result.
    Result signalled(int sig, const std::string& point, const std::string& mode = "-b") {
        Child child = w.start({mode, "in.xml"}, "pause:" + point);
        // A run whose calls differ from the count's may end first: it is
        // taken as it ends.
        if (wait_for_stderr(child, "paused")) ::kill(child.pid, sig);
        return wait_program(child);
    }
};

TEST_F(KillTest, StopSignalsRestoreTheInput) {
    int stopped = 0;
    for (int trial = 0; trial < 12; ++trial) {
        int sig = (int[]){SIGINT, SIGTERM, SIGHUP}[trial % 3];
        const std::string n = pick("-b", trial);
        SCOPED_TRACE("trial " + std::to_string(trial) + ", signal " + std::to_string(sig) + " at " + n + ", " +
                     replay_hint(seed));
        fresh();
        Result r = signalled(sig, n);
        const Left left = Left::in(w.dir.path().string());
        if (r.status == 0) {
            expect_converted(left, o, c);  // the run had ended before the signal came
        } else if (left.finished(o, c)) {
            // The signal came once the converted file was on disk (as its
            // mark went): the run ends by it all the same, and its log says
            // how it had ended.
            EXPECT_EQ(r.status, 128 + sig) << r.out;
            const std::string log = w.file("quelmix.log");
            EXPECT_NE(log.find("as the run ended; the run had ended with status 0"), std::string::npos) << log;
            EXPECT_EQ(log.find("at the key wait"), std::string::npos);  // there was none
        } else {
            EXPECT_EQ(r.status, 128 + sig) << r.out;
            EXPECT_TRUE(left.file_is(o)) << left.describe(o, c);
            EXPECT_FALSE(left.mark);
            ++stopped;
        }
    }
    EXPECT_GT(stopped, 0);
}

// Which part of a run the kill came in, from what it left behind.
std::string phase(const Left& left, const std::string& o, const std::string& c) {
    if (!left.mark) return left.file_is(c) ? "end" : "backup";
    if (left.file_is(o)) return "reserve or walk";
    if (left.file_is(c)) return "end";
    return left.has_bak ? "edit" : "?";
}

// Killed at calls picked at random in each mode, then run again in the same
// mode: a run killed after its mark was removed had finished; any other
// leaves the file or its backup whole, and the re-run finishes the job (exit
// 0 with the file converted exactly once) or stops with the backup whole.
TEST_F(KillTest, RandomKillsLoseNothing) {
    const std::string modes[] = {"-b", "-c", "-a"};
    std::map<std::string, std::string> converted_by;
    for (const std::string& mode : modes) converted_by[mode] = converted_fast(o, mode, ini);
    std::map<std::string, int> phases;
    for (int trial = 0; trial < trials(60, 6); ++trial) {
        const std::string& mode = modes[trial % 3];
        const std::string& cm = converted_by[mode];
        const std::string n = pick(mode, trial);
        SCOPED_TRACE("trial " + std::to_string(trial) + " " + mode + ", killed at " + n + ", " + replay_hint(seed));
        fresh();
        Result r = signalled(SIGKILL, n, mode);
        Left left = Left::in(w.dir.path().string());
        EXPECT_TRUE(left.keeps(o, cm)) << left.describe(o, cm);
        ++phases[r.status == 0 ? "finished" : phase(left, o, cm)];
        if (r.status == 0 || left.finished(o, cm)) continue;
        // And a second run finishes the job or stops; it never destroys the
        // original, nor converts twice.
        Result again = w.run({mode, "in.xml"});
        expect_rerun(again, Left::in(w.dir.path().string()), o, cm);
        if (HasFailure()) return;
    }
    std::string seen;
    for (auto& [p, n] : phases) seen += " " + p + "=" + std::to_string(n);
    std::printf("kill phases hit:%s\n", seen.c_str());
    RecordProperty("phases", seen);
}

// --- a stop signal in each phase ---------------------------------------

// Records of about 110 bytes; 8-bit text unless plain.
std::string records_of(std::size_t size, bool plain, const std::string& name = "") {
    std::string s;
    for (int i = 0; s.size() < size; ++i) {
        s += "<TEXT><Tag>" + (name.empty() ? "ID" + std::to_string(i) : name) + "</Tag><a>Open the file ";
        s += plain ? "now, please" : "s\xE9lectionn\xE9";
        s += "</a><b>" + std::string(plain ? "Open" : "\xD6" "ffnen") + " &#038;#065;</b></TEXT>\r\n";
    }
    return s;
}

// A write in the middle of the final write of the input: of the writes after
// the space for it is reserved (the log on standard error).
long middle_output_write(const Workspace& w) {
    const long before = call_count(calls_at(w, {"-b", "in.xml"}, "allocate:1"), "write");
    Workspace probe(true, w.file("quelmix.ini"));
    probe.log_to_stderr();
    probe.put("in.xml", w.file("in.xml"));
    const long all = call_count(probe.run({"-b", "in.xml"}, "count"), "write");
    EXPECT_GT(all - before, 2) << "the final write is not in pieces";
    return before + 1 + (all - before) / 2;
}

// Processor time of this process so far, in seconds.
double own_cpu_seconds() {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Stop {
    const char* phase;
    std::function<void(const Workspace&)> setup;  // the input, and what an earlier run left
    std::string mode;
    std::function<std::string(const Workspace&)> pause;  // a point inside the phase
    bool restores = false;                                // the input was edited: a restore follows
    bool log_to_stderr = false;                           // the run's writes are its own files' only
};

// The run is held at a point inside the phase, the signal comes there, and
// the processor time the run uses from then on is measured. Before editing
// nothing may have changed; after, the input is restored (its cost is
// allowed for).
void stop_in_every_phase(std::size_t size) {
    if (free_disk_bytes() < 8 * static_cast<long long>(size)) GTEST_SKIP() << machine_cannot("not enough free disk");
    const std::string ini = "tar_lang=<a>,</a>,<b>,</b>\n";
    const std::string encoded = records_of(size, false);
    const std::string plain = records_of(size, true);
    // 30 000 records of one name: some 500 000 warnings (16 lines a record at most).
    const std::string same_names = records_of(30000 * 110, false, "same");
    const Stop stops[] = {
        {"backup", [&](const Workspace& w) { w.put("in.xml", encoded); }, "-b",
         [](const Workspace&) { return std::string("pause:copy:2"); }},
        {"directory", [&](const Workspace& w) { w.put("in.xml", encoded); }, "-b",
         [](const Workspace&) { return std::string("pause:read:10"); }},
        {"warnings", [&](const Workspace& w) { w.put("in.xml", same_names); }, "-b",
         [](const Workspace&) { return std::string("pause:write:100000"); }},
        {"detection", [&](const Workspace& w) { w.put("in.xml", plain); }, "-a",
         [](const Workspace&) { return std::string("pause:write:30000"); }},
        {"walk", [&](const Workspace& w) { w.put("in.xml", encoded); }, "-b",
         [](const Workspace&) { return std::string("pause:write:30000"); }},
        {"final write", [&](const Workspace& w) { w.put("in.xml", encoded); }, "-b",
         [&](const Workspace& w) { return "pause:write:" + std::to_string(middle_output_write(w)); },
         true, true},
        {"check of an earlier run",
         [&](const Workspace& w) {
             w.put("in.xml", converted_fast(encoded, "-b", ini));
             w.put("in.xml.BAK", encoded);
             w.put("in.xml.quelmix-run", "");
         },
         "-b", [](const Workspace&) { return std::string("pause:read:20"); }},
    };
    // What the restore of such an input costs, copied in the kernel.
    double restore_cost = 0;
    {
        Workspace w(false, ini);
        w.put("from", encoded);
        double before = own_cpu_seconds();
        fs::copy_file(w.path("from"), w.path("to"));
        restore_cost = own_cpu_seconds() - before;
    }
    for (const Stop& stop : stops) {
        SCOPED_TRACE(stop.phase);
        Workspace w(true, ini);
        stop.setup(w);
        if (stop.log_to_stderr) w.log_to_stderr();
        std::string plan = stop.pause(w);
        auto before = snapshot(w.dir.path().string());
        before.erase("quelmix.log");
        Child child = w.start({stop.mode, "in.xml"}, plan);
        ASSERT_TRUE(wait_for_stderr(child, "paused")) << plan;
        double at_signal = cpu_seconds_of(child);
        ::kill(child.pid, SIGINT);
        Result r = wait_program(child);
        double after_signal = r.cpu_seconds - at_signal;
        EXPECT_EQ(r.status, 128 + SIGINT) << r.out;
        EXPECT_LT(after_signal, 0.1 + (stop.restores ? 2 * restore_cost : 0.0));
        auto after = snapshot(w.dir.path().string());
        after.erase("quelmix.log");
        if (stop.restores) {
            EXPECT_EQ(w.file("in.xml"), before["in.xml"]);
            EXPECT_FALSE(w.exists("in.xml.quelmix-run"));
        } else if (!w.exists("in.xml.BAK") || before.count("in.xml.BAK")) {
            EXPECT_TRUE(after == before) << "a file changed";
        } else {
            // Stopped after its backup was made: only the backup is new.
            EXPECT_EQ(w.file("in.xml.BAK"), before["in.xml"]);
            after.erase("in.xml.BAK");
            EXPECT_TRUE(after == before) << "a file changed";
        }
        std::printf("%-40s %.3f s of processing after the signal\n", stop.phase, after_signal);
    }
}

TEST(StopSignals, EndEveryPhaseWithinATenthOfASecond) { stop_in_every_phase(9'000'000); }

TEST(StopSignals, EndEveryPhaseOfALargeRunWithinATenthOfASecond) { stop_in_every_phase(400'000'000); }

// How many pause lines a running child has written to its standard error;
// waits until it has written more than `seen`, or has ended (-1).
long pauses_after(const Child& child, long seen) {
    for (;;) {
        const std::string err = stderr_so_far(child);
        long n = 0;
        for (std::size_t at = err.find("paused "); at != std::string::npos; at = err.find("paused ", at + 1)) ++n;
        if (n > seen) return n;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
            return -1;
        ::usleep(200);
    }
}

// On a slow disk, at a steady trickle: from a point inside the phase on,
// every call of the kind that does the phase's work (the backup's copies,
// the reads of the input, the writes of the log or of the converted file)
// is held by a pause and let go 10 ms later, as a disk or a share that takes
// that long over each would; the signal comes at one of them (the sixth, or
// the second of the backup's three copies), as the run waits there. The run must end within a tenth of a second of it (and
// the margin that a loaded machine needs): a few more calls, not a block of
// work before it looks again.
TEST(StopSignals, AreNoticedWithinATenthOfASecondOnASlowDisk) {
    const std::string ini = "tar_lang=<a>,</a>,<b>,</b>\n";
    const std::string encoded = records_of(9'000'000, false);
    const struct {
        const char* phase;
        std::string input;
        std::string mode;
        std::string from;  // KIND:N, the first call held
        long signal_at = 6;  // the signal comes at this one of them
        bool restores = false;
        bool log_to_stderr = false;
        bool earlier_run = false;
    } phases[] = {
        {"backup", encoded, "-b", "copy:1", 2},  // of three copies
        {"directory", encoded, "-b", "read:5"},
        {"warnings", records_of(30000 * 110, false, "same"), "-b", "write:100000"},
        {"detection", records_of(9'000'000, true), "-a", "write:30000"},
        {"walk", encoded, "-b", "write:30000"},
        {"final write", encoded, "-b", "", 6, true, true},
        {"check of an earlier run", converted_fast(encoded, "-b", ini), "-b", "read:10", 6, false, false, true},
    };
    const double trickle = 0.010, margin = 0.4;
    for (const auto& p : phases) {
        SCOPED_TRACE(p.phase);
        Workspace w(true, ini);
        if (p.log_to_stderr) w.log_to_stderr();
        w.put("in.xml", p.input);
        const std::string from = p.from.empty() ? "write:" + std::to_string(middle_output_write(w)) : p.from;
        if (p.earlier_run) {
            w.put("in.xml.BAK", encoded);
            w.put("in.xml.quelmix-run", "");
        }
        Child child = w.start({p.mode, "in.xml"}, "pause:" + from + ":every");
        long seen = 0;
        for (; seen < p.signal_at; ::kill(child.pid, SIGCONT)) {
            ASSERT_GT(seen = pauses_after(child, seen), 0) << "the run ended before its pause at " << from;
            ::usleep(static_cast<useconds_t>(trickle * 1e6));
        }
        const double cpu_at_signal = cpu_seconds_of(child);
        const auto at_signal = std::chrono::steady_clock::now();
        ::kill(child.pid, SIGINT);
        long after = 0;
        for (long n = seen; (n = pauses_after(child, n)) > 0; ++after) {
            if (after < 100) ::usleep(static_cast<useconds_t>(trickle * 1e6));  // (then the bound is broken)
            ::kill(child.pid, SIGCONT);
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - at_signal).count();
        Result r = wait_program(child);
        EXPECT_EQ(r.status, 128 + SIGINT) << r.out;
        EXPECT_LT(took, 0.1 + margin) << after << " calls held after the signal";
        EXPECT_LT(r.cpu_seconds - cpu_at_signal, 0.1);
        if (p.restores || p.earlier_run) {
            EXPECT_EQ(w.file("in.xml"), p.input);
        } else {
            Left left = Left::in(w.dir.path().string(), "in.xml");
            EXPECT_EQ(left.file, p.input);
            EXPECT_FALSE(left.mark);
        }
        std::printf("%-24s %.3f s after the signal, %ld calls held\n", p.phase, took, after);
    }
}

// A stop request while the input is being restored ends the restore too:
// the input is then not whole, and the status and the line say so.
TEST(StopSignals, ASecondSignalDuringTheRestore) {
    const std::string ini = "tar_lang=<a>,</a>,<b>,</b>\n";
    const std::string o = records_of(9'000'000, false);  // the restore copies it in three pieces
    Workspace w(true, ini);
    w.log_to_stderr();
    w.put("in.xml", o);
    Result counted = w.run({"-b", "in.xml"}, "count");
    const long backup_copies = call_count(counted, "copy");
    w.put("in.xml", o);
    fs::remove(w.bak);
    const long middle = middle_output_write(w);
    // Held in the middle of the final write, then in the restore's second copy.
    Child child = w.start({"-b", "in.xml"}, "pause:write:" + std::to_string(middle) + ",pause:copy:" +
                                                std::to_string(backup_copies + 2));
    ASSERT_TRUE(wait_for_stderr(child, "paused write"));
    ::kill(child.pid, SIGINT);
    ASSERT_TRUE(wait_for_stderr(child, "paused copy"));
    double at_signal = cpu_seconds_of(child);
    ::kill(child.pid, SIGINT);
    Result r = wait_program(child);
    EXPECT_LT(r.cpu_seconds - at_signal, 0.1);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out,
              "quelmix: in.xml could not be restored (a stop signal ended the restore); in.xml.BAK holds the original\n");
    EXPECT_EQ(w.file("in.xml.BAK"), o);
    EXPECT_TRUE(w.exists("in.xml.quelmix-run"));
}

// A run stopped by a signal dies by it once its input is restored, so that
// a shell running it in a loop sees the signal and stops the loop (as it
// stops for any program that Ctrl-C ends); the status is 128 + n all the
// same. The signal reaches the shell and the run together, as the terminal
// sends it to the foreground process group.
TEST(StopSignals, AStoppedRunDiesByItsSignalSoThatALoopStops) {
    const std::string ini = "tar_lang=<a>,</a>,<b>,</b>\n";
    const std::string o = records_of(3'000'000, false);
    Workspace w(true, ini);
    w.log_to_stderr();
    w.put("a.xml", o);
    w.put("b.xml", o);
    w.put("in.xml", o);
    const long middle = middle_output_write(w);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        w.put("in.xml", o);
        fs::remove(w.bak);
        Result r = w.run({"-b", "in.xml"}, "signal:write:" + std::to_string(middle) + ":" +
                                                (sig == SIGINT ? "INT" : sig == SIGTERM ? "TERM" : "HUP"));
        EXPECT_EQ(r.status, 128 + sig);
        EXPECT_EQ(r.signal, sig);
        EXPECT_EQ(r.out, "quelmix: in.xml was not converted and is as it was; in.xml.BAK holds the original\n");
        EXPECT_EQ(w.file("in.xml"), o);
        EXPECT_FALSE(w.exists("in.xml.quelmix-run"));
    }
    // The loop of the README, with Ctrl-C while it converts its first file.
    RunOptions group;
    group.own_process_group = true;
    group.timeout_seconds = 20;  // a loop that went on waits at its next pause
    group.env.push_back("QUELMIX_FAULTS=pause:write:" + std::to_string(middle));
    Child loop = start_program({"/bin/bash", "-c",
                                "for f in a.xml b.xml; do ./quelmix -b \"$f\" </dev/null || echo \"FAILED: $f\"; "
                                "done; echo 'the loop went on'"},
                               w.dir.path().string(), group);
    ASSERT_TRUE(wait_for_stderr(loop, "paused"));
    ::kill(-loop.pid, SIGINT);
    Result r = wait_program(loop);
    EXPECT_EQ(r.signal, SIGINT) << r.out;
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("the loop went on"), std::string::npos) << r.out;
    EXPECT_EQ(w.file("a.xml"), o);
    EXPECT_EQ(w.file("b.xml"), o);
    EXPECT_FALSE(w.exists("b.xml.BAK"));
}

}  // namespace
