// A run stopped by a signal at random moments of a real conversion: SIGINT,
// SIGTERM and SIGHUP restore the input and exit with 128 + the signal;
// SIGKILL (long test) leaves the input or its backup whole, and reports which
// phases of the run were hit.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>
#include <random>

#include "helpers.h"

using namespace testing_support;

namespace {

// About 10 MB of records in four languages, two of them 8-bit.
std::string big_input() {
    std::mt19937 rng(5);
    std::string s;
    for (int i = 0; s.size() < 10'000'000; ++i) {
        s += "<TEXT>\r\n  <Tag>ID" + std::to_string(i) + "</Tag>\r\n  <en>Open the file</en>\r\n  <fr>Ouvrir le fichier s\xE9lectionn\xE9</fr>\r\n  <ru>";
        for (int k = 0; k < 30; ++k) s += static_cast<char>(0xC0 + rng() % 64);
        s += "</ru>\r\n  <de>\xD6" "ffnen</de>\r\n</TEXT>\r\n";
    }
    return s;
}

class KillTest : public ::testing::Test {
protected:
    ScratchDir dir;
    std::string prog = dir / "quelmix";
    std::string o = big_input();
    std::string c;

    void SetUp() override {
        fs::create_symlink(quelmix_binary(), prog);
        write_file(dir / "quelmix.ini", "tar_lang=<en>,</en>,<fr>,</fr>,<ru>,</ru>,<de>,</de>\n");
        write_file(dir / "in.xml", o);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run_program({prog, "-b", "in.xml"}, dir.path().string()).status, 0);
        clean_run = std::chrono::steady_clock::now() - start;
        c = read_file(dir / "in.xml");
    }

    void fresh() {
        for (const char* name : {"in.xml.BAK", "in.xml.quelmix-run", "in.xml.BAK.quelmix-tmp", "quelmix.log"})
            fs::remove(dir / name);
        write_file(dir / "in.xml", o);
    }

    // Starts a run and sends sig after the given delay; returns its result.
    Result signalled(int sig, std::chrono::microseconds delay) {
        Child child = start_program({prog, "-b", "in.xml"}, dir.path().string());
        std::this_thread::sleep_for(delay);
        ::kill(child.pid, sig);
        return wait_program(child);
    }

    std::chrono::steady_clock::duration clean_run{};
};

TEST_F(KillTest, StopSignalsRestoreTheInput) {
    std::mt19937 rng(11);
    auto span = std::chrono::duration_cast<std::chrono::microseconds>(clean_run);
    int stopped = 0;
    for (int trial = 0; trial < 12; ++trial) {
        int sig = (int[]){SIGINT, SIGTERM, SIGHUP}[trial % 3];
        fresh();
        Result r = signalled(sig, std::chrono::microseconds(rng() % std::max<long>(1, span.count())));
        std::string i = read_file(dir / "in.xml");
        SCOPED_TRACE("trial " + std::to_string(trial) + " status " + std::to_string(r.status));
        if (r.status == 0) {
            EXPECT_TRUE(i == c);  // finished before the signal came
        } else {
            EXPECT_EQ(r.status, 128 + sig);
            EXPECT_TRUE(i == o);
            EXPECT_FALSE(fs::exists(dir / "in.xml.quelmix-run"));
            ++stopped;
        }
    }
    EXPECT_GT(stopped, 0);
}

// Which part of a run the kill came in, from what it left behind.
std::string phase(const ScratchDir& dir, const std::string& o, const std::string& c) {
    bool bak = fs::exists(dir / "in.xml.BAK"), mark = fs::exists(dir / "in.xml.quelmix-run");
    std::string i = read_file(dir / "in.xml");
    if (!mark) return i == c ? "end" : "backup";
    if (i == o) return "reserve or walk";
    if (i == c) return "end";
    return bak ? "edit" : "?";
}

TEST_F(KillTest, RandomKillsLoseNothing) {
    std::mt19937 rng(2026);
    auto span = std::chrono::duration_cast<std::chrono::microseconds>(clean_run);
    std::map<std::string, int> phases;
    for (int trial = 0; trial < 60; ++trial) {
        fresh();
        // Half of the kills fall in the last fifth of the run, where the sweep
        // writes the file.
        long t = std::max<long>(1, span.count());
        long at = trial % 2 ? static_cast<long>(rng() % t) : t * 4 / 5 + static_cast<long>(rng() % (t / 4 + 1));
        Result r = signalled(SIGKILL, std::chrono::microseconds(at));
        std::string i = read_file(dir / "in.xml");
        bool bak_ok = fs::exists(dir / "in.xml.BAK") && read_file(dir / "in.xml.BAK") == o;
        SCOPED_TRACE("trial " + std::to_string(trial));
        EXPECT_TRUE(i == o || i == c || bak_ok);
        ++phases[r.status == 0 ? "finished" : phase(dir, o, c)];
        // And a second run never destroys the original.
        Result again = run_program({prog, "-b", "in.xml"}, dir.path().string());
        if (again.status != 0) {
            EXPECT_EQ(again.status, 1);
            EXPECT_TRUE(read_file(dir / "in.xml.BAK") == o);
        } else {
            EXPECT_TRUE(read_file(dir / "in.xml") == c);
        }
    }
    std::string seen;
    for (auto& [p, n] : phases) seen += " " + p + "=" + std::to_string(n);
    std::printf("kill phases hit (clean run %.0f ms):%s\n",
                std::chrono::duration<double, std::milli>(clean_run).count(), seen.c_str());
    RecordProperty("phases", seen);
}

}  // namespace
