// End to end, what only POSIX systems have: a program file without an
// extension, the file size limit, FIFOs and permissions checked as another
// user, INI files that are devices or FIFOs, and stop signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>
#include <tuple>

#include "cli.h"

using namespace testing_support;
using namespace cli;

namespace {

// A name without an extension gets ".ini" and ".log" appended; a relative
// path is made absolute against the working directory.
TEST_F(CliTest, AProgramNameWithoutAnExtensionGetsOneAppended) {
    write_file(dir / "in.xml", "<TEXT><Tag>t</Tag><en>\xE0</en>");
    ini("tar_lang=<en>,</en>\ndest_code=2\n");
    Result r = run_program({"./quelmix", "in.xml"}, dir.path().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(file("in.xml"), "<TEXT><Tag>t</Tag><en>\xE0</en>");
    EXPECT_EQ(log().front(), "quelmix: start in.xml (" + cwd + "/in.xml), direction -c (dest_code=2 in the INI), INI " +
                                 cwd + "/quelmix.ini, command line as-specified");
}

// Outcomes that need a fault: the file size limit (restored, 2), a restore
// that fails too (3), a stop signal (128 + n), another program's change
// before the first edit (1). Each still ends its log with its summary line.
TEST_F(CliTest, FailedRunsEndTheirLogWithTheirSummary) {
    ini("tar_lang=<en>,</en>\n");
    // One large element, so that the log stays far below the size limit.
    std::string input = "<TEXT><Tag>a</Tag><en>";
    for (int i = 0; i < 20000; ++i) input += "ab\xE0\xE1";
    input += "</en>";
    const std::string length = std::to_string(input.size());
    auto summary = [&] {
        std::vector<std::string> lines = log();
        EXPECT_FALSE(lines.empty());
        EXPECT_TRUE(!lines.empty() && lines.front().starts_with("quelmix: start in.xml"));
        return lines.empty() ? std::string() : lines.back();
    };

    write_file(dir / "in.xml", input);
    RunOptions limited;
    limited.file_size_limit = static_cast<long long>(input.size()) + 50000;
    Result r = quelmix({"-b", "in.xml"}, limited);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(summary(), "quelmix: summary direction=-b records=1 found=1 converted=1 unchanged=0 not_found=0 "
                             "scans=0 warnings=0 bytes=" + length + "->" + length + " status=2 elapsed=* file=in.xml");

    // Every sync failing from the N-th on: the first N whose run ends in 3.
    fs::remove(prog);
    fs::create_symlink(faulty_binary(), prog);
    bool seen = false;
    for (int n = 1; n <= 20 && !seen; ++n) {
        fs::remove_all(dir / "in.xml.quelmix-run");
        fs::remove(dir / "quelmix.log");
        write_file(dir / "in.xml", input);
        RunOptions faults;
        faults.env.push_back("QUELMIX_FAULTS=fail:sync:" + std::to_string(n) + ":EIO:always");
        r = quelmix({"-b", "in.xml"}, faults);
        if (r.status != 3) continue;
        seen = true;
        EXPECT_TRUE(std::regex_match(summary(), std::regex("quelmix: summary direction=-b .* status=3 "
                                                               "elapsed=\\* file=in\\.xml")));
    }
    EXPECT_TRUE(seen) << "no run ended with status 3";

    // A stop signal at the first write: restored, and the run ends by it.
    for (const char* name : {"quelmix.log", "in.xml.BAK", "in.xml.quelmix-run"}) fs::remove(dir / name);
    write_file(dir / "in.xml", input);
    RunOptions stopped;
    stopped.env.push_back("QUELMIX_FAULTS=signal:write:1:TERM");
    r = quelmix({"-b", "in.xml"}, stopped);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_TRUE(std::regex_match(summary(), std::regex("quelmix: summary direction=-b .* status=143 "
                                                           "elapsed=\\* file=in\\.xml")));

    // Another program appends to the file while it is backed up: refused.
    for (const char* name : {"quelmix.log", "in.xml.BAK", "in.xml.quelmix-run"}) fs::remove(dir / name);
    write_file(dir / "in.xml", input);
    RunOptions paused;
    paused.env.push_back("QUELMIX_FAULTS=pause:copy:1");
    Child child = start_program({prog, "-b", "in.xml"}, dir.path().string(), paused);
    ASSERT_TRUE(wait_for_stderr(child, "paused"));
    write_file(dir / "in.xml", input + "<TEXT>");
    ::kill(child.pid, SIGCONT);
    r = wait_program(child);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(summary(), "quelmix: summary direction=-b records=0 found=0 converted=0 unchanged=0 not_found=0 "
                         "scans=0 warnings=0 bytes=" + length + "->" + std::to_string(input.size() + 6) +
                             " status=1 elapsed=* file=in.xml");
}

// The backup is copied on a thread of its own while the fast pass scans it
// right behind the copy. A copy that fails there (at the file size limit,
// some steps into a file of many records) ends the run as a copy checked
// before any pass does (the direct pass waits for it), in the program as it
// ships and in the fault-injection build, whose copy goes on only as the
// pass waits for it: status, lines, log, and nothing left changed.
TEST_F(CliTest, ABackupCopyThatFailsBehindTheScanEndsTheRunAsACopyCheckedFirst) {
    ini(four_pairs);
    std::string input;
    for (int i = 0; input.size() < 12'000'000; ++i) input += record("r" + std::to_string(i), "\xF0\xD2");
    auto run_with = [&](const std::string& binary, bool direct) {
        for (const char* name : {"quelmix.log", "in.xml.BAK", "in.xml.quelmix-run"}) fs::remove(dir / name);
        write_file(dir / "in.xml", input);
        fs::remove(prog);
        fs::create_symlink(binary, prog);
        RunOptions limited;
        limited.file_size_limit = static_cast<long long>(input.size()) / 2;
        if (direct) limited.env.push_back("QUELMIX_PASS=reference");
        Result r = quelmix({"-b", "in.xml"}, limited);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(u8string(e.path().filename()));
        std::sort(names.begin(), names.end());
        EXPECT_TRUE(file("in.xml") == input);
        return std::tuple(r.status, r.out, r.err, log(), names);
    };
    const auto first = run_with(quelmix_binary(), true);
    EXPECT_EQ(std::get<0>(first), 1);
    EXPECT_EQ(std::get<1>(first), "Unable to write backup in.xml.BAK: File too large; in.xml was not changed\n");
    EXPECT_TRUE(std::get<2>(first).empty()) << std::get<2>(first);
    EXPECT_EQ(std::get<4>(first), (std::vector<std::string>{"in.xml", "quelmix", "quelmix.ini", "quelmix.log"}));
    EXPECT_EQ(run_with(quelmix_binary(), false), first);
    EXPECT_EQ(run_with(faulty_binary(), false), first);
}

TEST_F(CliTest, AnInputThatCannotBeOpenedSaysWhyInTheLogOnly) {
    ini(four_pairs);
    fs::create_directory(dir / "a-directory");
    ASSERT_EQ(::mkfifo((dir / "a-fifo").c_str(), 0600), 0);
    fs::permissions(dir / "a-fifo", fs::perms::all);
    // Read-only: checked as an unprivileged user (root could open it). The
    // program is copied into the scratch directory: the build tree may not be
    // readable by that user.
    write_file(dir / "ro.xml", "<TEXT><Tag>t</Tag>");
    fs::permissions(dir / "ro.xml", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(dir.path(), fs::perms::all);
    fs::copy_file(quelmix_binary(), dir / "quelmix-copy");
    fs::permissions(dir / "quelmix-copy", fs::perms::all);
    fs::permissions(dir / "quelmix.ini", fs::perms::all);
    struct Case {
        std::string name, reason;
    };
    const Case cases[] = {
        {"absent.xml", "No such file or directory"},
        {"a-directory", "Is a directory"},
        {"a-fifo", "not a regular file"},
        {"ro.xml", "Permission denied"},
        {"", "No such file or directory"},  // an empty argument names a file too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "quelmix-copy.log", "");
        fs::permissions(dir / "quelmix-copy.log", fs::perms::all);
        write_file(dir / "quelmix-copy.ini", four_pairs);
        RunOptions nobody;
        nobody.as_nobody = true;
        Result r = run_program({dir / "quelmix-copy", c.name}, dir.path().string(), nobody);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "Unable to open " + c.name + "\n");
        std::vector<std::string> lines = log_messages(dir / "quelmix-copy.log");
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[1], "Unable to open " + c.name + ": " + c.reason);
        EXPECT_FALSE(fs::exists(dir / (c.name + ".BAK")));
    }
}

// An INI that is no regular file, or one far larger than any INI, is not
// read at all: the run says it is unreadable, converts nothing and ends at
// once, instead of reading /dev/zero for ever, waiting on a FIFO or reading
// gigabytes.
TEST_F(CliTest, AnIniThatIsNoTextFileIsUnreadableAndHoldsNothingUp) {
    const std::string input = "<TEXT><Tag>a</Tag><en>\xE0</en>";
    const std::string ini_path = dir / "quelmix.ini";
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* why;
    };
    const Case cases[] = {
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", ini_path); }, "unreadable (not a regular file)"},
        {"a FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(ini_path.c_str(), 0600), 0); },
         "unreadable (not a regular file)"},
        {"a directory", [&] { fs::create_directory(ini_path); }, "unreadable (not a regular file)"},
        {"17 MiB", [&] { write_file(ini_path, "tar_lang=<en>,</en>\n" + std::string(17 << 20, '#')); },
         "unreadable (larger than 16 MiB)"},
        {"3 GiB, sparse", [&] {
             write_file(ini_path, "tar_lang=<en>,</en>\n");
             fs::resize_file(ini_path, std::uintmax_t{3} << 30);
         }, "unreadable (larger than 16 MiB)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(ini_path);
        fs::remove(dir / "in.xml.BAK");
        c.make();
        write_file(dir / "in.xml", input);
        RunOptions quick;
        quick.timeout_seconds = 10;
        Result r = quelmix({"-b", "in.xml"}, quick);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "quelmix: nothing to convert: " + ini_path + ": " + c.why + "\n");
        EXPECT_EQ(file("in.xml"), input);
    }
    fs::remove_all(ini_path);
}

TEST_F(CliTest, AStopSignalEndsTheLogWithTheSummary) {
    ini("tar_lang=<en>,</en>\n");
    std::string input;
    for (int i = 0; i < 200; ++i) input += record("R" + std::to_string(i), "\xCF");
    write_file(dir / "in.xml", input);
    // The direct pass (one tail shift per element), held in its walk (the
    // fault-injection build's pause plan) when the signal comes.
    fs::remove(prog);
    fs::create_symlink(faulty_binary(), prog);
    RunOptions o;
    o.env = {"QUELMIX_PASS=reference", "QUELMIX_FAULTS=pause:write:60"};
    Child child = start_program({prog, "-b", "in.xml"}, dir.path().string(), o);
    ASSERT_TRUE(wait_for_stderr(child, "paused"));
    ASSERT_NE(file("quelmix.log").find("<Tag>"), std::string::npos);
    ::kill(child.pid, SIGTERM);
    Result r = wait_program(child);
    ASSERT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(file("in.xml"), input);
    std::vector<std::string> lines = log();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex("quelmix: summary direction=-b records=\\d+ .* bytes=" +
                                                          std::to_string(input.size()) + "->" +
                                                          std::to_string(input.size()) + " status=143 .*")))
        << lines.back();
}

}  // namespace

namespace {

// A strict command of several files: each file is a run of its own, the
// command ends with the worst status of its files, and a stop signal ends
// the whole command, leaving the files after the one in hand untouched.
TEST_F(CliTest, AStrictCommandEndsWithTheWorstStatusOrItsStopSignal) {
    ini("tar_lang=<en>,</en>\ncommand_line=strict\nlog_lines=summary\n");
    const std::string small = "<TEXT><Tag>t</Tag><en>\xE0</en>";
    const std::string big = large_element();  // grows past the limit when encoded
    write_file(dir / "a.xml", small);
    write_file(dir / "big.xml", big);
    write_file(dir / "b.xml", small);
    RunOptions limited;
    limited.file_size_limit = static_cast<long long>(big.size()) + 4096;
    Result r = quelmix({"-q", "-b", "a.xml", "big.xml", "missing.xml", "b.xml"}, limited);
    EXPECT_EQ(r.status, 2);  // 2 over 1 over 0
    EXPECT_EQ(file("a.xml"), "<TEXT><Tag>t</Tag><en>&#224;</en>");
    EXPECT_EQ(file("big.xml"), big);
    EXPECT_EQ(file("b.xml"), "<TEXT><Tag>t</Tag><en>&#224;</en>");
    std::string statuses;
    for (const std::string& line : log())
        if (line.starts_with("quelmix: summary ")) statuses += line.substr(line.find(" status=") + 8, 1);
    EXPECT_EQ(statuses, "0210");

    // A stop signal in the first file's walk: it is put back, and the
    // program dies by the signal before it touches the second.
    std::string input;
    for (int i = 0; i < 200; ++i) input += record("R" + std::to_string(i), "\xCF");
    ini("tar_lang=<en>,</en>,<ru>,</ru>\ncommand_line=strict\n");
    write_file(dir / "a.xml", input);
    write_file(dir / "b.xml", input);
    fs::remove(dir / "b.xml.BAK");
    fs::remove(dir / "quelmix.log");
    fs::remove(prog);
    fs::create_symlink(faulty_binary(), prog);
    RunOptions o;
    o.env = {"QUELMIX_PASS=reference", "QUELMIX_FAULTS=pause:write:60"};
    Child child = start_program({prog, "-b", "a.xml", "b.xml"}, dir.path().string(), o);
    ASSERT_TRUE(wait_for_stderr(child, "paused"));
    ::kill(child.pid, SIGINT);
    r = wait_program(child);
    EXPECT_EQ(r.status, 128 + SIGINT);
    EXPECT_EQ(file("a.xml"), input);
    EXPECT_EQ(file("b.xml"), input);
    EXPECT_FALSE(fs::exists(dir / "b.xml.BAK"));
    for (const std::string& line : log()) EXPECT_FALSE(line.starts_with("quelmix: start b.xml ")) << line;
}

}  // namespace

namespace {

// -o: the output is either as it was or the whole conversion, and nothing
// is left beside it, when the write fails (the file size limit) or a stop
// signal comes in the middle of it.
TEST_F(CliTest, AConvertedCopyIsWholeOrAsItWas) {
    ini("tar_lang=<en>,</en>\ncommand_line=strict\n");
    const std::string big = large_element();
    write_file(dir / "in.xml", big);
    auto nothing_beside = [&] {
        for (const auto& e : fs::directory_iterator(dir.path()))
            EXPECT_EQ(e.path().filename().string().find(".quelmix-"), std::string::npos) << e.path();
    };
    write_file(dir / "out.xml", "old\n");
    RunOptions limited;
    limited.file_size_limit = static_cast<long long>(big.size()) + 4096;
    Result r = quelmix({"-q", "-b", "in.xml", "-o", "out.xml"}, limited);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "quelmix: out.xml was not written (File too large) and is as it was\n");
    EXPECT_EQ(file("out.xml"), "old\n");
    EXPECT_EQ(file("in.xml"), big);
    nothing_beside();

    fs::remove(prog);
    fs::create_symlink(faulty_binary(), prog);
    RunOptions o;
    o.env = {"QUELMIX_FAULTS=pause:write:2"};
    Child child = start_program({prog, "-q", "-b", "in.xml", "-o", "out.xml"}, dir.path().string(), o);
    ASSERT_TRUE(wait_for_stderr(child, "paused"));
    ::kill(child.pid, SIGTERM);
    r = wait_program(child);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(file("out.xml"), "old\n");
    EXPECT_EQ(file("in.xml"), big);
    nothing_beside();

    // A full disk: every write from the first on refused.
    o.env = {"QUELMIX_FAULTS=fail:write:1:ENOSPC:always"};
    r = run_program({prog, "-q", "-b", "in.xml", "-o", "out.xml"}, dir.path().string(), o);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(file("out.xml") == "old\n") << "the output changed";
    nothing_beside();

    fs::remove(prog);
    fs::create_symlink(quelmix_binary(), prog);
    r = quelmix({"-q", "-b", "in.xml", "-o", "out.xml"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(file("out.xml"), converted(big, "-b", "tar_lang=<en>,</en>\n"));
    EXPECT_FALSE(fs::exists(dir / "in.xml.BAK"));
    nothing_beside();

    // An empty file: an empty copy, nothing that a check would change.
    write_file(dir / "empty.xml", "");
    r = quelmix({"-q", "-b", "empty.xml", "-o", "out.xml"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(file("out.xml"), "");
    r = quelmix({"-q", "--check", "empty.xml"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "empty.xml: nothing would change (none, decided by the content)\n");
    r = run_program({"/bin/sh", "-c", "./quelmix -q -b - < empty.xml > out.xml"}, dir.path().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(file("out.xml"), "");
}

}  // namespace

namespace {

// "-": standard input converted to standard output, spooled to scratch files
// that nothing leaves behind, in the memory of a run on a file; the output
// is whole or empty.
TEST_F(CliTest, AStreamIsConvertedInBoundedMemoryOrNotAtAll) {
    ini(four_pairs + "command_line=strict\nlog_lines=summary\n");
    std::size_t size = 0;
    {
        // Freed before the runs: a child forked from a test that holds it
        // would count it in its peak memory.
        std::string input;
        while (input.size() < (std::size_t{96} << 20)) input += record("R" + std::to_string(input.size()), "\xCF\xD2");
        write_file(dir / "in.xml", input);
        size = input.size();
    }
    const fs::path scratch = dir / "tmp";
    fs::create_directory(scratch);
    RunOptions o;
    o.env = {"TMPDIR=" + scratch.string()};
    auto through = [&](const std::string& command) {
        return run_program({"/bin/sh", "-c", command}, dir.path().string(), o);
    };
    Result r = through("./quelmix -b - < in.xml > out.xml");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
#if !defined(__SANITIZE_ADDRESS__)  // (its shadow and quarantine take far more)
    EXPECT_LT(r.peak_kb, 48 * 1024);  // far below the stream's 96 MiB
#endif
    EXPECT_GT(fs::file_size(dir / "out.xml"), size);
    r = through("./quelmix -c - < out.xml > back.xml && cmp -s back.xml in.xml");
    EXPECT_EQ(r.status, 0) << "the round trip differs";
    EXPECT_TRUE(fs::is_empty(scratch));
    EXPECT_FALSE(fs::exists(dir / "in.xml.BAK"));
    // A failure writes nothing: here the stream would grow past the size limit.
    o.file_size_limit = static_cast<long long>(size) + 4096;
    r = through("./quelmix -b - < in.xml > failed.xml");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("quelmix: standard input was not converted to standard output (")) << r.err;
    EXPECT_EQ(fs::file_size(dir / "failed.xml"), 0u);
    EXPECT_TRUE(fs::is_empty(scratch));
}

}  // namespace

namespace {

// --restore puts an interrupted run's .BAK back over its file, which is
// then as it was and converts again; where no run was interrupted it
// changes nothing and says so.
TEST_F(CliTest, RestorePutsBackWhatAnInterruptedRunLeft) {
    ini(four_pairs + "command_line=strict\nlog_lines=summary\n");
    std::string input;
    for (int i = 0; i < 20000; ++i) input += record("R" + std::to_string(i), "\xCF\xD2");
    write_file(dir / "in.xml", input);
    fs::remove(prog);
    fs::create_symlink(faulty_binary(), prog);
    RunOptions counting;
    counting.env = {"QUELMIX_FAULTS=count"};
    const long writes = call_count(quelmix({"-q", "-b", "in.xml"}, counting), "write");
    ASSERT_GT(writes, 40);
    write_file(dir / "in.xml", input);
    fs::remove(dir / "in.xml.BAK");
    // Killed in the final write: the file is half converted.
    RunOptions o;
    o.env = {"QUELMIX_FAULTS=pause:write:" + std::to_string(writes - 20)};
    Child child = start_program({prog, "-q", "-b", "in.xml"}, dir.path().string(), o);
    ASSERT_TRUE(wait_for_stderr(child, "paused"));
    kill_program(child);
    wait_program(child);
    ASSERT_TRUE(fs::exists(dir / "in.xml.quelmix-run"));
    ASSERT_NE(file("in.xml"), input);
    fs::remove(prog);
    fs::create_symlink(quelmix_binary(), prog);
    Result r = quelmix({"-q", "-b", "in.xml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "An earlier run on in.xml was interrupted; in.xml.BAK holds the original (quelmix --restore "
                     "in.xml puts it back)\n");
    const std::uint64_t id = file_id(dir / "in.xml");
    r = quelmix({"-q", "--restore", "in.xml"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "quelmix: in.xml is restored from in.xml.BAK, as it was before the interrupted run, and its mark "
                     "is removed\n");
    EXPECT_TRUE(file("in.xml") == input) << "not the original";
    EXPECT_EQ(file_id(dir / "in.xml"), id);  // the same file, put back in place
    EXPECT_FALSE(fs::exists(dir / "in.xml.quelmix-run"));
    r = quelmix({"-q", "--restore", "in.xml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quelmix: no run on in.xml was interrupted (there is no mark in.xml.quelmix-run); nothing was "
                     "changed\n");
    EXPECT_EQ(quelmix({"-q", "-b", "in.xml"}).status, 0);
    EXPECT_TRUE(file("in.xml") == converted_fast(input, "-b", four_pairs)) << "not converted again";
}

}  // namespace
