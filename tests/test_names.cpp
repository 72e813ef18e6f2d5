// Names are not identities: a run whose input's directory is swapped or
// renamed while it runs, an input with a second name (a hard link or a
// symbolic link) under which an earlier run was interrupted, and names near
// the longest that a directory holds. The contents convert differently a
// second time (bytes of 128 and more beside references such as
// "&#038;#065;"), so that a second conversion cannot pass unseen.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "helpers.h"

using namespace testing_support;

namespace {

const std::string ini = "tar_lang=<a>,</a>,<b>,</b>\n";

// About 3 MB: the final write goes in several pieces, so that a kill
// between two of them leaves a file that is neither O nor C(O).
std::string twice_different(int records = 30000) {
    std::string s = "<R>\n";
    for (int r = 0; r < records; ++r)
        s += "<TEXT><Tag>T" + std::to_string(r) + "</Tag><a>&#038;#065; caf\xE9 &#233;t&#233; \xE8&#038;#232;</a>"
             "<b>\xE0 &#224;</b></TEXT>\n";
    return s + "</R>\n";
}

// A directory with the program (the fault-injection build) and its INI.
struct Root {
    ScratchDir dir;
    Root() {
        fs::create_symlink(faulty_binary(), dir / "quelmix");
        write_file(dir / "quelmix.ini", ini);
        fs::create_directory(dir / "quelmix.log");  // log lines to standard error: the run's only writes are its files
    }
    std::string operator/(const std::string& name) const { return dir / name; }
    Result run(const std::vector<std::string>& args, const std::string& faults = "") const {
        std::vector<std::string> argv{dir / "quelmix"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions o;
        if (!faults.empty()) o.env.push_back("QUELMIX_FAULTS=" + faults);
        return run_program(argv, dir.path().string(), o);
    }
    Child start(const std::vector<std::string>& args, const std::string& faults) const {
        std::vector<std::string> argv{dir / "quelmix"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions o;
        o.env.push_back("QUELMIX_FAULTS=" + faults);
        return start_program(argv, dir.path().string(), o);
    }
};

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

// The path of the input's directory changes under a run, at each of its
// phases: the run goes on in the directory it started in, and nothing of the
// directory that took its path is touched. That one holds the damaged file
// of an interrupted run, whose .BAK is the only copy of its original.
TEST(Names, ASwappedOrRenamedDirectoryChangesNothingTheRunDoes) {
    const std::string o = twice_different(200), c = converted(o, "-b", ini);
    const std::string other = "<TEXT><Tag>x</Tag><a>half \xE9&#233;</a></TEXT>\n";
    const std::string other_original = "<TEXT><Tag>x</Tag><a>the only original \xE9</a></TEXT>\n";
    struct Attack {
        const char* what;
        bool through_link;  // strings is a link to v1 (else a directory of its own)
        std::function<void(const Root&)> act;
        const char* converted_in;  // where the converted file and its backup end up
    };
    const Attack attacks[] = {
        {"the path's link swapped to another directory", true,
         [](const Root& r) {
             fs::create_directory_symlink("v2", r / "s.tmp");
             ASSERT_EQ(::rename((r / "s.tmp").c_str(), (r / "strings").c_str()), 0);
         },
         "v1"},
        {"the directory renamed away and another put in its place", false,
         [](const Root& r) {
             ASSERT_EQ(::rename((r / "strings").c_str(), (r / "strings.old").c_str()), 0);
             ASSERT_EQ(::rename((r / "v2").c_str(), (r / "strings").c_str()), 0);
         },
         "strings.old"},
    };
    // While the backup is copied, once it is (before the walk), once the
    // backup and the mark are on disk (the mark's tie to the file), at the
    // final write (the first write is the mark's), and at the mark's removal.
    const char* phases[] = {"copy:1", "sync:1", "tag:2", "write:2", "unlink:1"};
    for (const Attack& a : attacks) {
      for (const char* phase : phases) {
        SCOPED_TRACE(std::string(a.what) + " at " + phase);
        Root r;
        const std::string start_dir = a.through_link ? "v1" : "strings";
        fs::create_directory(r / start_dir);
        fs::create_directory(r / "v2");
        write_file(r / (start_dir + "/menu.xml"), o);
        // An interrupted run in v2: its mark, its damaged file, its original.
        write_file(r / "v2/menu.xml", other);
        write_file(r / "v2/menu.xml.BAK", other_original);
        write_file(r / "v2/menu.xml.quelmix-run", "1\n");
        if (a.through_link) fs::create_directory_symlink("v1", r / "strings");
        const auto v2_before = snapshot(r / "v2");
        Child child = r.start({"-b", "strings/menu.xml"}, std::string("pause:") + phase);
        ASSERT_TRUE(wait_for_stderr(child, "paused"));
        a.act(r);
        ::kill(child.pid, SIGCONT);
        Result res = wait_program(child);
        EXPECT_EQ(res.status, 0) << res.out << res.err;
        expect_converted(Left::in(r / a.converted_in, "menu.xml"), o, c);
        EXPECT_EQ(snapshot(a.through_link ? r / "v2" : r / "strings"), v2_before) << "the other directory was touched";
        if (HasFailure()) return;
      }
    }
}

// The input's own name moves before its backup is named: the backup is not
// named at all (an old one stays), and nothing is converted.
TEST(Names, AnInputRenamedBeforeItsBackupIsNamedIsNotConverted) {
    const std::string o = twice_different(200);
    Root r;
    write_file(r / "menu.xml", o);
    write_file(r / "menu.xml.BAK", "an older backup\n");
    Child child = r.start({"-b", "menu.xml"}, "pause:sync:1");
    ASSERT_TRUE(wait_for_stderr(child, "paused"));
    ASSERT_EQ(::rename((r / "menu.xml").c_str(), (r / "moved.xml").c_str()), 0);
    write_file(r / "menu.xml", "another file now\n");
    ::kill(child.pid, SIGCONT);
    Result res = wait_program(child);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(first_line(res.out), "quelmix: menu.xml was moved or replaced during the run; it was not converted\n");
    EXPECT_EQ(read_file(r / "menu.xml.BAK"), "an older backup\n");
    EXPECT_EQ(read_file(r / "moved.xml"), o);
    EXPECT_EQ(read_file(r / "menu.xml"), "another file now\n");
    EXPECT_FALSE(fs::exists(r / "menu.xml.quelmix-run"));
}

// Kills a run on `name` part-way through its final write: the file is then
// neither O nor C(O), its mark and its .BAK (O) are beside that name.
void interrupt(const Root& r, const std::string& mode, const std::string& name, const std::string& o,
               const std::string& c) {
    Result counted = r.run({mode, name}, "count");
    ASSERT_EQ(counted.status, 0);
    const long mutating = call_count(counted, "mutating");
    const std::string file = r / name;
    const std::string real = fs::canonical(file).string();
    for (long n = mutating; n > 0; --n) {
        write_file(real, o);
        for (const std::string& p : {file + ".BAK", file + ".quelmix-run"}) fs::remove(p);
        ASSERT_EQ(r.run({mode, name}, "kill:" + std::to_string(n) + ":before").status, 128 + SIGKILL);
        const std::string now = read_file(real);
        if (fs::exists(file + ".quelmix-run") && now != o && now != c) {
            ASSERT_EQ(read_file(file + ".BAK"), o);
            return;
        }
    }
    FAIL() << "no kill left the file half-converted";
}

// The file has two names; a run on one of them was interrupted while it
// edited the file. A run on the other name finds that run's mark (tied to
// the file itself) and stops, whatever the mode; so does a run on the name
// it was interrupted on. Once the file is restored by hand and that mark
// removed, a run on either name converts it.
TEST(Names, ASecondNameFindsTheMarkOfAnInterruptedRun) {
    const std::string o = twice_different();
    struct Link {
        const char* what;
        std::function<void(const Root&)> make;  // g.xml another name of f.xml
    };
    const Link links[] = {
        {"a hard link", [](const Root& r) { fs::create_hard_link(r / "f.xml", r / "g.xml"); }},
        {"a symbolic link", [](const Root& r) { fs::create_symlink("f.xml", r / "g.xml"); }},
    };
    for (const char* mode : {"-b", "-c", "-a"}) {
        const std::string c = converted_fast(o, mode, ini);
        for (const Link& link : links) {
            for (const char* interrupted : {"f.xml", "g.xml"}) {
                const std::string other = std::string(interrupted) == "f.xml" ? "g.xml" : "f.xml";
                SCOPED_TRACE(std::string(mode) + ", " + link.what + ", interrupted on " + interrupted);
                Root r;
                write_file(r / "f.xml", o);
                link.make(r);
                interrupt(r, mode, interrupted, o, c);
                if (HasFailure()) return;
                const std::string damaged = read_file(r / "f.xml");
                Result second = r.run({mode, other});
                EXPECT_EQ(second.status, 1);
                EXPECT_TRUE(first_line(second.out).starts_with("quelmix: " + other + " is also named ")) << second.out;
                EXPECT_NE(second.out.find("/" + std::string(interrupted) + ", where an earlier run on it was "
                                                                            "interrupted"),
                          std::string::npos)
                    << second.out;
                EXPECT_EQ(read_file(r / "f.xml"), damaged);
                EXPECT_FALSE(fs::exists(r / (other + ".BAK")));
                EXPECT_FALSE(fs::exists(r / (other + ".quelmix-run")));
                Result same = r.run({mode, interrupted});
                EXPECT_EQ(same.status, 1);
                EXPECT_EQ(first_line(same.out), "An earlier run on " + std::string(interrupted) +
                                                     " was interrupted; " + interrupted +
                                                     ".BAK holds the original\n");
                // Restored by hand, as the README says: the backup copied over
                // the file (which keeps its inode and links), the mark removed.
                write_file(fs::canonical(r / "f.xml").string(), read_file(r / (std::string(interrupted) + ".BAK")));
                fs::remove(r / (std::string(interrupted) + ".quelmix-run"));
                Result again = r.run({mode, other});
                EXPECT_EQ(again.status, 0) << again.out;
                EXPECT_EQ(read_file(r / "f.xml"), c);
                EXPECT_EQ(read_file(r / (other + ".BAK")), o);
                if (HasFailure()) return;
            }
        }
    }
}

// A run on f.xml killed at each of its last calls, as its job ends (the
// file converted, the mark and its tie going), then run again on g.xml,
// another name of the file: while the mark is there, the run on g.xml stops
// at it or finds the job done; it never converts the file a second time.
TEST(Names, ARunKilledAsItsMarkGoesIsNeverConvertedAgainUnderAnotherName) {
    const std::string o = twice_different(2000), c = converted_fast(o, "-c", ini);
    const std::function<void(const Root&)> links[] = {
        [](const Root& r) { fs::create_hard_link(r / "f.xml", r / "g.xml"); },
        [](const Root& r) { fs::create_symlink("f.xml", r / "g.xml"); },
    };
    for (const auto& link : links) {
        Root r;
        write_file(r / "f.xml", o);
        link(r);
        const long mutating = call_count(r.run({"-c", "f.xml"}, "count"), "mutating");
        int marked = 0;
        for (long n = mutating; n > mutating - 12 && n > 0; --n) {
            SCOPED_TRACE("killed at call " + std::to_string(n));
            write_file(r / "f.xml", o);
            for (const char* name : {"f.xml.BAK", "f.xml.quelmix-run", "g.xml.BAK", "g.xml.quelmix-run"})
                fs::remove(r / name);
            ASSERT_EQ(r.run({"-c", "f.xml"}, "kill:" + std::to_string(n) + ":before").status, 128 + SIGKILL);
            if (!fs::exists(r / "f.xml.quelmix-run") || read_file(r / "f.xml") != c) continue;
            ++marked;
            Result again = r.run({"-c", "g.xml"});
            EXPECT_TRUE(read_file(r / "f.xml") == c) << "converted a second time, status " << again.status << "\n"
                                                       << again.out;
            EXPECT_EQ(again.status, 1) << again.out;
            EXPECT_EQ(read_file(r / "f.xml.BAK"), o);
        }
        EXPECT_GT(marked, 0);  // some kill came after the last write, with the mark still there
    }
}

// A name holding a line feed, as a name may: a run on another name of the
// file still reads the tag of the run that was interrupted under it.
TEST(Names, ANameWithALineFeedIsFoundFromAnotherName) {
    const std::string o = twice_different(), c = converted_fast(o, "-c", ini);
    Root r;
    const std::string odd = "a\nb.xml";
    write_file(r / odd, o);
    fs::create_hard_link(r / odd, r / "g.xml");
    interrupt(r, "-c", odd, o, c);
    ASSERT_FALSE(HasFailure());
    const std::string damaged = read_file(r / "g.xml");
    Result res = r.run({"-c", "g.xml"});
    EXPECT_EQ(res.status, 1);
    EXPECT_TRUE(first_line(res.out).starts_with("quelmix: g.xml is also named ")) << res.out;
    EXPECT_EQ(read_file(r / "g.xml"), damaged);
    EXPECT_FALSE(fs::exists(r / "g.xml.BAK"));
}

// Another program changes the file just as a run takes its last look
// before its mark goes: the run ends with status 3, its mark stays, and so
// does its tie, so that a run on another name stops too rather than back the
// mixed file up.
TEST(Names, AChangeAsTheMarkGoesLeavesItFoundFromEveryName) {
    const std::string o = twice_different(200);
    Root r;
    write_file(r / "f.xml", o);
    fs::create_hard_link(r / "f.xml", r / "g.xml");
    // The last look's four calls: the input's name and state, the backup's
    // state and name; then the mark goes.
    const long looks = call_count(r.run({"-b", "f.xml"}, "mark:unlink:1").err, "stat");
    for (const char* name : {"f.xml.BAK", "f.xml.quelmix-run"}) fs::remove(r / name);
    write_file(r / "f.xml", o);
    Child child = r.start({"-b", "f.xml"}, "pause:stat:" + std::to_string(looks - 3));
    ASSERT_TRUE(wait_for_stderr(child, "paused"));
    {
        std::ofstream append(r / "f.xml", std::ios::binary | std::ios::app);
        append << "<!-- another program -->\n";
    }
    ::kill(child.pid, SIGCONT);
    Result res = wait_program(child);
    EXPECT_EQ(res.status, 3) << res.out;
    const std::string mixed = read_file(r / "f.xml");
    Result other = r.run({"-b", "g.xml"});
    EXPECT_EQ(other.status, 1) << other.out;
    EXPECT_TRUE(first_line(other.out).starts_with("quelmix: g.xml is also named ")) << other.out;
    EXPECT_EQ(read_file(r / "f.xml"), mixed);
    EXPECT_FALSE(fs::exists(r / "g.xml.BAK"));
}

// The file was interrupted under one name and renamed since: a run on its
// new name stops, and says where the backup and the mark are.
TEST(Names, AnInterruptedFileRenamedSinceIsNotConvertedAgain) {
    const std::string o = twice_different(), c = converted_fast(o, "-c", ini);
    Root r;
    write_file(r / "f.xml", o);
    interrupt(r, "-c", "f.xml", o, c);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(::rename((r / "f.xml").c_str(), (r / "g.xml").c_str()), 0);
    const std::string damaged = read_file(r / "g.xml");
    Result res = r.run({"-c", "g.xml"});
    EXPECT_EQ(res.status, 1);
    EXPECT_TRUE(first_line(res.out).starts_with("quelmix: g.xml was named ")) << res.out;
    EXPECT_NE(res.out.find("/f.xml when an earlier run on it was interrupted"), std::string::npos) << res.out;
    EXPECT_EQ(read_file(r / "g.xml"), damaged);
    EXPECT_FALSE(fs::exists(r / "g.xml.BAK"));
}

// Where the file system keeps nothing on a file but its bytes, a file of
// one name converts as always; one of several names is refused, as a run
// interrupted on another name could not be seen.
TEST(Names, WithoutTagsAFileOfSeveralNamesIsRefused) {
    const std::string o = twice_different(50), c = converted(o, "-b", ini);
    // No tags at all; and a tag that does not fit beside the file's other
    // attributes (the first call on the tag reads it).
    for (const std::string no_tags : {"fail:tag:1:ENOTSUP:always", "fail:tag:2:ENOSPC:always"}) {
    SCOPED_TRACE(no_tags);
    Root r;
    write_file(r / "f.xml", o);
    Result one = r.run({"-b", "f.xml"}, no_tags);
    EXPECT_EQ(one.status, 0) << one.out;
    EXPECT_EQ(read_file(r / "f.xml"), c);
    for (const char* kind : {"hard", "symbolic"}) {
        SCOPED_TRACE(kind);
        fs::remove(r / "g.xml");
        fs::remove(r / "g.xml.BAK");
        write_file(r / "f.xml", o);
        if (std::string(kind) == "hard") fs::create_hard_link(r / "f.xml", r / "g.xml");
        else fs::create_symlink("f.xml", r / "g.xml");
        Result refused = r.run({"-b", "g.xml"}, no_tags);
        EXPECT_EQ(refused.status, 1);
        EXPECT_TRUE(first_line(refused.out).starts_with(no_tags.find("ENOTSUP") != std::string::npos
                                                            ? "quelmix: g.xml has other names"
                                                            : "Unable to write g.xml.quelmix-run: No space left on device; g.xml was not changed, and g.xml.BAK "
                                                              "now holds it as it is"))
            << refused.out;
        EXPECT_EQ(read_file(r / "f.xml"), o);
    }
    }
}

// Names up to the longest whose .BAK still fits convert; a run on one of
// them that is interrupted leaves a mark (of a shorter name where need be)
// that a re-run finds. A name whose .BAK does not fit is refused.
TEST(Names, NamesNearTheLongestAreConverted) {
    const std::string o = twice_different(), c = converted_fast(o, "-c", ini);
    for (std::size_t length : {200u, 240u, 245u, 251u}) {
        SCOPED_TRACE(length);
        Root r;
        const std::string name = std::string(length - 4, 'n') + ".xml";
        write_file(r / name, o);
        Result done = r.run({"-c", name});
        EXPECT_EQ(done.status, 0) << done.out;
        EXPECT_EQ(read_file(r / name), c);
        EXPECT_EQ(read_file(r / (name + ".BAK")), o);
        std::size_t entries = 0;
        for (const auto& e : fs::directory_iterator(r.dir.path())) entries += e.path().filename() != "" ? 1 : 0;
        EXPECT_EQ(entries, 5u) << "a name of the run was left behind";  // program, INI, log, file, .BAK
        // Interrupted, then run again: the mark is found.
        write_file(r / name, o);
        fs::remove(r / (name + ".BAK"));
        Result counted = r.run({"-c", name}, "count");
        ASSERT_EQ(counted.status, 0);
        bool stopped = false;
        for (long n = call_count(counted, "mutating"); n > 0 && !stopped; --n) {
            write_file(r / name, o);
            fs::remove(r / (name + ".BAK"));
            for (const auto& e : fs::directory_iterator(r.dir.path()))
                if (e.path().filename().string().find("quelmix-run") != std::string::npos) fs::remove(e.path());
            ASSERT_EQ(r.run({"-c", name}, "kill:" + std::to_string(n) + ":before").status, 128 + SIGKILL);
            const std::string now = read_file(r / name);
            if (now == o || now == c) continue;
            Result rerun = r.run({"-c", name});
            EXPECT_EQ(rerun.status, 1) << rerun.out;
            EXPECT_EQ(first_line(rerun.out),
                      "An earlier run on " + name + " was interrupted; " + name + ".BAK holds the original\n");
            stopped = true;
        }
        EXPECT_TRUE(stopped);
    }
    Root r;
    const std::string too_long = std::string(248, 'n') + ".xml";  // 252 bytes: its .BAK would be 256
    write_file(r / too_long, o);
    Result refused = r.run({"-c", too_long});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out,
              "Unable to write backup " + too_long + ".BAK: File name too long; " + too_long + " was not changed\n");
    EXPECT_EQ(read_file(r / too_long), o);
}

}  // namespace
