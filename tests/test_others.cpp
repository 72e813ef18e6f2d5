// Files that another user put where a run looks, in a folder that everyone
// may write (sticky, as /tmp is): a mark or a .BAK there is never taken for
// a run's, never replaced and never removed, and the run stops before its
// first edit, naming the file and its owner; root's log is never written
// through another user's link or into another user's file there; an INI
// that another user owns or may write is not read. And what a log may be:
// never a FIFO or a device, never made wider than 0644 (0600 for root). Two
// users of their own (uids that no account has) and root play the parts;
// only root can have them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>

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
        // A copy of the program, which every user may run wherever the
        // build is.
        const fs::path prog = dir / program_file, built = fs::canonical(prog);
        fs::remove(prog);
        fs::copy_file(built, prog);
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

// Root's log in a folder that others can write: never through a link (the
// link's owner may own the folder too, which the system's own rule for
// links allows), never into another user's file. The run goes on, its
// lines on standard error, as where its log cannot be opened.
TEST(OtherUsers, RootsLogIsNeverAnotherUsersLinkOrFile) {
    if (::geteuid() != 0) GTEST_SKIP() << machine_cannot("needs root to be two users");
    ScratchDir outside;
    const std::string target = outside / "roots-file";
    write_file(target, "root's own file\n");
    struct Case {
        const char* what;
        long folder_owner;
        std::function<void(const std::string&)> plant;  // makes the log's name, which the other user owns
    };
    const Case cases[] = {
        {"a link to root's file", other, [&](const std::string& log) { fs::create_symlink(target, log); }},
        {"another user's file in root's folder", 0,
         [](const std::string& log) { write_file(log, "the other user's\n"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedFolder w;
        ScratchDir shared;  // open to everyone
        ::chmod(shared.path().c_str(), 01777);
        ASSERT_EQ(::chown(shared.path().c_str(), c.folder_owner, c.folder_owner), 0);
        const std::string log = shared / "quelmix.log";
        c.plant(log);
        ASSERT_EQ(::lchown(log.c_str(), other, other), 0);
        const std::string before = read_file(log);
        Result r = w.run_as(0, {"-b", "--log", log, "in.xml"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.err.find("Unable to open " + log + "\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("quelmix: start in.xml"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(target), "root's own file\n");
        EXPECT_EQ(read_file(log), before);
        EXPECT_EQ(w.file("in.xml"), converted(original, "-b", ini));
    }
}

// A new log is 0600 for root and 0644 for a user, whatever the umask.
TEST(OtherUsers, ANewLogIsNeverWiderThanTheUmaskWouldMakeIt) {
    if (::geteuid() != 0) GTEST_SKIP() << machine_cannot("needs root to be two users");
    for (long runner : {0L, victim}) {
        SCOPED_TRACE(runner);
        SharedFolder w;
        RunOptions o;
        o.as_uid = runner;
        o.umask = 0;
        Result r = w.run({"-b", "in.xml"}, "", o);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        struct stat st;
        ASSERT_EQ(::stat(w.path("quelmix.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, runner == 0 ? 0600u : 0644u);
    }
}

// An INI that another user owns (reached through XDG_CONFIG_HOME, as under
// "sudo -E"), or that others may write, is not read: it would say what is
// converted and where the log goes. The run stops before its input.
TEST(OtherUsers, AnIniOfAnotherUserIsNotRead) {
    if (::geteuid() != 0) GTEST_SKIP() << machine_cannot("needs root to be two users");
    struct Case {
        const char* what;
        long runner, ini_owner;
        unsigned mode;
        std::string why;
    };
    const Case cases[] = {
        {"root, another user's INI", 0, other, 0644, "owned by uid 64102, not by you or root"},
        {"a user, another user's INI", victim, other, 0644, "owned by uid 64102, not by you or root"},
        {"a user, an INI that every user may write", victim, victim, 0666, "writable by every user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedFolder w;
        const std::string config = w.path("config"), own = config + "/quelmix/quelmix.ini";
        fs::create_directories(config + "/quelmix");
        write_file(own, ini + "log_file=" + w.path("elsewhere.log") + "\n");
        ASSERT_EQ(::chown(own.c_str(), c.ini_owner, c.ini_owner), 0);
        ASSERT_EQ(::chmod(own.c_str(), c.mode), 0);
        w.put("quelmix.log", "");
        w.own("quelmix.log", c.runner);
        RunOptions o;
        o.as_uid = c.runner;
        o.env = {"XDG_CONFIG_HOME=" + config};
        Result r = w.run({"-b", "in.xml"}, "", o);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.out, "quelmix: " + own + " is not read: it is " + c.why + "; in.xml was not changed\n");
        EXPECT_EQ(w.file("in.xml"), original);
        EXPECT_FALSE(w.exists("in.xml.BAK"));
        EXPECT_FALSE(w.exists("elsewhere.log"));
    }
}

// A log that is no file to append to (a FIFO, with or without a reader; a
// device; a folder) is not opened, and never waited for: "Unable to open",
// and the run goes on with its lines on standard error.
TEST(LogFiles, AFifoOrADeviceIsNoLog) {
    struct Case {
        const char* what;
        std::string log;
        std::function<int(const std::string&)> plant;  // a descriptor to close after the run, or -1
    };
    const Case cases[] = {
        {"a FIFO", "", [](const std::string& log) { return ::mkfifo(log.c_str(), 0600), -1; }},
        {"a FIFO with a reader", "",
         [](const std::string& log) {
             ::mkfifo(log.c_str(), 0600);
             return ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
         }},
        {"a device", "/dev/null", [](const std::string&) { return -1; }},
        {"a folder", "", [](const std::string& log) { return fs::create_directory(log), -1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Workspace w(false, ini);
        w.put("in.xml", original);
        const std::string log = c.log.empty() ? w.path("the.log") : c.log;
        const int held = c.plant(log);
        RunOptions o;
        o.timeout_seconds = 10;
        Result r = w.run({"-b", "--log", log, "in.xml"}, "", o);
        if (held >= 0) ::close(held);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.err.find("Unable to open " + log + "\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("quelmix: summary"), std::string::npos) << r.err;
        EXPECT_EQ(w.file("in.xml"), converted(original, "-b", ini));
    }
}

// What a write takes from a file and only some may give back. A member of
// the file's group who is not its owner may not set its setuid or setgid
// bits again, which a write clears; only root may set capabilities again,
// which every write drops. Such a run is refused before its first edit; root
// converts a file with capabilities and puts them back.
TEST(OtherUsers, WhatAWriteDropsIsPutBackOrTheRunIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << machine_cannot("needs root to be two users");
    // cap_net_bind_service, permitted and effective (a capability set of
    // revision 2, little-endian).
    const std::string caps("\x01\x00\x00\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
    struct Case {
        const char* what;
        long runner;
        unsigned mode;
        bool capabilities;
        std::string refusal;  // empty: converted
    };
    const Case cases[] = {
        {"setgid, a member of its group", victim, 02775, false,
         "quelmix: in.xml is setuid or setgid, which a write clears and only its owner or root may set again; it was "
         "not changed\n"},
        {"setuid, a member of its group", victim, 04775, false,
         "quelmix: in.xml is setuid or setgid, which a write clears and only its owner or root may set again; it was "
         "not changed\n"},
        {"capabilities, a member of its group", victim, 0775, true,
         "quelmix: in.xml carries capabilities (security.capability), which a write drops and only root may set "
         "again; it was not changed\n"},
        {"capabilities, root", 0, 0775, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedFolder w;
        // The other user's file, of the victim's group, which may write it.
        ASSERT_EQ(::chown(w.in.c_str(), other, victim), 0);
        ASSERT_EQ(::chmod(w.in.c_str(), c.mode), 0);
        if (c.capabilities) {
            ASSERT_EQ(::setxattr(w.in.c_str(), "security.capability", caps.data(), caps.size(), 0), 0);
        }
        w.put("quelmix.log", "");
        w.own("quelmix.log", c.runner);
        Result r = w.run_as(c.runner, {"-b", "in.xml"});
        struct stat st;
        ASSERT_EQ(::stat(w.in.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        std::string now(64, '\0');
        const ssize_t n = ::getxattr(w.in.c_str(), "security.capability", now.data(), now.size());
        now.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        EXPECT_EQ(now, c.capabilities ? caps : "");
        if (c.refusal.empty()) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(w.file("in.xml"), converted(original, "-b", ini));
        } else {
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_EQ(r.out, c.refusal);
            EXPECT_EQ(w.file("in.xml"), original);
            EXPECT_FALSE(w.exists("in.xml.BAK"));
        }
    }
}

}  // namespace
