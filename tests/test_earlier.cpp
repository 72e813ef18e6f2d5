// A run that finds the mark of an earlier run: what it makes of the input
// and of the name .BAK, and that it finishes the earlier job rather than
// converting again. The content converts differently a second time (bytes of
// 128 and more beside references such as "&#038;#065;"), so that a second
// conversion cannot pass unseen.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "helpers.h"

using namespace testing_support;

namespace {

const std::string original = "<R>\n<TEXT><Tag>T1</Tag><a>&#038;#065; caf\xE9 &#233;t&#233;</a><b>\xE0</b></TEXT>\n"
                             "<TEXT><Tag>T2</Tag><a>&#038;#066; \xE8&#232;</a></TEXT>\n</R>\n";

const std::string finished_line = "An earlier run on in.xml had finished: in.xml is converted and in.xml.BAK holds "
                                  "the original\n";
const std::string interrupted_line = "An earlier run on in.xml was interrupted; in.xml.BAK holds the original\n";

TEST(EarlierRun, AFinishedRunIsCompletedNeverConvertedAgain) {
    for (const char* mode : {"-b", "-c", "-a"}) {
        SCOPED_TRACE(mode);
        Workspace w(false);
        const std::string c = converted(original, mode);
        // A second conversion would show in the file, or (-b gives bytes
        // below 128 only) in the backup made of it.
        if (std::string(mode) != "-b") {
            ASSERT_NE(converted(c, mode), c);
        }
        // What a kill between the input's last flush and the mark's removal
        // leaves behind.
        w.put("in.xml", c);
        w.put("in.xml.BAK", original);
        w.put("in.xml.quelmix-run", "");
        Result r = w.run({mode, "in.xml"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), finished_line);
        EXPECT_EQ(w.file("in.xml"), c);
        EXPECT_EQ(w.file("in.xml.BAK"), original);
        EXPECT_FALSE(w.exists("in.xml.quelmix-run"));
    }
}

TEST(EarlierRun, ARunThatDiedBeforeItsFirstEditIsDoneAfresh) {
    Workspace w(false);
    w.put("in.xml", original);
    w.put("in.xml.BAK", original);
    w.put("in.xml.quelmix-run", "12345\n");
    Result r = w.run({"-c", "in.xml"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(w.file("in.xml"), converted(original, "-c"));
    EXPECT_EQ(w.file("in.xml.BAK"), original);
    EXPECT_FALSE(w.exists("in.xml.quelmix-run"));
}

// With a mark present, the name .BAK holds the original only when it is a
// regular file of its own. Anything else stops the run, which touches
// nothing, and its line says what it found.
TEST(EarlierRun, WhatStandsAtTheBackupsNameWithAMarkPresent) {
    const std::string damaged = original.substr(0, 40) + "ZZZZ" + original.substr(44);
    struct Case {
        const char* what;
        std::function<void(const Workspace&)> plant;
        std::string out;
    };
    const std::string not_its_backup =
        "An earlier run on in.xml was interrupted, and in.xml.BAK is not its backup; in.xml may be incomplete\n";
    const Case cases[] = {
        {"the original", [](const Workspace& w) { w.put("in.xml.BAK", original); }, interrupted_line},
        {"a hard link to another file",
         [](const Workspace& w) {
             w.put("victim", "the victim's own bytes\n");
             fs::create_hard_link(w.path("victim"), w.path("in.xml.BAK"));
         },
         interrupted_line},
        {"a hard link to the input",
         [](const Workspace& w) { fs::create_hard_link(w.path("in.xml"), w.path("in.xml.BAK")); }, not_its_backup},
        {"a symbolic link to the input",
         [](const Workspace& w) { fs::create_symlink("in.xml", w.path("in.xml.BAK")); }, not_its_backup},
        {"a symbolic link to a copy of the input",
         [&](const Workspace& w) {
             w.put("copy", damaged);
             fs::create_symlink("copy", w.path("in.xml.BAK"));
         },
         not_its_backup},
        {"a FIFO", [](const Workspace& w) { ::mkfifo(w.path("in.xml.BAK").c_str(), 0600); }, not_its_backup},
        {"a directory", [](const Workspace& w) { fs::create_directory(w.path("in.xml.BAK")); }, not_its_backup},
        {"nothing", [](const Workspace&) {},
         "An earlier run on in.xml was interrupted and left no backup in.xml.BAK; in.xml may be incomplete\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        for (const char* mode : {"-b", "-c"}) {
            Workspace w(false);
            w.put("in.xml", damaged);
            w.put("in.xml.quelmix-run", "");
            k.plant(w);
            w.put("quelmix.log", "");
            auto before = snapshot(w.dir.path().string());
            Result r = w.run({mode, "in.xml"});
            EXPECT_EQ(r.status, 1) << mode;
            EXPECT_EQ(r.out, k.out) << mode;
            auto after = snapshot(w.dir.path().string());
            after.erase("quelmix.log");
            before.erase("quelmix.log");
            EXPECT_TRUE(after == before) << mode << ": a file was touched";
        }
    }
}

TEST(EarlierRun, ABackupHeldByAnotherRunIsLeftAlone) {
    for (bool marked : {false, true}) {
        SCOPED_TRACE(marked ? "with a mark" : "without a mark");
        Workspace w(false);
        w.put("in.xml", original);
        w.put("in.xml.BAK", original);
        if (marked) w.put("in.xml.quelmix-run", "");
        // The lock a run converting in.xml.BAK holds.
        platform::File lock(::open(w.path("in.xml.BAK").c_str(), O_RDONLY));
        ASSERT_EQ(platform::try_lock(lock), 0);
        const int held = lock.release();
        auto before = snapshot(w.dir.path().string());
        Result r = w.run({"-c", "in.xml"});
        ::close(held);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Another run on in.xml.BAK is in progress; in.xml was not changed\n");
        auto after = snapshot(w.dir.path().string());
        after.erase("quelmix.log");
        EXPECT_TRUE(after == before);
    }
}

// The tag on the input names its run's mark and the size of its backup: a
// mark's text and a .BAK's bytes may be anybody's, the tag only of one who
// may write the file. A run killed after its last write, then its mark
// replaced, or its .BAK replaced by a copy of the converted file (and the
// mark's text by a bare one, which names no backup): without the tag, the
// first is taken for its mark, and the second for a run that died before
// its first edit, which would convert the file a second time.
TEST(EarlierRun, OnlyTheMarkAndTheBackupThatTheTagNamesAreTheRuns) {
    Workspace w(true);
    w.log_to_stderr();
    w.put("in.xml", original);
    const long writes = call_count(w.run({"-c", "in.xml"}, "count"), "write");
    w.put("in.xml", original);
    fs::remove(w.bak);
    const long last_flush = call_count(calls_at(w, {"-c", "in.xml"}, "write:" + std::to_string(writes)), "sync") + 1;
    const std::string c = converted(original, "-c");
    ASSERT_NE(c.size(), original.size());
    for (bool replace_mark : {true, false}) {
        SCOPED_TRACE(replace_mark ? "its mark replaced" : "its .BAK replaced");
        w.put("in.xml", original);
        fs::remove(w.bak);
        fs::remove(w.mark);
        Child run = w.start({"-c", "in.xml"}, "pause:sync:" + std::to_string(last_flush));
        ASSERT_TRUE(wait_for_stderr(run, "paused"));
        kill_program(run);
        (void)wait_program(run);
        ASSERT_EQ(w.file("in.xml"), c);
        ASSERT_TRUE(w.exists("in.xml.quelmix-run"));
        if (replace_mark) {
            // A copy renamed over it: made while the mark is there, it is
            // another file (a file made after a removal may get its inode).
            w.put("copy", w.file("in.xml.quelmix-run"));
            fs::rename(w.path("copy"), w.mark);
        } else {
            w.put("in.xml.quelmix-run", "1\n");  // in place: the same file
            w.put("in.xml.BAK", c);
        }
        const auto before = snapshot(w.dir.path().string());
        Result r = w.run({"-c", "in.xml"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, replace_mark ? "quelmix: in.xml.quelmix-run is not the mark that in.xml carries; it is left "
                                        "as it is, and in.xml was not changed (see \"Finishing an interrupted run\" "
                                        "in docs/safety.md, or SAFETY in the manual page)\n"
                                      : "An earlier run on in.xml was interrupted, and in.xml.BAK is not its backup; "
                                        "in.xml may be incomplete\n");
        EXPECT_TRUE(snapshot(w.dir.path().string()) == before) << "a file was touched";
    }
}

// A mark that cannot be written completely is removed again: a mark stands
// only for a run that may have edited the input. A later edit of the input
// and a run then convert it with no word of an interrupted run.
TEST(EarlierRun, AMarkThatCannotBeWrittenIsNotLeftBehind) {
    Workspace w(true);
    w.log_to_stderr();  // the run's only write is then the mark's
    w.put("in.xml", original);
    Result r = w.run({"-c", "in.xml"}, "fail:write:1:ENOSPC:once");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Unable to write in.xml.quelmix-run: No space left on device; in.xml was not changed, and "
                     "in.xml.BAK now holds it as it is\n");
    EXPECT_FALSE(w.exists("in.xml.quelmix-run"));
    EXPECT_EQ(w.file("in.xml"), original);

    const std::string edited = original + "<TEXT><Tag>T3</Tag><a>&#038;#067;</a></TEXT>\n";
    w.put("in.xml", edited);
    r = w.run({"-c", "in.xml"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(w.file("in.xml"), converted(edited, "-c"));
    EXPECT_EQ(w.file("in.xml.BAK"), edited);
}

// Something at the mark's name that no run made (a directory, a link) is
// not taken for a mark: the run stops, saying so, and claims nothing about
// the .BAK.
TEST(EarlierRun, WhatIsNotAMarkAtTheMarksName) {
    for (const char* what : {"a directory", "a symbolic link", "a file of the user's", "a hard link to the input"}) {
        SCOPED_TRACE(what);
        Workspace w(false);
        w.put("in.xml", original);
        w.put("in.xml.BAK", "an unrelated file\n");
        const std::string kind = what;
        if (kind == "a directory") fs::create_directory(w.mark);
        else if (kind == "a symbolic link") fs::create_symlink("in.xml", w.mark);
        else if (kind == "a file of the user's") w.put("in.xml.quelmix-run", "keep me\n");
        else fs::create_hard_link(w.in, w.mark);
        Result r = w.run({"-c", "in.xml"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "quelmix: in.xml.quelmix-run is not a mark of quelmix; in.xml was not "
                         "changed\n");
        EXPECT_EQ(w.file("in.xml"), original);
        EXPECT_EQ(w.file("in.xml.BAK"), "an unrelated file\n");
        EXPECT_TRUE(w.exists("in.xml.quelmix-run"));  // never removed: no run made it
    }
}

// The same command twice: the second run changes nothing (what -b made
// holds no byte of 128 or more), so the .BAK that holds the original stays
// as it is; it is not replaced by the converted file. A run that changes
// nothing where there is no .BAK makes one.
TEST(EarlierRun, TheSameCommandTwiceKeepsTheOriginal) {
    Workspace w(false);
    w.put("in.xml", original);
    ASSERT_EQ(w.run({"-b", "in.xml"}).status, 0);
    const std::string c = w.file("in.xml");
    Result again = w.run({"-b", "in.xml"});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(w.file("in.xml"), c);
    EXPECT_EQ(w.file("in.xml.BAK"), original);
    const std::vector<std::string> lines = log_messages(w.path("quelmix.log"));
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "in.xml was not changed: in.xml.BAK is left as it was") !=
                lines.end());
    fs::remove(w.path("in.xml.BAK"));
    EXPECT_EQ(w.run({"-b", "in.xml"}).status, 0);
    EXPECT_EQ(w.file("in.xml.BAK"), c);
}

// A run refused before its first edit leaves the file as it found it: not
// only its bytes, but its times and the disk it takes (the space for the
// conversion is reserved only once the run is sure to edit).
TEST(EarlierRun, ARefusalBeforeTheFirstEditLeavesTheFileAsItWas) {
    Workspace w(true);
    w.log_to_stderr();  // the run's only write is then the mark's
    std::string grows;
    for (int r = 0; r < 2000; ++r) grows += "<TEXT><Tag>T" + std::to_string(r) + "</Tag><a>" + std::string(200, '\xE9') + "</a></TEXT>\n";
    w.put("in.xml", grows);
    struct stat before {}, after {};
    ASSERT_EQ(::stat(w.in.c_str(), &before), 0);
    ::usleep(20000);  // not a wait for an event: time passes, so that a change now would show in the times
    Result r = w.run({"-b", "in.xml"}, "fail:write:1:ENOSPC:once");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Unable to write in.xml.quelmix-run: No space left on device; in.xml was not changed, and "
                     "in.xml.BAK now holds it as it is\n");
    ASSERT_EQ(::stat(w.in.c_str(), &after), 0);
    EXPECT_EQ(w.file("in.xml"), grows);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(after.st_blocks, before.st_blocks);
}

}  // namespace
