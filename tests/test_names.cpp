// Names are not identities: a run whose input's directory is swapped or
// renamed while it runs (on Windows, held open: it cannot be), an input with
// a second name (a hard link, a symbolic link, and on Windows another
// spelling of its name: its short name, other case, trailing dots) under
// which an earlier run was interrupted, and names near the longest that a
// directory holds. The contents convert differently a second time (bytes of
// 128 and more beside references such as "&#038;#065;"), so that a second
// conversion cannot pass unseen. Symbolic links need a privilege on Windows:
// the tests take hard links there.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <fstream>
#include <functional>
#include <map>
#include <span>

#include "helpers.h"

using namespace testing_support;

namespace {

const std::string ini = "tar_lang=<a>,</a>,<b>,</b>\n";

#ifdef _WIN32
constexpr bool windows = true;
#else
constexpr bool windows = false;
#endif
// The separator of the paths the program shows.
const std::string sep = windows ? "\\" : "/";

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
        link_program(faulty_binary(), dir / program_file);
        write_file(dir / "quelmix.ini", ini);
        fs::create_directory(dir / "quelmix.log");  // log lines to standard error: the run's only writes are its files
    }
    std::string operator/(const std::string& name) const { return dir / name; }
    Result run(const std::vector<std::string>& args, const std::string& faults = "",
               const std::vector<std::string>& env = {}) const {
        std::vector<std::string> argv{dir / program_file};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions o;
        o.env = env;
        if (!faults.empty()) o.env.push_back("QUELMIX_FAULTS=" + faults);
        return run_program(argv, dir.path().string(), o);
    }
    Child start(const std::vector<std::string>& args, const std::string& faults) const {
        std::vector<std::string> argv{dir / program_file};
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
// of an interrupted run, whose .BAK is the only copy of its original. On
// Windows the run holds its directory open: it cannot be renamed at all.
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
             fs::rename(r / "s.tmp", r / "strings");
         },
         "v1"},
        {"the directory renamed away and another put in its place", false,
         [](const Root& r) {
             std::error_code held;
             fs::rename(r / "strings", r / "strings.old", held);
             if (windows) {
                 ASSERT_TRUE(held) << "a folder that a run holds open was renamed";
                 return;
             }
             ASSERT_FALSE(held) << held.message();
             fs::rename(r / "v2", r / "strings");
         },
         windows ? "strings" : "strings.old"},
    };
    // While the backup is copied, once it is (before the walk), once the
    // backup and the mark are on disk (the mark's tie to the file), at the
    // final write (the first write is the mark's), and at the mark's removal.
    // (On Windows the copy is written through the layer's buffer, and a file
    // of one name has no tie: the backup's first write, and the final write
    // after the mark's.)
    const std::vector<const char*> phases = windows ? std::vector<const char*>{"write:1", "sync:1", "write:3", "unlink:1"}
                                                    : std::vector<const char*>{"copy:1", "sync:1", "tag:2", "write:2", "unlink:1"};
    for (const Attack& a : attacks) {
      if (windows && a.through_link) continue;  // (a link needs a privilege there)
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
        continue_program(child);
        Result res = wait_program(child);
        EXPECT_EQ(res.status, 0) << res.out << res.err;
        expect_converted(Left::in(r / a.converted_in, "menu.xml"), o, c);
        EXPECT_EQ(snapshot(a.through_link || windows ? r / "v2" : r / "strings"), v2_before) << "the other directory was touched";
        if (HasFailure()) return;
      }
    }
}

// The input's own name moves before its backup is named: the backup is not
// named at all (an old one stays), and nothing is converted. On Windows no
// other program can rename the input while a run holds it: it converts.
TEST(Names, AnInputRenamedBeforeItsBackupIsNamedIsNotConverted) {
    const std::string o = twice_different(200);
    Root r;
    write_file(r / "menu.xml", o);
    write_file(r / "menu.xml.BAK", "an older backup\n");
    Child child = r.start({"-b", "menu.xml"}, "pause:sync:1");
    ASSERT_TRUE(wait_for_stderr(child, "paused"));
    std::error_code held;
    fs::rename(r / "menu.xml", r / "moved.xml", held);
    if (windows) {
        EXPECT_TRUE(held) << "a file that a run holds was renamed";
        continue_program(child);
        Result res = wait_program(child);
        EXPECT_EQ(res.status, 0) << res.out;
        EXPECT_EQ(read_file(r / "menu.xml"), converted(o, "-b", ini));
        EXPECT_EQ(read_file(r / "menu.xml.BAK"), o);
        return;
    }
    ASSERT_FALSE(held) << held.message();
    write_file(r / "menu.xml", "another file now\n");
    continue_program(child);
    Result res = wait_program(child);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(first_line(res.out), "quelmix: menu.xml was moved or replaced during the run; it was not converted\n");
    EXPECT_EQ(read_file(r / "menu.xml.BAK"), "an older backup\n");
    EXPECT_EQ(read_file(r / "moved.xml"), o);
    EXPECT_EQ(read_file(r / "menu.xml"), "another file now\n");
    EXPECT_FALSE(fs::exists(r / "menu.xml.quelmix-run"));
}

// Kills a run on `name` part-way through its final write: the file is then
// neither O nor C(O), its mark and its .BAK (O) are beside that name (or the
// name as the directory stores it, where that is another spelling).
void interrupt(const Root& r, const std::string& mode, const std::string& name, const std::string& o,
               const std::string& c, const std::string& stored = "") {
    Result counted = r.run({mode, name}, "count");
    ASSERT_EQ(counted.status, 0);
    const long mutating = call_count(counted, "mutating");
    const std::string file = r / (stored.empty() ? name : stored);
    const std::string real = fs::canonical(r / name).string();
    // The kill found for this mode before is tried first: the same run makes
    // the same calls, and each try is a run (seconds under wine).
    static std::map<std::string, long> found;
    const long first = found.count(mode) && found[mode] <= mutating ? found[mode] : mutating;
    for (long k = 0; k < mutating; ++k) {
        const long n = (first - 1 - k + mutating) % mutating + 1;  // first, first - 1, ..., 1, mutating, ...
        write_file(real, o);
        for (const std::string& p : {file + ".BAK", file + ".quelmix-run"}) fs::remove(p);
        ASSERT_EQ(r.run({mode, name}, "kill:" + std::to_string(n) + ":before").status, killed_status);
        const std::string now = read_file(real);
        if (fs::exists(file + ".quelmix-run") && now != o && now != c) {
            ASSERT_EQ(read_file(file + ".BAK"), o);
            found[mode] = n;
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
    const auto all_links = std::span(links).first(windows ? 1 : 2);
    int mode_number = 0;
    for (const char* mode : {"-b", "-c", "-a"}) {
        const int this_mode = mode_number++;
        const std::string c = converted_fast(o, mode, ini);
        for (const Link& link : all_links) {
            for (const char* interrupted : {"f.xml", "g.xml"}) {
                // Under wine each run takes seconds: there, each mode is
                // interrupted on one of the names, in turn.
                if (windows && (std::string(interrupted) == "f.xml") != (this_mode % 2 == 0)) continue;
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
                EXPECT_NE(second.out.find(sep + std::string(interrupted) + ", where an earlier run on it was "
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
    for (const auto& link : std::span(links).first(windows ? 1 : 2)) {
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
            ASSERT_EQ(r.run({"-c", "f.xml"}, "kill:" + std::to_string(n) + ":before").status, killed_status);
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

#ifndef _WIN32
// A name holding a line feed, as a name may (not on Windows): a run on
// another name of the file still reads the tag of the run that was
// interrupted under it.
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
#endif

// Another program changes the file just as a run takes its last look
// before its mark goes: the run ends with status 3, its mark stays, and so
// does its tie, so that a run on another name stops too rather than back the
// mixed file up. On Windows no other program can write to the file while a
// run holds it: the run ends with status 0.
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
    bool appended;
    {
        std::ofstream append(r / "f.xml", std::ios::binary | std::ios::app);
        append << "<!-- another program -->\n";
        append.close();
        appended = !append.fail();
    }
    continue_program(child);
    Result res = wait_program(child);
    if (windows) {
        EXPECT_FALSE(appended) << "another program wrote to a file that a run holds";
        EXPECT_EQ(res.status, 0) << res.out;
        return;
    }
    EXPECT_EQ(res.status, 3) << res.out;
    const std::string mixed = read_file(r / "f.xml");
    Result other = r.run({"-b", "g.xml"});
    EXPECT_EQ(other.status, 1) << other.out;
    EXPECT_TRUE(first_line(other.out).starts_with("quelmix: g.xml is also named ")) << other.out;
    EXPECT_EQ(read_file(r / "f.xml"), mixed);
    EXPECT_FALSE(fs::exists(r / "g.xml.BAK"));
}

// The file was interrupted under one name and renamed since: a run on its
// new name stops, and says where the backup and the mark are. It takes a
// tie on a file of one name, which only a file system with tags keeps (on
// Windows an alternate data stream, which wine has not).
TEST(Names, AnInterruptedFileRenamedSinceIsNotConvertedAgain) {
    if (under_wine())
        GTEST_SKIP() << machine_cannot("no alternate data streams under wine: a file of one name carries no tie");
    const std::string o = twice_different(), c = converted_fast(o, "-c", ini);
    Root r;
    write_file(r / "f.xml", o);
    interrupt(r, "-c", "f.xml", o, c);
    ASSERT_FALSE(HasFailure());
    fs::rename(r / "f.xml", r / "g.xml");
    const std::string damaged = read_file(r / "g.xml");
    Result res = r.run({"-c", "g.xml"});
    EXPECT_EQ(res.status, 1);
    EXPECT_TRUE(first_line(res.out).starts_with("quelmix: g.xml was named ")) << res.out;
    EXPECT_NE(res.out.find(sep + "f.xml when an earlier run on it was interrupted"), std::string::npos) << res.out;
    EXPECT_EQ(read_file(r / "g.xml"), damaged);
    EXPECT_FALSE(fs::exists(r / "g.xml.BAK"));
}

// Where the file system keeps nothing on a file but its bytes, a file of
// one name converts as always; one of several names is refused, as a run
// interrupted on another name could not be seen.
TEST(Names, WithoutTagsAFileOfSeveralNamesIsRefused) {
    const std::string o = twice_different(50), c = converted(o, "-b", ini);
    struct Case {
        std::string no_tags;         // the fault plan
        bool no_store;               // on Windows: the store of ties cannot be had
        bool refused_at_start;       // else when the tie is written
    };
    // No tags at all; a tag that does not fit beside the file's other
    // attributes (the first call on the tag reads it); and on Windows, a
    // file system without streams where the store of ties cannot be had.
    std::vector<Case> cases = {{"fail:tag:1:ENOTSUP:always", false, true}, {"fail:tag:2:ENOSPC:always", false, false}};
    if (under_wine()) cases.push_back({"", true, true});  // (an NTFS volume keeps streams: no store is asked)
    for (const Case& k : cases) {
    const std::string& no_tags = k.no_tags;
    SCOPED_TRACE(no_tags + (k.no_store ? "no store of ties" : ""));
    Root r;
    // The store's folder under a file: it cannot be made.
    const std::vector<std::string> env = k.no_store ? std::vector<std::string>{"ProgramData=" + r / "quelmix.ini"}
                                                    : std::vector<std::string>{};
    write_file(r / "f.xml", o);
    Result one = r.run({"-b", "f.xml"}, no_tags, env);
    EXPECT_EQ(one.status, 0) << one.out;
    EXPECT_EQ(read_file(r / "f.xml"), c);
    const char* kinds[] = {"hard", "symbolic"};
    for (const char* kind : std::span(kinds).first(windows ? 1 : 2)) {
        SCOPED_TRACE(kind);
        fs::remove(r / "g.xml");
        fs::remove(r / "g.xml.BAK");
        write_file(r / "f.xml", o);
        if (std::string(kind) == "hard") fs::create_hard_link(r / "f.xml", r / "g.xml");
        else fs::create_symlink("f.xml", r / "g.xml");
        Result refused = r.run({"-b", "g.xml"}, no_tags, env);
        EXPECT_EQ(refused.status, 1);
        EXPECT_TRUE(first_line(refused.out).starts_with(k.refused_at_start
                                                            ? "quelmix: g.xml has other names"
                                                            : "Unable to write g.xml.quelmix-run: " + platform::error_text(ENOSPC) +
                                                                  "; g.xml was not changed, and g.xml.BAK now holds it as it is"))
            << refused.out;
        EXPECT_EQ(read_file(r / "f.xml"), o);
    }
    }
}

// Names up to the longest whose .BAK still fits convert; a run on one of
// them that is interrupted leaves a mark that a re-run finds: "NAME.quelmix-run"
// up to the longest name (a name of 243 bytes), a shorter one of its own
// beyond (244). A name whose .BAK does not fit is refused.
TEST(Names, NamesNearTheLongestAreConverted) {
    const std::string o = twice_different(), c = converted_fast(o, "-c", ini);
    for (std::size_t length : {200u, 240u, 243u, 244u, 245u, 251u}) {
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
            ASSERT_EQ(r.run({"-c", name}, "kill:" + std::to_string(n) + ":before").status, killed_status);
            const std::string now = read_file(r / name);
            if (now == o || now == c) continue;
            const bool own_name = length + std::string(".quelmix-run").size() <= 255;
            bool short_one = false;
            for (const auto& e : fs::directory_iterator(r.dir.path()))
                short_one = short_one || e.path().filename().string().starts_with(".quelmix-run-");
            EXPECT_EQ(fs::exists(r / (own_name ? name + ".quelmix-run" : ".none")), own_name);
            EXPECT_EQ(short_one, !own_name);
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
    // (On Windows the reason is in the system's words, whichever error its
    // file system gives for the name.)
    const std::string head = "Unable to write backup " + too_long + ".BAK: ", tail = "; " + too_long + " was not changed\n";
    if (windows) {
        EXPECT_TRUE(refused.out.starts_with(head) && refused.out.ends_with(tail)) << refused.out;
    } else {
        EXPECT_EQ(refused.out, head + "File name too long" + tail);
    }
    EXPECT_EQ(read_file(r / too_long), o);
}

#ifdef _WIN32
// Windows gives one file several spellings of its name: its short name, its
// name in other case, and its name with dots and blanks at its end, which
// Windows drops. Every spelling meets the same .BAK and the same mark, those
// of the name as the folder stores it: a run interrupted under one spelling
// and run again under another stops at its mark.
TEST(Names, EverySpellingOfANameMeetsTheSameBackupAndMark) {
    const std::string o = twice_different(3000), c = converted_fast(o, "-c", ini);
    Root r;
    const std::string name = "big file.xml";
    write_file(r / name, o);
    wchar_t short_path[MAX_PATH + 1];
    const DWORD n = GetShortPathNameW(u8path(r / name).wstring().c_str(), short_path, MAX_PATH + 1);
    const std::string short_name = n > 0 && n <= MAX_PATH ? u8string(fs::path(short_path).filename()) : name;
    if (short_name == name)
        GTEST_SKIP() << machine_cannot("the test's drive gives no short names");
    const struct {
        std::string interrupted, again;
    } cases[] = {
        {short_name, name}, {name, short_name}, {"BIG FILE.XML", name}, {"big file.xml.", name}, {"big file.xml. .", "Big File.xml"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.interrupted + " then " + k.again);
        for (const std::string& left : {name + ".BAK", name + ".quelmix-run"}) fs::remove(r / left);
        write_file(r / name, o);
        // A run under that spelling backs the file up under its own name.
        Result plain = r.run({"-b", k.interrupted});
        EXPECT_EQ(plain.status, 0) << plain.out;
        EXPECT_EQ(read_file(r / (name + ".BAK")), o);
        std::vector<std::string> entries;
        for (const auto& [entry, bytes] : snapshot(r.dir.path().string())) entries.push_back(entry);
        EXPECT_EQ(entries, (std::vector<std::string>{name, name + ".BAK", "quelmix.exe", "quelmix.ini", "quelmix.log"}));
        interrupt(r, "-c", k.interrupted, o, c, name);
        if (HasFailure()) return;
        const std::string damaged = read_file(r / name);
        Result again = r.run({"-c", k.again});
        EXPECT_EQ(again.status, 1) << again.out;
        EXPECT_EQ(first_line(again.out), "An earlier run on " + k.again + " was interrupted; " + name + ".BAK holds the original\n");
        EXPECT_EQ(read_file(r / name), damaged);
        EXPECT_EQ(read_file(r / (name + ".BAK")), o);
    }
}

// A second path to the file's folder, through a drive letter of its own (as
// subst and a mapped drive give it; a junction is the same to the run): the
// mark beside the file is one file under either path, and a run on the
// second path stops at the mark of a run interrupted on the first.
TEST(Names, ASecondPathToTheFolderFindsTheMarkOfAnInterruptedRun) {
    const std::string o = twice_different(3000), c = converted_fast(o, "-c", ini);
    Root r;
    write_file(r / "f.xml", o);
    // A drive letter that names nothing yet, for the folder; taken back at
    // the end.
    std::wstring drive;
    for (wchar_t letter = L'Q'; letter <= L'Y' && drive.empty(); ++letter) {
        const std::wstring d{letter, L':'};
        wchar_t target[MAX_PATH + 1];
        if (QueryDosDeviceW(d.c_str(), target, MAX_PATH + 1) == 0 &&
            DefineDosDeviceW(0, d.c_str(), u8path(r.dir.path().string()).wstring().c_str()))
            drive = d;
    }
    if (drive.empty()) GTEST_SKIP() << machine_cannot("no drive letter free for a second path");
    struct Undefine {
        std::wstring d;
        ~Undefine() { DefineDosDeviceW(DDD_REMOVE_DEFINITION, d.c_str(), nullptr); }
    } undefine{drive};
    const std::string second = u8string(fs::path(drive + L"\\f.xml"));
    if (read_file(second) != o)
        GTEST_SKIP() << machine_cannot("a drive letter defined here does not lead to the folder (wine)");
    interrupt(r, "-c", "f.xml", o, c);
    ASSERT_FALSE(HasFailure());
    const std::string damaged = read_file(r / "f.xml");
    Result again = r.run({"-c", second});
    EXPECT_EQ(again.status, 1) << again.out;
    EXPECT_EQ(first_line(again.out),
              "An earlier run on " + second + " was interrupted; " + second + ".BAK holds the original\n");
    EXPECT_EQ(read_file(r / "f.xml"), damaged);
}
#endif

}  // namespace
