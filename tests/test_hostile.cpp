// Hostile inputs, backup names and configuration files, each run end to end
// with a timeout; where a run converts, the fast pass is compared with the
// direct pass. And the input's metadata after a run.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "helpers.h"

using namespace testing_support;

namespace {

class HostileTest : public ::testing::Test {
protected:
    ScratchDir dir;
    std::string prog = dir / "quelmix";
    void SetUp() override {
        fs::create_symlink(quelmix_binary(), prog);
        write_file(dir / "quelmix.ini", "tar_lang=<a>,</a>,<b>,</b>\n");
    }
    Result quelmix(const std::vector<std::string>& args, const RunOptions& options = {}) {
        std::vector<std::string> argv{prog};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions o = options;
        o.timeout_seconds = 20;
        return run_program(argv, dir.path().string(), o);
    }
    std::string file(const std::string& name) { return read_file(dir / name); }

    // The program as it ships (the fast pass) and the direct pass on the same
    // input and INI must give the same bytes and log messages.
    void same_as_reference(const std::string& input, const std::string& ini, const std::string& what) {
        SCOPED_TRACE(what);
        std::string bytes[2];
        std::vector<std::string> logs[2];
        for (int reference = 0; reference < 2; ++reference) {
            write_file(dir / "quelmix.ini", ini);
            write_file(dir / "in.xml", input);
            fs::remove(dir / "in.xml.BAK");
            write_file(dir / "quelmix.log", "");
            RunOptions o;
            if (reference) o.env.push_back("QUELMIX_PASS=reference");
            Result r = quelmix({"in.xml"}, o);
            // 1: an INI that names no marker pair converts nothing.
            ASSERT_EQ(r.status, ini.starts_with("tar_lang=\n") ? 1 : 0) << r.out;
            bytes[reference] = file("in.xml");
            logs[reference] = log_messages(dir / "quelmix.log");
        }
        EXPECT_TRUE(bytes[0] == bytes[1]);
        EXPECT_TRUE(logs[0] == logs[1]);
    }
};

TEST_F(HostileTest, OnlyARegularFileIsOpened) {
    fs::create_directory(dir / "a-directory");
    ASSERT_EQ(::mkfifo((dir / "a-fifo").c_str(), 0600), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock_path = dir / "a-socket";
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_symlink(dir / "loop2", dir / "loop1");
    fs::create_symlink(dir / "loop1", dir / "loop2");
    for (std::string name : {"absent.xml", "a-directory", "a-fifo", "a-socket", "dangling", "loop1"}) {
        Result r = quelmix({"-b", name});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.out, "Unable to open " + name + "\n");
        EXPECT_FALSE(fs::exists(dir / (name + ".BAK"))) << name;
    }
    for (std::string device : {"/dev/null", "/dev/zero"}) {
        Result r = quelmix({"-b", device});
        EXPECT_EQ(r.status, 1) << device;
        EXPECT_EQ(r.out, "Unable to open " + device + "\n");
    }
    ::close(sock);
}

TEST_F(HostileTest, ALinkToAFileConvertsTheFileAndKeepsTheLink) {
    write_file(dir / "target.xml", "<TEXT><Tag>t</Tag><a>\xE0</a>");
    fs::create_symlink("target.xml", dir / "link.xml");
    Result r = quelmix({"-b", "link.xml"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "link.xml"));
    EXPECT_EQ(file("target.xml"), "<TEXT><Tag>t</Tag><a>&#224;</a>");
    EXPECT_EQ(file("link.xml.BAK"), "<TEXT><Tag>t</Tag><a>\xE0</a>");
}

TEST_F(HostileTest, WhateverStandsAtTheBackupsNameIsNeverWrittenThrough) {
    const std::string o = "<TEXT><Tag>t</Tag><a>\xE0</a>";
    const std::string c = "<TEXT><Tag>t</Tag><a>&#224;</a>";
    const std::string victim = "the victim's own bytes\n";
    struct Case {
        const char* what;
        std::function<void()> plant;
        int status;
        const char* out;
    };
    const Case cases[] = {
        {"a link to a victim", [&] { fs::create_symlink("victim", dir / "in.xml.BAK"); }, 0, nullptr},
        {"a hard link to a victim", [&] { fs::create_hard_link(dir / "victim", dir / "in.xml.BAK"); }, 0, nullptr},
        {"a FIFO", [&] { ::mkfifo((dir / "in.xml.BAK").c_str(), 0600); }, 0, nullptr},
        {"a directory", [&] { fs::create_directory(dir / "in.xml.BAK"); }, 1,
         "Unable to write backup in.xml.BAK: a directory has that name; in.xml was not changed\n"},
        {"a hard link to the input", [&] { fs::create_hard_link(dir / "in.xml", dir / "in.xml.BAK"); }, 1,
         "Unable to write backup in.xml.BAK: it is the file itself; in.xml was not changed\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        fs::remove_all(dir / "in.xml.BAK");
        write_file(dir / "victim", victim);
        write_file(dir / "in.xml", o);
        k.plant();
        Result r = quelmix({"-b", "in.xml"});
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(file("victim"), victim);
        if (k.status == 0) {
            EXPECT_EQ(file("in.xml"), c);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "in.xml.BAK")));
            EXPECT_EQ(file("in.xml.BAK"), o);
        } else {
            EXPECT_EQ(r.out, k.out);
            EXPECT_EQ(file("in.xml"), o);
        }
    }
}

std::string records(int n, const std::string& body) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "<TEXT><Tag>R" + std::to_string(i) + "</Tag>" + body + "\n";
    return s;
}

TEST_F(HostileTest, OddInputsAndConfigurationsConvertAsTheDirectPassDoes) {
    std::mt19937 rng(99);
    std::string random_bytes(1 << 20, '\0');
    for (char& c : random_bytes) c = static_cast<char>(rng());
    const std::string ini = "tar_lang=<a>,</a>,<b>,</b>\ndest_code=1\n";
    std::string split;  // markers and references across the window edges 8185..8199
    for (int at = 8185; at < 8200; ++at)
        split += "<TEXT><Tag>S" + std::to_string(at) + "</Tag>" + std::string(static_cast<std::size_t>(at) - 20, ' ') +
                 "<a>\xE0&#224;</a><b>&#22" + std::string(1, '\xE1') + "</b>";
    struct Case {
        const char* what;
        std::string input;
        std::string ini;
    };
    const Case cases[] = {
        {"an empty file", "", ini},
        {"NUL bytes throughout", std::string(5000, '\0') + "<TEXT><Tag>\0</Tag><a>\0\xE0</a>" + std::string(100, '\0'), ini},
        {"1 MiB of random bytes", random_bytes, ini},
        {"a 100 000-byte tag name", "<TEXT><Tag>" + std::string(100000, 'n') + "</Tag><a>\xE0</a>", ini},
        {"unterminated markers", "<TEXT><Tag>t</Tag><a>\xE0<b>\xE1</b><TEXT><Tag>u</Tag><a>\xE2", ini},
        {"<TEXT> inside contents", "<TEXT><Tag>t</Tag><a>x<TEXT>\xE0</a><b><TEXT><Tag>in</Tag>\xE1</b>", ini},
        {"markers split at the window edges", split, ini},
        {"mixed CRLF and LF", "<TEXT>\r\n<Tag>t</Tag>\n<a>\xE0\r\n\xE1</a>\r<b>\n</b>\r\n", ini},
        {"100 000 records", records(100000, "<a>x</a><b>y</b>") + "<TEXT><Tag>last</Tag><a>\xE0</a>", ini},
        {"an INI with NUL bytes", records(3, "<a>\xE0</a>"), std::string("tar_lang=<a>,</a>\0junk\ndest_code=1\n", 32)},
        {"an INI with 10 000-byte lines", records(3, "<a>\xE0</a>"),
         std::string(10000, 'x') + "\ntar_lang=<a>,</a>\n#" + std::string(10000, 'c') + "\ndest_code=1\n"},
        {"an INI with 100 sections", records(3, "<a>\xE0</a>"),
         [] {
             std::string s;
             for (int i = 0; i < 100; ++i) s += "[s" + std::to_string(i) + "]\ntar_lang=<a>,</a>\ndest_code=1\n";
             return s;
         }()},
        {"an INI with nine values", records(3, "<a>\xE0</a><b>\xE1</b>"),
         "tar_lang=<a>,</a>,<b>,</b>,<c>,</c>,<d>,</d>,<e>\ndest_code=1\n"},
        {"an INI with keys without values", records(3, "<a>\xE0</a>"), "tar_lang=\ndest_code=\n"},
        {"equal opening and closing markers", records(4, "|\xE0|x|\xE1|"), "tar_lang=|,|\ndest_code=1\n"},
    };
    for (const Case& c : cases) same_as_reference(c.input, c.ini, c.what);
}

TEST_F(HostileTest, TheInputKeepsItsInodeLinksModeAndAttributes) {
    const std::string o = "<TEXT><Tag>t</Tag><a>\xE0</a>";
    for (unsigned mode : {0600u, 0640u, 0755u, 04755u}) {
        SCOPED_TRACE(mode);
        fs::remove(dir / "in.xml.BAK");
        fs::remove(dir / "other-name.xml");
        write_file(dir / "in.xml", o);
        ASSERT_EQ(::chmod((dir / "in.xml").c_str(), mode), 0);
        fs::create_hard_link(dir / "in.xml", dir / "other-name.xml");
        bool has_xattr = ::setxattr((dir / "in.xml").c_str(), "user.quelmix-test", "kept", 4, 0) == 0;
        struct stat before, after, bak;
        ::stat((dir / "in.xml").c_str(), &before);
        RunOptions strict;
        strict.umask = 077;
        ASSERT_EQ(quelmix({"-b", "in.xml"}, strict).status, 0);
        ::stat((dir / "in.xml").c_str(), &after);
        ::stat((dir / "in.xml.BAK").c_str(), &bak);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_nlink, 2u);
        EXPECT_EQ(after.st_mode & 07777, mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(file("other-name.xml"), "<TEXT><Tag>t</Tag><a>&#224;</a>");  // the other link sees it
        EXPECT_EQ(bak.st_mode & 07777, mode & 0777);  // never setuid or setgid, never wider
        EXPECT_TRUE(S_ISREG(bak.st_mode));
        if (!has_xattr && mode == 0600u)
            std::printf("note: no user extended attributes on %s: that check is skipped\n", dir.path().c_str());
        if (has_xattr) {
            char value[8] = {};
            EXPECT_EQ(::getxattr((dir / "in.xml").c_str(), "user.quelmix-test", value, sizeof value), 4);
            EXPECT_STREQ(value, "kept");
        }
    }
}

// The input keeps its ACL (entries for another user and group, and the
// mask), through a conversion and through a run that fails after its first
// edit and puts the original back: the file is edited, and restored, in
// place, never replaced by a new one.
TEST(HostileModes, TheInputKeepsItsAclThroughAConversionAndARestore) {
    const std::string setfacl = "/usr/bin/setfacl", getfacl = "/usr/bin/getfacl";
    if (!fs::exists(setfacl) || !fs::exists(getfacl))
        GTEST_SKIP() << not_set_up("no setfacl or getfacl (Debian's acl package)");
    const std::string o = "<TEXT><Tag>t</Tag><a>\xE0</a>";
    struct Case {
        const char* what;
        std::string faults;
        int status;
        std::string after;
    };
    const Case cases[] = {
        {"a conversion", "", 0, "<TEXT><Tag>t</Tag><a>&#224;</a>"},
        // The first write is the mark's; the second the input's own.
        {"a failed write, restored", "fail:write:2:EIO:once", 2, o},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Workspace w(true, "tar_lang=<a>,</a>\n");
        w.log_to_stderr();  // the writes are the run's own
        w.put("in.xml", o);
        ASSERT_EQ(::chmod(w.in.c_str(), 0640), 0);
        Result set = run_program({setfacl, "-m", "u:65534:rw-,g:65534:r--,m::rw-", w.in});
        if (set.status != 0) GTEST_SKIP() << machine_cannot("no ACLs on " + w.dir.path().string() + ": " + set.err);
        auto acl = [&] {
            Result r = run_program({getfacl, "--omit-header", "--numeric", w.in});
            EXPECT_EQ(r.status, 0) << r.err;
            return r.out;
        };
        const std::string before = acl();
        ASSERT_NE(before.find("user:65534:rw-"), std::string::npos) << before;
        struct stat st_before {}, st_after {};
        ASSERT_EQ(::stat(w.in.c_str(), &st_before), 0);
        Result r = w.run({"-b", "in.xml"}, c.faults);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(w.file("in.xml"), c.after);
        EXPECT_EQ(acl(), before);
        ASSERT_EQ(::stat(w.in.c_str(), &st_after), 0);
        EXPECT_EQ(st_after.st_ino, st_before.st_ino);
        EXPECT_EQ(st_after.st_mode, st_before.st_mode);
    }
}

// Files at the names the backup is built under are a user's, not the
// program's: the old scratch name, and the name the new backup is linked
// under before it is renamed into place (planted while the run is held at its
// first call).
TEST(HostileNames, AUsersFileAtTheBackupsScratchNamesIsNeverTouched) {
    Workspace w(true);
    const std::string o = "<TEXT><Tag>t</Tag><a>\xE0</a>";
    const std::string users = "the user's own bytes\n";
    w.put("in.xml", o);
    w.put("in.xml.BAK.quelmix-tmp", users);
    Child child = w.start({"-b", "in.xml"}, "pause:open:1");
    ASSERT_TRUE(wait_for_stderr(child, "paused"));
    const std::string own_name = "in.xml.BAK.quelmix-" + std::to_string(child.pid);
    w.put(own_name, users);
    ::kill(child.pid, SIGCONT);
    Result r = wait_program(child);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(w.file("in.xml.BAK"), o);
    EXPECT_EQ(w.file("in.xml.BAK.quelmix-tmp"), users);
    EXPECT_EQ(w.file(own_name), users);
}

// A file's owner may convert it: its setuid and setgid bits, which the
// kernel clears when the owner writes, are put back. The backup never has
// them.
TEST(HostileModes, TheOwnerKeepsSetuidAndSetgid) {
    if (::geteuid() != 0) GTEST_SKIP() << machine_cannot("needs root, to run as another user");
    ScratchDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    fs::copy_file(quelmix_binary(), dir / "quelmix");  // the build tree may not be readable by that user
    write_file(dir / "quelmix.ini", "tar_lang=<a>,</a>\n");
    for (unsigned mode : {04755u, 02775u, 06775u}) {
        SCOPED_TRACE(mode);
        std::string in = dir / "in.xml";
        fs::remove(in + ".BAK");
        write_file(in, "<TEXT><Tag>t</Tag><a>\xE0</a>");
        ASSERT_EQ(::chown(in.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(in.c_str(), mode), 0);  // after the chown, which clears them
        RunOptions nobody;
        nobody.as_nobody = true;
        Result r = run_program({dir / "quelmix", "-b", "in.xml"}, dir.path().string(), nobody);
        ASSERT_EQ(r.status, 0) << r.out;
        struct stat st, bak;
        ::stat(in.c_str(), &st);
        ::stat((in + ".BAK").c_str(), &bak);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(bak.st_mode & 07777, mode & 0777);
        EXPECT_EQ(read_file(in), "<TEXT><Tag>t</Tag><a>&#224;</a>");
    }
}

// A mode that another program sets during a run is no change of the file's
// bytes, and the run leaves it as that program set it: only the setuid and
// setgid bits that the run's own writes cleared are put back.
TEST(HostileModes, AModeSetByAnotherProgramDuringARunStays) {
    const struct {
        unsigned found, set;  // the mode the run finds, and the one another program sets
    } cases[] = {{0644, 0600}, {04755, 0755}, {02775, 0775}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.found);
        Workspace w(true);
        w.log_to_stderr();
        w.put("in.xml", "<TEXT><Tag>t</Tag><a>\xE0</a>");
        ASSERT_EQ(::chmod(w.in.c_str(), c.found), 0);
        Child child = w.start({"-b", "in.xml"}, "pause:copy:1");
        ASSERT_TRUE(wait_for_stderr(child, "paused"));
        ASSERT_EQ(::chmod(w.in.c_str(), c.set), 0);
        ::kill(child.pid, SIGCONT);
        Result r = wait_program(child);
        EXPECT_EQ(r.status, 0) << r.out;
        struct stat st;
        ASSERT_EQ(::stat(w.in.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.set);
        EXPECT_EQ(w.file("in.xml"), "<TEXT><Tag>t</Tag><a>&#224;</a>");
    }
}

// A folder that may be searched and written but not read: its entries
// cannot be flushed, so no backup can be put there safely. The run stops
// before it names one, and an old .BAK there stays as it is.
TEST(HostileModes, AFolderThatCannotBeReadGetsNoBackup) {
    if (::geteuid() != 0) GTEST_SKIP() << machine_cannot("needs root, to run as another user");
    ScratchDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    fs::copy_file(quelmix_binary(), dir / "quelmix");
    write_file(dir / "quelmix.ini", "tar_lang=<a>,</a>\n");
    const std::string d = dir / "d";
    fs::create_directory(d);
    write_file(d + "/in.xml", "<TEXT><Tag>t</Tag><a>\xE0</a>");
    write_file(d + "/in.xml.BAK", "an older original\n");
    for (const std::string& p : {d, d + "/in.xml", d + "/in.xml.BAK"}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(d.c_str(), 0333), 0);
    RunOptions nobody;
    nobody.as_nobody = true;
    Result r = run_program({dir / "quelmix", "-b", "d/in.xml"}, dir.path().string(), nobody);
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "Unable to write backup d/in.xml.BAK: Permission denied; d/in.xml was not changed\n");
    EXPECT_EQ(read_file(d + "/in.xml.BAK"), "an older original\n");
    EXPECT_EQ(read_file(d + "/in.xml"), "<TEXT><Tag>t</Tag><a>\xE0</a>");
}

// Root converting a user's file gives the backup the file's owner and group,
// so that the user can read their own backup.
TEST(HostileModes, RootGivesTheBackupTheInputsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << machine_cannot("needs root");
    Workspace w(false);
    w.put("in.xml", "<TEXT><Tag>t</Tag><a>\xE0</a>");
    ASSERT_EQ(::chown(w.in.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(w.in.c_str(), 0600), 0);
    ASSERT_EQ(w.run({"-b", "in.xml"}).status, 0);
    struct stat bak;
    ASSERT_EQ(::stat(w.bak.c_str(), &bak), 0);
    EXPECT_EQ(bak.st_uid, 65534u);
    EXPECT_EQ(bak.st_gid, 65534u);
    EXPECT_EQ(bak.st_mode & 07777, 0600u);
}

// Once the file is converted and on disk, a standard output that nobody
// reads any more does not turn the run into a failure.
TEST(HostileOutput, AClosedOutputIsNoFailure) {
    Workspace w(false);
    w.put("in.xml", "<TEXT><Tag>t</Tag><a>\xE0</a>");
    RunOptions broken;
    broken.stdout_broken_pipe = true;
    Result r = w.run({"-b", "in.xml"}, "", broken);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(w.file("in.xml"), "<TEXT><Tag>t</Tag><a>&#224;</a>");
    EXPECT_FALSE(w.exists("in.xml.quelmix-run"));
}

}  // namespace
