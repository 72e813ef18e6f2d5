// Files that another user put beside the input in a folder that everyone
// may write (sticky, as /tmp is): a mark or a .BAK there is never taken for
// a run's, never replaced and never removed, and the run stops before its
// first edit, naming the file and its owner. Two users of their own (uids
// that no account has) and root play the parts; only root can have them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers.h"

using namespace testing_support;

namespace {

constexpr long victim = 64101, other = 64102;

const std::string ini = "tar_lang=<a>,</a>\n";
const std::string original = "<TEXT><Tag>t</Tag><a>caf\xE9</a></TEXT>\n";

// A folder that everyone may write, sticky, with the program beside it.
struct SharedFolder : Workspace {
    SharedFolder() : Workspace(false, ini) {
        ::chmod(dir.path().c_str(), 01777);
        put("in.xml", original);
        own("in.xml", victim);
    }
    void own(const std::string& name, long uid) const {
        ASSERT_EQ(::lchown(path(name).c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)), 0);
    }
    // Another user's file at a name.
    void plant(const std::string& name, const std::string& bytes) const {
        put(name, bytes);
        own(name, other);
    }
    Result run_as(long uid, const std::vector<std::string>& args) const {
        RunOptions o;
        o.as_uid = uid;
        return run(args, "", o);
    }
};

TEST(OtherUsers, AnotherUsersMarkOrBackupIsNeverTakenForTheRunsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << machine_cannot("needs root to be two users");
    const std::string foreign_mark = "quelmix: in.xml.quelmix-run is another user's file (owner uid 64102), not one "
                                     "of quelmix's: it is left as it is, and in.xml was not changed\n";
    const std::string foreign_bak = "quelmix: in.xml.BAK is another user's file (owner uid 64102), not one of "
                                    "quelmix's: it is left as it is, and in.xml was not changed\n";
    struct Case {
        const char* what;
        long runner;  // the victim, or root (0)
        bool own_bak;  // the victim's own old .BAK beside the other user's mark
        const char* bak;   // what the other user put at the .BAK's name (nullptr: nothing)
        const char* mark;  // ... and at the mark's name
        std::string out;
    };
    const Case cases[] = {
        // Without the owner's rule, a forged mark says "finished" or
        // "interrupted", and names the other user's .BAK or the victim's
        // old one as holding the original.
        {"a forged mark and .BAK", victim, false, "<TEXT><Tag>t</Tag><a>caf&#233;</a></TEXT>\n", "1\n", foreign_mark},
        {"a forged mark beside the victim's old .BAK", victim, true, nullptr, "1\n", foreign_mark},
        {"a .BAK", victim, false, "anything\n", nullptr, foreign_bak},
        {"a forged mark and .BAK, root converting", 0, false, "<TEXT><Tag>t</Tag><a>caf&#233;</a></TEXT>\n", "1\n",
         foreign_mark},
        // Root would rename its backup over it, removing it.
        {"a .BAK, root converting", 0, false, "anything\n", nullptr, foreign_bak},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedFolder w;
        if (c.own_bak) {
            w.put("in.xml.BAK", "an old original\n");
            w.own("in.xml.BAK", victim);
        }
        if (c.bak) w.plant("in.xml.BAK", c.bak);
        if (c.mark) w.plant("in.xml.quelmix-run", c.mark);
        w.put("quelmix.log", "");
        w.own("quelmix.log", c.runner);
        auto before = snapshot(w.dir.path().string());
        Result r = w.run_as(c.runner, {"-b", "in.xml"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.out, c.out);
        auto after = snapshot(w.dir.path().string());
        before.erase("quelmix.log");
        after.erase("quelmix.log");
        EXPECT_TRUE(after == before) << "a file was touched";
        struct stat st;
        EXPECT_EQ(::lstat(w.path(c.mark ? "in.xml.quelmix-run" : "in.xml.BAK").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, static_cast<uid_t>(other));
    }
}

// Root trusts the file's owner's own: a run of the victim's that died
// before its first edit is done afresh by root.
TEST(OtherUsers, RootTrustsTheMarkOfTheFilesOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << machine_cannot("needs root to be two users");
    SharedFolder w;
    for (const char* name : {"in.xml.BAK", "in.xml.quelmix-run"}) {
        w.put(name, std::string(name).ends_with(".BAK") ? original : "1\n");
        w.own(name, victim);
    }
    Result r = w.run_as(0, {"-b", "in.xml"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(w.file("in.xml"), converted(original, "-b", ini));
    EXPECT_EQ(w.file("in.xml.BAK"), original);
    EXPECT_FALSE(w.exists("in.xml.quelmix-run"));
}

}  // namespace
