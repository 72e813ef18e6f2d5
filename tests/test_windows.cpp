// What only Windows has, on the Windows program: the share mode that keeps
// other writers out of the input (one already open, one that tries during
// the run), wide and long names, the rename over the .BAK, stop requests,
// the command line read as UTF-16 with its wildcards expanded, and bytes
// written as they are.
//
// Under wine a program started without a terminal has no console: console
// events (Ctrl-C, Ctrl-Break, a closed window) cannot be sent to it, so the
// stop requests are raised by the fault plan through the same handler the
// console calls, and the test that sends a real event skips itself there.
#include <windows.h>

#include <gtest/gtest.h>

#include <regex>

#include "helpers.h"
#include "platform/windows_args.h"
#include "platform/windows_layer.h"

using namespace testing_support;

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

const std::string original = "<TEXT><Tag>t</Tag><a>caf\xE9 \xE0 la cr\xE8me</a><b>\xE9t\xE9</b></TEXT>\r\n";
const std::string encoded = "<TEXT><Tag>t</Tag><a>caf&#233; &#224; la cr&#232;me</a><b>&#233;t&#233;</b></TEXT>\r\n";

std::wstring wide(const std::string& s) { return u8path(s).wstring(); }

// A handle another program holds on a file, closed at the end of the scope.
class Held {
public:
    Held(const std::string& path, DWORD access, DWORD share)
        : h_(CreateFileW(wide(path).c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr)) {}
    ~Held() {
        if (valid()) CloseHandle(h_);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE h_;
};

// The system's own message for a Win32 code, without its closing stop and
// line end, as FormatMessageW gives it.
std::string system_words(DWORD code) {
    wchar_t text[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, 512,
                             nullptr);
    std::string s = u8string(fs::path(std::wstring(text, n)));
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.' || s.back() == ' ')) s.pop_back();
    return s;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A file that another program has open already: a writer, or a reader that
// lets nobody write, keeps the run out, and nothing is touched; a reader
// that shares the file does not.
TEST(WindowsShareModes, AProgramThatHoldsTheFileOpenForWritingKeepsTheRunOut) {
    const struct {
        const char* who;
        DWORD access, share;
        bool refused;
    } cases[] = {
        {"a writer", GENERIC_WRITE, share_all, true},
        {"an appender", FILE_APPEND_DATA, share_all, true},
        {"a reader that denies writers", GENERIC_READ, FILE_SHARE_READ, true},
        {"a reader that shares the file", GENERIC_READ, share_all, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        Workspace w(false);
        w.put("in.xml", original);
        std::map<std::string, std::string> before;
        {
            Held other(w.in, c.access, c.share);
            ASSERT_TRUE(other.valid());
            before = snapshot(w.dir.path().string());
            Result r = w.run({"-b", "in.xml"});
            if (c.refused) {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, "Unable to open in.xml\n");
                std::vector<std::string> log = log_messages(w.path("quelmix.log"));
                // In the system's own words, for the sharing violation.
                const std::string words = system_words(ERROR_SHARING_VIOLATION);
                ASSERT_FALSE(words.empty());
                EXPECT_TRUE(has_line(log, "Unable to open in.xml: " + words)) << log.size() << " lines; " << words;
            } else {
                EXPECT_EQ(r.status, 0) << r.out;
            }
        }
        if (c.refused) {
            auto after = snapshot(w.dir.path().string());
            after.erase("quelmix.log");
            before.erase("quelmix.log");
            EXPECT_EQ(after, before);
        } else {
            EXPECT_EQ(w.file("in.xml"), encoded);
            EXPECT_EQ(w.file("in.xml.BAK"), original);
        }
    }
}

// From the moment a run holds its lock to its end, no other program can
// write to the input, rename it or delete it; reading it is allowed. The run
// then completes as usual. The run is held at two points: while it copies
// the input to its backup, and when the backup goes to disk, just before the
// first edit.
TEST(WindowsShareModes, NoOtherProgramWritesRenamesOrDeletesTheInputDuringTheRun) {
    for (const char* point : {"write:1", "sync:1"}) {
        SCOPED_TRACE(point);
        Workspace w(true);
        w.log_to_stderr();
        w.put("in.xml", original);
        Child child = w.start({"-b", "in.xml"}, std::string("pause:") + point + ":20000");
        ASSERT_TRUE(wait_for_stderr(child, "paused"));
        {
            Held writer(w.in, GENERIC_WRITE, share_all);
            EXPECT_FALSE(writer.valid());
            EXPECT_EQ(GetLastError(), DWORD{ERROR_SHARING_VIOLATION});
            Held appender(w.in, FILE_APPEND_DATA, share_all);
            EXPECT_FALSE(appender.valid());
            EXPECT_FALSE(MoveFileExW(wide(w.in).c_str(), wide(w.path("moved.xml")).c_str(), 0));
            EXPECT_FALSE(DeleteFileW(wide(w.in).c_str()));
            Held reader(w.in, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
            EXPECT_TRUE(reader.valid());
        }
        EXPECT_EQ(w.file("in.xml"), original);
        continue_program(child);
        Result r = wait_program(child);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(w.file("in.xml"), encoded);
        EXPECT_EQ(w.file("in.xml.BAK"), original);
        EXPECT_FALSE(w.exists("moved.xml"));
    }
}

// A name made of UTF-8 text in a directory whose path is far longer than
// MAX_PATH: the file converts, its backup goes beside it, and the log names
// it in UTF-8, as it was typed.
TEST(WindowsNames, WideAndLongNamesConvertAndAreLogged) {
    const struct {
        const char* what;
        std::string folder, name;
    } cases[] = {
        {"Cyrillic", "", "\xD0\xA4\xD0\xB0\xD0\xB9\xD0\xBB.xml"},                              // Файл.xml
        {"CJK and a blank", "", "\xE8\xB3\x87\xE6\x96\x99 \xE6\x96\x87\xE5\xAD\x97.xml"},      // 資料 文字.xml
        {"long", std::string(120, 'd') + "\\" + std::string(120, 'e') + "\\" + std::string(40, 'f'), "in.xml"},
        {"long and Cyrillic", std::string(130, 'g') + "\\\xD0\xBF\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0" + std::string(120, 'h'),
         "\xD1\x81\xD1\x82\xD1\x80\xD0\xBE\xD0\xBA\xD0\xB8.xml"},  // …\папка…\строки.xml
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Workspace w(false);
        const std::string folder = c.folder.empty() ? w.dir.path().string() : w.path(c.folder);
        // The test's own calls take the long form; quelmix is given the name
        // as a user types it.
        fs::create_directories(any_length(u8path(folder)));
        const std::string file = folder + "\\" + c.name;
        const std::string file_here = u8string(any_length(u8path(file)));
        if (!c.folder.empty()) {
            EXPECT_GT(file.size(), std::size_t{MAX_PATH});
        }
        write_file(file_here, original);
        Result r = w.run({"-b", file});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_file(file_here), encoded);
        EXPECT_EQ(read_file(file_here + ".BAK"), original);
        std::vector<std::string> log = log_messages(w.path("quelmix.log"));
        ASSERT_FALSE(log.empty());
        EXPECT_TRUE(log.front().starts_with("quelmix: start " + file + " (" + file + "), direction -b (option)"))
            << log.front();
        EXPECT_TRUE(log.back().ends_with(" status=0 elapsed=* file=" + file)) << log.back();
    }
}

// The new backup takes the place of the old one in one step, whatever the
// old one was: read-only, or held open by another program that lets others
// delete it; no name of the run's own is left behind. Only an old backup
// held without delete sharing cannot be replaced: the run stops before its
// first edit, with nothing touched.
TEST(WindowsBackup, TheNewBackupTakesThePlaceOfTheOldInOneStep) {
    Workspace w(false);
    auto only_its_own_names = [&] {
        for (const auto& [name, bytes] : snapshot(w.dir.path().string()))
            EXPECT_TRUE(name == "quelmix.exe" || name == "quelmix.ini" || name == "quelmix.log" || name == "in.xml" ||
                        name == "in.xml.BAK")
                << name;
    };
    w.put("in.xml", original);
    w.put("in.xml.BAK", std::string(100000, 'o'));
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const std::string before = w.file("in.xml");
        Result r = w.run({run % 2 == 0 ? "-b" : "-c", "in.xml"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(w.file("in.xml.BAK"), before);
        EXPECT_EQ(w.file("in.xml"), run % 2 == 0 ? encoded : original);
        only_its_own_names();
    }
    const struct {
        const char* what;
        DWORD access, share;  // 0: not held, read-only instead
        bool replaced;
    } holders[] = {{"read-only", 0, 0, true},
                   {"held by a reader", GENERIC_READ, share_all, true},
                   {"held by a reader that shares no delete", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, false}};
    for (const auto& h : holders) {
        SCOPED_TRACE(h.what);
        w.put("in.xml", original);
        w.put("in.xml.BAK", "old\n");
        if (h.access == 0) fs::permissions(u8path(w.bak), fs::perms::owner_write, fs::perm_options::remove);
        Result r;
        {
            Held reader(w.bak, h.access == 0 ? GENERIC_READ : h.access, h.access == 0 ? share_all : h.share);
            r = w.run({"-b", "in.xml"});
        }
        if (h.replaced) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(w.file("in.xml"), encoded);
            EXPECT_EQ(w.file("in.xml.BAK"), original);
        } else {
            EXPECT_EQ(r.status, 1) << r.out;
            // The reason, in the system's words, between the name and the rest.
            EXPECT_TRUE(r.out.starts_with("Unable to write backup in.xml.BAK: ")) << r.out;
            EXPECT_TRUE(r.out.ends_with("; in.xml was not changed\n")) << r.out;
            EXPECT_EQ(w.file("in.xml"), original);
            EXPECT_EQ(w.file("in.xml.BAK"), "old\n");
        }
        only_its_own_names();
        fs::permissions(u8path(w.bak), fs::perms::owner_write, fs::perm_options::add);
    }
}

// From the moment the backup has its name to the run's end, no other
// program can delete it, rename it or put another file in its place (the run
// holds it without delete sharing); reading it is allowed. Held at the final
// write of the input and as the mark goes.
TEST(WindowsBackup, NoOtherProgramDeletesRenamesOrReplacesTheBackupDuringTheRun) {
    Workspace w(true);
    w.log_to_stderr();
    w.put("in.xml", original);
    const long writes = call_count(w.run({"-b", "in.xml"}, "count"), "write");
    for (const std::string& point : {"write:" + std::to_string(writes), std::string("unlink:1")}) {
        SCOPED_TRACE(point);
        w.put("in.xml", original);
        fs::remove(u8path(w.bak));
        w.put("other.xml", "another file\n");
        Child child = w.start({"-b", "in.xml"}, "pause:" + point + ":20000");
        ASSERT_TRUE(wait_for_stderr(child, "paused"));
        {
            EXPECT_FALSE(DeleteFileW(wide(w.bak).c_str()));
            EXPECT_EQ(GetLastError(), DWORD{ERROR_SHARING_VIOLATION});
            EXPECT_FALSE(MoveFileExW(wide(w.bak).c_str(), wide(w.path("moved.xml")).c_str(), 0));
            EXPECT_FALSE(MoveFileExW(wide(w.path("other.xml")).c_str(), wide(w.bak).c_str(), MOVEFILE_REPLACE_EXISTING));
            Held deleter(w.bak, DELETE, share_all);
            EXPECT_FALSE(deleter.valid());
            Held reader(w.bak, GENERIC_READ, share_all);
            EXPECT_TRUE(reader.valid());
        }
        continue_program(child);
        Result r = wait_program(child);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(w.file("in.xml"), encoded);
        EXPECT_EQ(w.file("in.xml.BAK"), original);
        EXPECT_EQ(w.file("other.xml"), "another file\n");
        EXPECT_FALSE(w.exists("moved.xml"));
    }
}

// A file whose last name was deleted while a handle holds it open has no
// name left for the run's looks by handle (the backup's last look asks
// that), though the name still leads to it until the handle closes. Wine
// never says that a file waits for deletion (its files go at once on the
// Linux side): there the system's answers are faked.
TEST(WindowsBackup, AFileWaitingForDeletionHasNoNameLeft) {
    const struct {
        DWORD links;
        bool pending;
        std::uint64_t left;
    } answers[] = {{1, false, 1}, {1, true, 0}, {2, true, 1}, {3, false, 3}, {0, true, 0}};
    for (const auto& a : answers)
        EXPECT_EQ(platform::win::names_left(a.links, a.pending), a.left) << a.links << (a.pending ? " pending" : "");
    ScratchDir dir;
    const std::string path = dir / "f.BAK";
    write_file(path, "original\n");
    platform::File f = platform::open_rw(path);
    ASSERT_TRUE(f.valid());
    platform::FileInfo fi;
    ASSERT_TRUE(platform::info(f, fi));
    EXPECT_EQ(fi.links, 1u);
    ASSERT_TRUE(DeleteFileW(wide(path).c_str())) << GetLastError();
    FILE_STANDARD_INFO standard;
    ASSERT_TRUE(GetFileInformationByHandleEx(platform::win::handle_of(f), FileStandardInfo, &standard, sizeof standard));
    if (!standard.DeletePending && standard.NumberOfLinks > 0)
        GTEST_SKIP() << machine_cannot("the system does not say that a file waits for deletion (wine)");
    ASSERT_TRUE(platform::info(f, fi));
    EXPECT_EQ(fi.links, 0u);
}

// Whatever the backup is built with (a hidden, temporary file until it has
// its name), it ends as a visible file with the input's attributes: dir,
// Explorer, for and xcopy show it as they show the input.
TEST(WindowsBackup, TheBackupIsAVisibleFileWithTheInputsAttributes) {
    const struct {
        const char* what;
        DWORD attributes;
    } cases[] = {
        {"a plain file", FILE_ATTRIBUTE_ARCHIVE},
        {"a file without attributes", FILE_ATTRIBUTE_NORMAL},
        {"a hidden file", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
        {"a system file kept out of the index", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED},
    };
    constexpr DWORD shown = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_READONLY;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        for (const char* mode : {"-b", "-c"}) {
            Workspace w(false);
            w.put("in.xml", mode == std::string("-b") ? original : encoded);
            ASSERT_TRUE(SetFileAttributesW(wide(w.in).c_str(), k.attributes));
            const DWORD input = GetFileAttributesW(wide(w.in).c_str());
            Result r = w.run({mode, "in.xml"});
            ASSERT_EQ(r.status, 0) << r.out;
            const DWORD backup = GetFileAttributesW(wide(w.bak).c_str());
            ASSERT_NE(backup, INVALID_FILE_ATTRIBUTES);
            EXPECT_EQ(backup & shown, input & shown) << std::hex << backup << " for an input of " << input;
            EXPECT_EQ(backup & FILE_ATTRIBUTE_TEMPORARY, 0u);
        }
    }
}

// Paths as a Windows user writes them where no shell expands them (the
// INI's log_file, and --log and --ini as a shortcut or PowerShell passes
// them): %NAME% is the environment variable's value, and "~\" the profile
// folder; a name that is not set stays as written, as cmd.exe leaves it.
TEST(WindowsPaths, PercentNamesAndTheProfileFolderInTheLogAndIniPaths) {
    const std::string tar = "tar_lang=<a>,</a>,<b>,</b>\n";
    const struct {
        const char* what;
        std::string ini;                 // beside the program
        std::vector<std::string> options;  // before -b in.xml
        std::string log;                 // where the log is then, from the workspace
    } cases[] = {
        {"log_file with %NAME%", tar + "log_file=%QLM_HERE%\\qlogs\\my.log\n", {}, "qlogs\\my.log"},
        {"log_file with ~\\", tar + "log_file=~\\qlogs\\my.log\n", {}, "profile\\qlogs\\my.log"},
        {"log_file with a name not set", tar + "log_file=%QLM_NOT_SET%\\my.log\n", {}, "%QLM_NOT_SET%\\my.log"},
        {"--log with %NAME%", tar, {"--log", "%QLM_HERE%\\option.log"}, "option.log"},
        {"--log with ~\\", tar, {"--log", "~\\option.log"}, "profile\\option.log"},
        {"--ini with %NAME%", "", {"--ini", "%QLM_HERE%\\other\\q.ini"}, "other\\from-q.log"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Workspace w(false, k.ini);
        fs::create_directories(u8path(w.path("profile")));
        fs::create_directories(u8path(w.path("other")));
        w.put("other\\q.ini", tar + "log_file=from-q.log\n");
        w.put("in.xml", original);
        RunOptions o;
        o.env = {"QLM_HERE=" + w.dir.path().string(), "USERPROFILE=" + w.path("profile")};
        std::vector<std::string> args = k.options;
        args.insert(args.end(), {"-b", "in.xml"});
        Result r = w.run(args, "", o);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(w.file("in.xml"), encoded);
        EXPECT_FALSE(log_messages(w.path(k.log)).empty()) << k.log;
        EXPECT_FALSE(w.exists("quelmix.log"));
        EXPECT_FALSE(w.exists("%QLM_HERE%"));
        EXPECT_FALSE(w.exists("~"));
    }
}

// Ctrl-C, Ctrl-Break and a closed console take the path of a stop signal
// elsewhere: the input is restored, one line names its .BAK, the log names
// the stop in Windows' terms, and the status is 128 + 2, 128 + 21 or
// 128 + 1. Raised here by the fault plan, through the handler that the
// console calls, at the first edit of the input and at its last write.
TEST(WindowsStop, AStopRequestRestoresTheInputAndNamesTheBackup) {
    const struct {
        const char* plan;
        int status;
        const char* logged;  // in Windows' terms
    } kinds[] = {{"INT", 128 + 2, "Stopped by Ctrl-C"},
                 {"TERM", 128 + 21, "Stopped by Ctrl-Break"},
                 {"HUP", 128 + 1, "Stopped: the console was closed"}};
    Workspace w(true);
    w.log_to_stderr();
    w.put("in.xml", original);
    const long writes = call_count(w.run({"-b", "in.xml"}, "count"), "write");
    ASSERT_GT(writes, 2);
    for (const auto& k : kinds) {
        for (long at : {writes - 1, writes}) {
            SCOPED_TRACE(std::string(k.plan) + " at write " + std::to_string(at));
            w.put("in.xml", original);
            fs::remove(u8path(w.bak));
            Result r = w.run({"-b", "in.xml"}, "signal:write:" + std::to_string(at) + ":" + k.plan);
            EXPECT_EQ(r.status, k.status) << r.out;
            EXPECT_EQ(r.out, "quelmix: in.xml was not converted and is as it was; in.xml.BAK holds the original\n");
            // (A stop that comes as the last write is made is noticed after
            // it, where the run names what it restored only.)
            if (at == writes - 1) {
                EXPECT_NE(r.err.find(std::string("] ") + k.logged + "\n"), std::string::npos) << r.err;
            }
            EXPECT_EQ(r.err.find("by signal"), std::string::npos) << r.err;
            EXPECT_EQ(w.file("in.xml"), original);
            EXPECT_EQ(w.file("in.xml.BAK"), original);
            EXPECT_FALSE(w.exists("in.xml.quelmix-run"));
        }
    }
}

// A real Ctrl-Break from the console, sent to the run's process group while
// it is held after its first edit. Wine gives a program started without a
// terminal no console, so there it skips itself.
TEST(WindowsStop, ACtrlBreakFromTheConsole) {
    if (GetConsoleWindow() == nullptr && !AllocConsole()) GTEST_SKIP() << machine_cannot("no console to send an event from (wine without a terminal)");
    Workspace w(true);
    w.log_to_stderr();
    w.put("in.xml", original);
    Child child = w.start({"-b", "in.xml"}, "pause:truncate:1:20000");
    ASSERT_TRUE(wait_for_stderr(child, "paused"));
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(child.pid))) {
        kill_program(child);
        wait_program(child);
        GTEST_SKIP() << machine_cannot("the console cannot send events here");
    }
    Result r = wait_program(child);
    EXPECT_EQ(r.status, 128 + 21);
    EXPECT_EQ(w.file("in.xml"), original);
}

// The key wait follows one rule at every end of a run: it waits where the
// console is the program's own (a double click, a file dropped on it), whose
// window closes as the program ends, and never where the console is shared
// (cmd.exe, PowerShell, a batch file). Wine gives a program started by a
// test no console at all, so the fault build is told which console it has
// (QUELMIX_CONSOLE), and says where it would wait; a stop never waits. The
// same in both modes of the command line.
TEST(WindowsConsole, EveryEndWaitsForAKeyOnlyInAConsoleOfItsOwn) {
    const std::string wait_line = "quelmix-fault: key wait\n";
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string faults;
        int status;
        bool waits;  // in a console of its own
    } ends[] = {
        {"a conversion", {"-b", "in.xml"}, "", 0, true},
        {"the usage (a double click)", {}, "", 0, true},
        {"--help", {"--help"}, "", 0, true},
        {"--version", {"--version"}, "", 0, true},
        {"a file that cannot be opened", {"-b", "missing.xml"}, "", 1, true},
        {"no file named", {"-b"}, "", 1, true},
        {"an earlier run interrupted", {"-b", "old.xml"}, "", 1, true},
        {"a stop", {"-b", "in.xml"}, "signal:truncate:1:INT", 130, false},
    };
    for (const char* mode : {"as-specified", "strict"}) {
      for (const char* console : {"own", "shared"}) {
        for (const auto& e : ends) {
            SCOPED_TRACE(std::string(mode) + ", " + console + " console, " + e.what);
            Workspace w(true, "tar_lang=<a>,</a>,<b>,</b>\ncommand_line=" + std::string(mode) + "\n");
            w.put("in.xml", original);
            w.put("old.xml", original.substr(0, 20));
            w.put("old.xml.BAK", original);
            w.put("old.xml.quelmix-run", "");
            RunOptions o;
            o.env = {"QUELMIX_CONSOLE=" + std::string(console)};
            Result r = w.run(e.args, e.faults, o);
            EXPECT_EQ(r.status, e.status) << r.out;
            const bool waits = e.waits && std::string(console) == "own";
            EXPECT_EQ(r.err.find(wait_line) != std::string::npos, waits) << r.err;
            if (waits) {
                EXPECT_TRUE(r.out.ends_with("Press any key to continue...\n")) << r.out;
            }
            EXPECT_EQ(r.err.find(wait_line), r.err.rfind(wait_line)) << "one wait, once";
        }
      }
    }
}

// The command line as the C runtime reads it, including the quotes and
// backslashes of names with blanks, and where a wildcard is a pattern.
TEST(WindowsCommandLine, SplitAsTheRuntimeSplitsIt) {
    using platform::windows::split_command_line;
    const struct {
        const wchar_t* line;
        std::vector<std::wstring> args;
        std::vector<bool> patterns;
    } cases[] = {
        {LR"("C:\Program Files\q.exe" -b in.xml)", {LR"(C:\Program Files\q.exe)", L"-b", L"in.xml"}, {false, false, false}},
        {LR"(q "a b" c)", {L"q", L"a b", L"c"}, {false, false, false}},
        {LR"(q "ab\"c" "\\" d)", {L"q", LR"(ab"c)", LR"(\)", L"d"}, {false, false, false, false}},
        {LR"(q a\\\b d"e f"g h)", {L"q", LR"(a\\\b)", L"de fg", L"h"}, {false, false, false, false}},
        {LR"(q a\\\"b c d)", {L"q", LR"(a\"b)", L"c", L"d"}, {false, false, false, false}},
        {LR"(q a\\\\"b c" d e)", {L"q", LR"(a\\b c)", L"d", L"e"}, {false, false, false, false}},
        {LR"(q "C:\dir\\" x)", {L"q", LR"(C:\dir\)", L"x"}, {false, false, false}},
        {L"q *.xml \"*.xml\" sub\\?.xml \"my dir\"\\*.xml", {L"q", L"*.xml", L"*.xml", L"sub\\?.xml", L"my dir\\*.xml"},
         {false, true, false, true, true}},
        {L"q \"\" x", {L"q", L"", L"x"}, {false, false, false}},
        {L"q\t  a  ", {L"q", L"a"}, {false, false}},
    };
    for (const auto& c : cases) {
        auto args = split_command_line(c.line);
        ASSERT_EQ(args.size(), c.args.size()) << u8string(fs::path(c.line));
        for (std::size_t i = 0; i < args.size(); ++i) {
            EXPECT_EQ(args[i].text, c.args[i]) << u8string(fs::path(c.line)) << " #" << i;
            EXPECT_EQ(args[i].pattern, c.patterns[i]) << u8string(fs::path(c.line)) << " #" << i;
        }
    }
}

// quelmix -b *.xml at a cmd.exe prompt names the first match as its file,
// as a shell's expansion does on Linux; a quoted pattern, or one that
// matches nothing, is a name like any other.
TEST(WindowsCommandLine, AWildcardNamesTheFirstMatch) {
    const struct {
        const char* line;
        const char* converted;  // the file converted, or nullptr
        const char* out;
    } cases[] = {
        {"-b *.xml", "Alpha.xml", nullptr},
        {"-b b*.xml", "beta.xml", nullptr},
        {"-b sub\\*.xml", "sub\\gamma.xml", nullptr},
        {"-b ?eta.xml", "beta.xml", nullptr},
        {"-b \"*.xml\"", nullptr, "Unable to open *.xml\n"},
        {"-b *.none", nullptr, "Unable to open *.none\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Workspace w(false);
        fs::create_directory(u8path(w.path("sub")));
        for (const char* name : {"beta.xml", "Alpha.xml", "sub\\gamma.xml", "notes.txt"}) w.put(name, original);
        RunOptions o;
        o.command_line = c.line;
        Result r = w.run({}, "", o);
        for (const char* name : {"beta.xml", "Alpha.xml", "sub\\gamma.xml", "notes.txt"}) {
            bool is_it = c.converted != nullptr && std::string(name) == c.converted;
            EXPECT_EQ(w.file(name), is_it ? encoded : original) << name;
        }
        if (c.out != nullptr) {
            EXPECT_EQ(r.out, c.out);
        }
        EXPECT_EQ(r.status, c.converted != nullptr ? 0 : 1);
    }
}

// The first match is the first name in the order an NTFS folder lists its
// names in: each name in upper case by the system's table, then compared
// code unit by code unit. Bytes alone, or lower case, order each pair below
// the other way. The names are made in both orders, so that the order in
// which the folder happens to give them decides nothing.
TEST(WindowsCommandLine, TheFirstMatchIsFirstInTheFoldersOwnOrder) {
    const struct {
        const char* first;
        const char* other;
    } cases[] = {
        {"a.xml", "B.xml"},                // by bytes B < a
        {"a.xml", "_b.xml"},               // by bytes, or in lower case, _ < a
        {"\xC3\xA9.xml", "\xC3\x8A.xml"},  // é, Ê: by code unit Ê < é
    };
    for (const auto& c : cases) {
        for (bool first_made_first : {true, false}) {
            SCOPED_TRACE(std::string(c.first) + " before " + c.other + (first_made_first ? "" : ", made last"));
            Workspace w(false);
            w.put(first_made_first ? c.first : c.other, original);
            w.put(first_made_first ? c.other : c.first, original);
            RunOptions o;
            o.command_line = "-b *.xml";
            Result r = w.run({}, "", o);
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(w.file(c.first), encoded);
            EXPECT_EQ(w.file(c.other), original);
        }
    }
}

// Strict, a wildcard converts every match, each as a run of its own, and /?
// is the help in both modes.
TEST(WindowsCommandLine, StrictAWildcardConvertsEveryMatch) {
    Workspace w(false, "tar_lang=<a>,</a>,<b>,</b>\ncommand_line=strict\n");
    fs::create_directory(u8path(w.path("sub")));
    for (const char* name : {"beta.xml", "Alpha.xml", "sub\\gamma.xml", "notes.txt"}) w.put(name, original);
    RunOptions o;
    o.command_line = "-b *.xml";
    Result r = w.run({}, "", o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(w.file("Alpha.xml"), encoded);
    EXPECT_EQ(w.file("beta.xml"), encoded);
    EXPECT_EQ(w.file("sub\\gamma.xml"), original);
    EXPECT_EQ(w.file("notes.txt"), original);
    for (const char* line : {"/?", "-b /? beta.xml"}) {
        SCOPED_TRACE(line);
        o.command_line = line;
        Result help = w.run({}, "", o);
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("--ini FILE"), std::string::npos) << help.out;
    }
    EXPECT_EQ(w.file("beta.xml"), encoded);  // not converted again
}

// Bytes are bytes: the usage's byte 175 reaches a file as that byte, log
// lines end in a bare line feed, and a file's CRLF line ends stay.
TEST(WindowsBytes, NoTranslationAnywhere) {
    Workspace w(false);
    Result usage = w.run({});
    EXPECT_NE(usage.out.find("('\xAF' --> '&#224')\n"), std::string::npos);
    EXPECT_EQ(usage.out.find('\r'), std::string::npos);
    w.put("in.xml", original);
    ASSERT_EQ(w.run({"-b", "in.xml"}).status, 0);
    EXPECT_EQ(w.file("in.xml"), encoded);
    const std::string log = w.file("quelmix.log");
    EXPECT_EQ(log.find('\r'), std::string::npos);
    EXPECT_TRUE(log.ends_with("\n"));
}

// A read-only file is refused as a file without write permission is on
// Linux: nothing is made, the log says why.
TEST(WindowsFiles, AReadOnlyInputIsRefused) {
    Workspace w(false);
    w.put("in.xml", original);
    fs::permissions(u8path(w.in), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    Result r = w.run({"-b", "in.xml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Unable to open in.xml\n");
    EXPECT_TRUE(has_line(log_messages(w.path("quelmix.log")), "Unable to open in.xml: " + platform::error_text(EACCES)));
    EXPECT_FALSE(w.exists("in.xml.BAK"));
    fs::permissions(u8path(w.in), fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(w.file("in.xml"), original);
}

}  // namespace
