// End to end: where a run finds its INI and writes its log. The program is
// installed in a folder that the user running it cannot write (as a package
// installs it): each user then gets a log of their own, silently, in the XDG
// state folder, and may have an INI of their own in the XDG configuration
// folder; --ini, --log and the INI's log_file choose for themselves. Runs as
// the user nobody where the tests run as root, else as the user itself with
// the program's folder made read-only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helpers.h"

using namespace testing_support;

namespace {

class LocationTest : public ::testing::Test {
protected:
    ScratchDir scratch;
    const std::string top = fs::canonical(scratch.path()).string();
    const std::string bin = top + "/bin", home = top + "/home", work = top + "/work";

    void SetUp() override {
        for (const std::string& d : {bin, home, work}) fs::create_directory(d);
        // A copy: the build tree may not be readable by the user nobody.
        fs::copy_file(quelmix_binary(), bin + "/quelmix");
        write_file(bin + "/quelmix.ini", "tar_lang=<en>,</en>\n");
        write_file(work + "/in.xml", "<TEXT><Tag>t</Tag><en>\xE0</en><de>\xE0</de>");
        if (::geteuid() == 0) {
            for (const std::string& d : {home, work}) {
                for (const auto& e : fs::recursive_directory_iterator(d)) (void)::chown(e.path().c_str(), 65534, 65534);
                (void)::chown(d.c_str(), 65534, 65534);
            }
        }
        fs::permissions(top, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(bin, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    }

    // A run by the user (nobody, or this user without root), in work, with
    // HOME set and these other NAME=value settings.
    Result quelmix(std::vector<std::string> args, const std::vector<std::string>& env = {}, bool as_user = true) {
        RunOptions o;
        o.as_nobody = as_user;
        o.env.push_back("HOME=" + home);
        o.env.push_back("XDG_CONFIG_HOME=");  // empty, as if unset: ~/.config
        o.env.insert(o.env.end(), env.begin(), env.end());
        args.insert(args.begin(), bin + "/quelmix");
        return run_program(args, work, o);
    }

    // A file the user writes (its folders made as the user would have them).
    void user_file(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        write_file(path, text);
        if (::geteuid() == 0)
            for (fs::path p = path; p.string().size() > top.size(); p = p.parent_path())
                (void)::chown(p.c_str(), 65534, 65534);
    }

    static unsigned mode_of(const std::string& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_mode & 07777;
    }

    std::string start_line(const std::string& log_path) {
        std::vector<std::string> lines = log_messages(log_path);
        return lines.empty() ? std::string() : lines.front();
    }
};

TEST_F(LocationTest, AUserWhoCannotWriteBesideTheProgramGetsALogOfTheirOwn) {
    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::string log;  // where the log goes
        std::vector<std::string> made;  // folders the run creates, mode 0700
    };
    const Case cases[] = {
        {"no XDG_STATE_HOME", {}, home + "/.local/state/quelmix/quelmix.log",
         {home + "/.local", home + "/.local/state", home + "/.local/state/quelmix"}},
        {"XDG_STATE_HOME", {"XDG_STATE_HOME=" + home + "/state"}, home + "/state/quelmix/quelmix.log",
         {home + "/state", home + "/state/quelmix"}},
        {"a relative XDG_STATE_HOME is not used", {"XDG_STATE_HOME=state"}, home + "/.local/state/quelmix/quelmix.log",
         {home + "/.local/state/quelmix"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(work + "/in.xml", "<TEXT><Tag>t</Tag><en>\xE0</en>");
        Result r = quelmix({"-b", "in.xml"}, c.env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");  // silently
        EXPECT_EQ(read_file(work + "/in.xml"), "<TEXT><Tag>t</Tag><en>&#224;</en>");
        EXPECT_EQ(start_line(c.log), "quelmix: start in.xml (" + work + "/in.xml), direction -b (option), INI " + bin +
                                         "/quelmix.ini, log " + c.log + " (" + bin +
                                         " is not writable), command line as-specified");
        for (const std::string& f : c.made) EXPECT_EQ(mode_of(f), 0700u) << f;
        EXPECT_FALSE(fs::exists(bin + "/quelmix.log"));
        fs::remove_all(home);
        fs::create_directory(home);
        if (::geteuid() == 0) (void)::chown(home.c_str(), 65534, 65534);
    }
    // Whoever may write beside the program logs there, as always.
    if (::geteuid() != 0) GTEST_SKIP() << machine_cannot("only root may write in the program's folder here");
    Result r = quelmix({"-c", "in.xml"}, {}, false);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(start_line(bin + "/quelmix.log"),
              "quelmix: start in.xml (" + work + "/in.xml), direction -c (option), INI " + bin +
                  "/quelmix.ini, command line as-specified");
    EXPECT_FALSE(fs::exists(home + "/.local"));
}

// The INI that a run reads, named in its start line; the markers of each
// INI show which one converted.
TEST_F(LocationTest, AUsersOwnIniIsReadInPlaceOfTheOneBesideTheProgram) {
    const std::string de = "tar_lang=<de>,</de>\nlog_file=~/q.log\n";
    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::string own;   // the user's INI, if any
        std::vector<std::string> args;
        std::string ini;   // the INI read
        std::string log;   // the log written
    };
    const Case cases[] = {
        {"in ~/.config", {}, home + "/.config/quelmix/quelmix.ini", {}, home + "/.config/quelmix/quelmix.ini",
         home + "/q.log"},
        {"in $XDG_CONFIG_HOME", {"XDG_CONFIG_HOME=" + home + "/cfg"}, home + "/cfg/quelmix/quelmix.ini", {},
         home + "/cfg/quelmix/quelmix.ini", home + "/q.log"},
        {"none of the user's own", {"XDG_CONFIG_HOME=" + home + "/cfg"}, "", {}, bin + "/quelmix.ini",
         home + "/.local/state/quelmix/quelmix.log"},
        {"--ini over the user's own", {}, home + "/.config/quelmix/quelmix.ini", {"--ini", "other.ini"},
         work + "/other.ini", home + "/.local/state/quelmix/quelmix.log"},
    };
    write_file(work + "/other.ini", "tar_lang=<en>,</en>\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home);
        fs::create_directory(home);
        if (::geteuid() == 0) (void)::chown(home.c_str(), 65534, 65534);
        if (!c.own.empty()) user_file(c.own, de);
        write_file(work + "/in.xml", "<TEXT><Tag>t</Tag><en>\xE0</en><de>\xE0</de>");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-b", "in.xml"});
        Result r = quelmix(args, c.env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const bool german = c.ini != bin + "/quelmix.ini" && c.ini != work + "/other.ini";
        EXPECT_EQ(read_file(work + "/in.xml"), german ? "<TEXT><Tag>t</Tag><en>\xE0</en><de>&#224;</de>"
                                                      : "<TEXT><Tag>t</Tag><en>&#224;</en><de>\xE0</de>");
        const std::string line = start_line(c.log);
        EXPECT_NE(line.find(", INI " + c.ini + ", log " + c.log + " ("), std::string::npos) << line;
    }
}

// --log, and log_file in the INI: "~/" the home folder, a relative path from
// the INI's folder; a missing folder is made, 0700. --log wins. Where the log
// asked for cannot be opened, its lines go to standard error, as ever.
TEST_F(LocationTest, TheLogThatTheOptionsOrTheIniName) {
    struct Case {
        const char* what;
        std::string log_file;  // in the user's INI; empty: none
        std::vector<std::string> args;
        std::string log;
        std::string origin;
    };
    const Case cases[] = {
        {"--log, relative, in a new folder", "", {"--log", "logs/run.log"}, work + "/logs/run.log", "option --log"},
        {"--log=FILE", "", {"--log=" + top + "/x.log"}, top + "/x.log", "option --log"},
        {"log_file with ~/", "~/logs/q.log", {}, home + "/logs/q.log", "log_file in the INI"},
        {"log_file relative to the INI", "q.log", {}, home + "/.config/quelmix/q.log", "log_file in the INI"},
        {"log_file absolute", top + "/abs.log", {}, top + "/abs.log", "log_file in the INI"},
        {"--log over log_file", "~/q.log", {"--log", "w.log"}, work + "/w.log", "option --log"},
    };
    fs::permissions(top, fs::perms::all);  // the user may write there (x.log, abs.log)
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        user_file(home + "/.config/quelmix/quelmix.ini",
                  "tar_lang=<en>,</en>\n" + (c.log_file.empty() ? "" : "log_file=" + c.log_file + "\n"));
        write_file(work + "/in.xml", "<TEXT><Tag>t</Tag><en>\xE0</en>");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-b", "in.xml"});
        Result r = quelmix(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_NE(start_line(c.log).find(", log " + c.log + " (" + c.origin + ")"), std::string::npos)
            << start_line(c.log);
        EXPECT_TRUE(log_messages(c.log).back().starts_with("quelmix: summary "));
        if (c.what == cases[0].what) {
            EXPECT_EQ(mode_of(work + "/logs"), 0700u);
        }
    }
    // A log that cannot be opened where it was asked for: no other place.
    fs::create_directory(work + "/a-folder");
    Result r = quelmix({"--log", "a-folder", "-b", "in.xml"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.err.starts_with("Unable to open " + work + "/a-folder\n")) << r.err;
    EXPECT_NE(r.err.find("] quelmix: summary direction=-b "), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(home + "/.local"));
}

}  // namespace
