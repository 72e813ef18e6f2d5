// A power loss at every step of a conversion. The fault-injection build
// follows what the disk holds (fault.h: power): of a file the bytes it had
// when it was last flushed, of the directory the names it had when it was
// last flushed. After a power loss, each file may hold those bytes or the
// ones it was given since (a disk may have written them or not), and the
// directory those names or the later ones: every such state must keep the
// original (the file is O or C(O), or its .BAK is O), and a run started
// again from it must finish the job or stop at the interrupted run, never
// convert twice. And once a run has ended with status 0, what is on disk is
// C(O) with its .BAK O, whatever the disk did not write yet.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "helpers.h"

using namespace testing_support;

namespace {

const std::string ini = "tar_lang=<a>,</a>,<b>,</b>\n";
const char* const names[] = {"in.xml", "in.xml.BAK", "in.xml.quelmix-run"};

// Content whose conversion differs the second time.
std::string twice_different() {
    std::string s = "<R>\n";
    for (int r = 0; r < 6; ++r)
        s += "<TEXT><Tag>T" + std::to_string(r) + "</Tag><a>&#038;#065; caf\xE9 &#233;t&#233;</a><b>\xE0 &#224;</b>"
             "</TEXT>\n";
    return s + "</R>\n";
}

using State = std::map<std::string, std::string>;  // name -> bytes; a name not there is absent

std::uint64_t inode_of(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// Every state the disk may hold after the power loss that the run in w
// wrote out to `out`.
std::set<State> states_after_power_loss(const Workspace& w, const std::string& out) {
    std::map<std::string, std::uint64_t> on_disk, now;
    std::istringstream listed(read_file(out + "/names"));
    for (std::string line; std::getline(listed, line);) {
        std::size_t space = line.find(' ');
        on_disk[line.substr(space + 1)] = std::stoull(line.substr(0, space));
    }
    for (const char* name : names)
        if (std::uint64_t ino = inode_of(w.path(name)); ino != 0) now[name] = ino;
    auto flushed = [&](std::uint64_t ino) {
        const std::string p = out + "/" + std::to_string(ino);
        return fs::exists(p) ? read_file(p) : std::string();  // never flushed: no bytes on disk
    };
    // The bytes the file at a name was given since, where that name still
    // names it (an inode number may have come back for another file).
    auto latest = [&](const std::string& name, std::uint64_t ino) {
        auto it = now.find(name);
        return it != now.end() && it->second == ino ? w.file(name) : flushed(ino);
    };
    std::set<State> states;
    for (const auto* listing : {&on_disk, &now}) {
        std::vector<std::pair<std::string, std::uint64_t>> present;
        for (const char* name : names)
            if (auto it = listing->find(name); it != listing->end()) present.emplace_back(name, it->second);
        for (unsigned mask = 0; mask < (1u << present.size()); ++mask) {
            State st;
            for (std::size_t k = 0; k < present.size(); ++k)
                st[present[k].first] =
                    (mask >> k) & 1 ? latest(present[k].first, present[k].second) : flushed(present[k].second);
            states.insert(st);
        }
    }
    return states;
}

// Runs the fault-injection build on a fresh copy of `start` with a power
// loss at the n-th mutating call (when), or with the power lost as the run
// ends (n = 0); the states the disk may hold, and the run's status.
std::set<State> lose_power(const State& start, const std::string& mode, long n, const char* when, bool tags,
                           int& status) {
    Workspace w(true, ini);
    w.log_to_stderr();
    for (const auto& [name, bytes] : start) w.put(name, bytes);
    ScratchDir out;
    RunOptions o;
    o.env.push_back("QUELMIX_POWER=" + w.dir.path().string() + "|" + out.path().string());
    // Without tags, as on a file system that keeps none: the mark's tie to
    // the file is then not flushed with it.
    const std::string plan = "power:" + std::to_string(n) + ":" + when + (tags ? "" : ",fail:tag:1:ENOTSUP:always");
    status = w.run({mode, "in.xml"}, plan, o).status;
    return states_after_power_loss(w, out.path().string());
}

// What a run started again from a state does: it finishes the job (status
// 0, C(O) converted once, .BAK O) or stops at the interrupted run.
std::string describe(const State& st, const std::string& o, const std::string& c) {
    std::string d;
    for (const auto& [name, bytes] : st)
        d += " " + name + "=" + (bytes == o ? "O" : bytes == c ? "C(O)" : std::to_string(bytes.size()) + " bytes");
    return d;
}

void rerun(const State& st, const std::string& mode, const std::string& o, const std::string& c) {
    SCOPED_TRACE("run again on" + describe(st, o, c));
    Workspace w(false, ini);
    w.log_to_stderr();
    for (const auto& [name, bytes] : st) w.put(name, bytes);
    Result r = w.run({mode, "in.xml"});
    expect_rerun(r, Left::in(w.dir.path().string()), o, c);
}

TEST(PowerLoss, AtEveryCallTheOriginalIsKeptAndARerunFinishes) {
    const std::string changing = twice_different();
    // Nothing to convert in any mode: the run's backup is all it writes.
    const std::string plain = "<TEXT><Tag>T</Tag><a>plain text</a><b>more</b></TEXT>\n";
    struct Start {
        const char* what;
        std::string o;
        State files;
    };
    const Start starts[] = {
        {"a fresh run", changing, {{"in.xml", changing}}},
        // Its mark stands for this run: it makes no mark of its own.
        {"a run after one that died before its first edit", changing,
         {{"in.xml", changing}, {"in.xml.BAK", changing}, {"in.xml.quelmix-run", "1\n"}}},
        {"a run that changes nothing", plain, {{"in.xml", plain}}},
    };
    int states = 0, points = 0;
    for (bool tags : {true, false})
    for (const char* mode : {"-b", "-c", "-a"}) {
        for (const Start& start : starts) {
            const std::string& o = start.o;
            const std::string c = converted(o, mode, ini);
            ASSERT_EQ(c == o, o == plain);
            int status = 0;
            Workspace counter(true, ini);
            counter.log_to_stderr();
            for (const auto& [name, bytes] : start.files) counter.put(name, bytes);
            const long mutating =
                call_count(counter.run({mode, "in.xml"}, tags ? "count" : "count,fail:tag:1:ENOTSUP:always"), "mutating");
            ASSERT_GT(mutating, 5);
            std::set<State> seen;
            for (long n = 1; n <= mutating; ++n) {
                for (const char* when : {"before", "after"}) {
                    SCOPED_TRACE(std::string(mode) + ", " + start.what + (tags ? "" : ", no tags") + ", power lost " +
                                 when + " mutating call " + std::to_string(n));
                    ++points;
                    for (const State& st : lose_power(start.files, mode, n, when, tags, status)) {
                        ASSERT_EQ(status, 128 + SIGKILL);
                        auto has = [&](const char* name, const std::string& bytes) {
                            return st.count(name) && st.at(name) == bytes;
                        };
                        EXPECT_TRUE(has("in.xml", o) || has("in.xml", c) || has("in.xml.BAK", o))
                            << "the original is lost:" << describe(st, o, c);
                        // A run whose mark was gone had finished: a run now
                        // would be a second conversion, asked for.
                        const bool finished = !st.count("in.xml.quelmix-run") && has("in.xml", c) && has("in.xml.BAK", o);
                        if (!finished && seen.insert(st).second) {
                            ++states;
                            rerun(st, mode, o, c);
                        }
                        if (HasFailure()) return;
                    }
                }
            }
            // After the end of a run with status 0: on disk, whatever was
            // not written, the file is C(O) and its .BAK is O, and no mark.
            SCOPED_TRACE(std::string(mode) + ", " + start.what + (tags ? "" : ", no tags") +
                         ", power lost after the run ended");
            for (const State& st : lose_power(start.files, mode, 0, "", tags, status)) {
                EXPECT_EQ(status, 0);
                EXPECT_TRUE(st.count("in.xml") && st.at("in.xml") == c) << "the converted file is not on disk";
                EXPECT_TRUE(st.count("in.xml.BAK") && st.at("in.xml.BAK") == o) << "its .BAK is not on disk";
                EXPECT_FALSE(st.count("in.xml.quelmix-run"));
            }
            if (HasFailure()) return;
        }
    }
    std::printf("%d power losses, %d states of the disk run again\n", points, states);
}

}  // namespace
