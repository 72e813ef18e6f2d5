// Runs on file systems that do less than most: ext2 and ext3, which cannot
// reserve space (and move a file's times as they refuse); ramfs, which keeps
// no extended attributes, with a file bind-mounted at a second name. Each is
// mounted by the test in a mount namespace of its own (root only).
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers.h"

using namespace testing_support;

namespace {

// The run's own reservation is no change by another program, whatever it
// returns: a conversion that grows, and a sparse file decoded (whose
// reservation covers exactly the ranges the write fills).
TEST(OldFileSystems, TheRunsOwnReservationIsNoOtherProgramsChange) {
    const std::string ini = "tar_lang=<a>,</a>\n";
    const std::string encode = "<TEXT><Tag>t</Tag><a>caf\xE9 \xE8</a></TEXT>\n";
    const std::string decode = "<TEXT><Tag>t</Tag><a>caf&#233; &#232;</a></TEXT>\n";
    struct Case {
        const char* what;
        const char* option;
        std::string text;
    };
    const Case cases[] = {
        {"a conversion that grows", "-b", encode + encode},
        {"a sparse file decoded", "-c", decode + std::string(1 << 20, '\0') + decode},
    };
    for (const char* type : {"ext2", "ext3"}) {
        SmallDisk disk(16, type);
        if (!disk.mounted()) GTEST_SKIP() << disk.skip();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(type) + ": " + c.what);
            Workspace w(false, ini);
            const std::string in = disk / "in.xml";
            write_file(in, c.text);
            if (c.text.find('\0') != std::string::npos) {
                // The zeros as a hole.
                ASSERT_EQ(::truncate(in.c_str(), 0), 0);
                write_file(in, decode);
                ASSERT_EQ(::truncate(in.c_str(), static_cast<off_t>(c.text.size() - decode.size())), 0);
                FILE* f = std::fopen(in.c_str(), "ab");
                ASSERT_NE(f, nullptr);
                std::fwrite(decode.data(), 1, decode.size(), f);
                std::fclose(f);
                ASSERT_EQ(read_file(in), c.text);
            }
            Result r = w.run({c.option, in});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(read_file(in), converted(c.text, c.option, ini));
            EXPECT_EQ(read_file(in + ".BAK"), c.text);
            fs::remove(in);
            fs::remove(in + ".BAK");
        }
    }
}

// Where the file system keeps no tags (ramfs), a file that another mount
// reaches by another name (the file bound over a second name, or its folder
// bound elsewhere) is refused under every name, as a file with a hard link
// is: a run killed under one name would go unseen by a run under the other,
// which would convert the half-converted file again. A file of one name
// there converts as always.
TEST(OldFileSystems, AFileThatAnotherMountReachesIsNotConvertedWithoutTags) {
    const std::string ini = "tar_lang=<a>,</a>\n";
    const std::string o = "<TEXT><Tag>t</Tag><a>caf\xE9</a></TEXT>\n";
    SmallDisk disk(0, "ramfs");
    if (!disk.mounted()) GTEST_SKIP() << disk.skip();
    ScratchDir elsewhere;
    const std::string f = disk / "f.xml", g = disk / "g.xml", bound_folder = elsewhere.path().string();
    struct Case {
        const char* what;
        std::string bind_from, bind_to;  // nothing bound where empty
        std::vector<std::string> names;  // each refused; a file of one name converts
    };
    const Case cases[] = {
        {"a file of one name", "", "", {f}},
        {"the file bound over a second name", f, g, {f, g}},
        {"its folder bound elsewhere", disk.path(), bound_folder, {f, bound_folder + "/f.xml"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Workspace w(false, ini);
        write_file(f, o);
        write_file(g, "");
        if (!c.bind_from.empty()) {
            ASSERT_EQ(::mount(c.bind_from.c_str(), c.bind_to.c_str(), nullptr, MS_BIND, nullptr), 0);
        }
        for (const std::string& name : c.names) {
            SCOPED_TRACE(name);
            Result r = w.run({"-b", name});
            if (c.bind_from.empty()) {
                EXPECT_EQ(r.status, 0) << r.out;
                EXPECT_EQ(read_file(f), converted(o, "-b", ini));
                continue;
            }
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.out.find(" has other names (a hard link, a symbolic link, or a bind mount), and its file "
                                 "system keeps no mark on the file itself"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(read_file(f), o);
        }
        if (!c.bind_from.empty()) ::umount2(c.bind_to.c_str(), MNT_DETACH);
        fs::remove(f + ".BAK");
    }
}

}  // namespace
