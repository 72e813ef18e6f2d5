// Shared by the end-to-end tests of the log (test_log.cpp, and
// test_log_posix.cpp for what only POSIX systems have): a fixture of the
// program in a scratch directory, inputs, and a slow run in batch mode.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"

namespace log_runs {

using namespace testing_support;

inline const std::string prefix_re = R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \[(\d+)\] )";

class LogTest : public ProgramTest {
protected:
    // Runs `args` on a fresh copy of input with a fresh log; the log's messages.
    std::vector<std::string> logged_run(const std::string& input, std::vector<std::string> args,
                                        const RunOptions& options = {}) {
        write_file(dir / "in.xml", input);
        fs::remove(dir / "in.xml.BAK");  // a fresh run: an old backup would be kept, and said so
        fs::remove(dir / "quelmix.log");
        args.push_back("in.xml");
        Result r = quelmix(args, options);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return log();
    }
};

// Records of four languages, some of them lacking one.
inline std::string records(int n, const std::string& prefix = "R") {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += "<TEXT>\r\n  <Tag>" + prefix + std::to_string(i) + "</Tag>\r\n  <en>Open</en>\r\n";
        if (i % 3 != 1) s += "  <fr>Ouvrir \xE9t\xE9</fr>\r\n";
        s += "  <de>\xD6" "ffnen</de>\r\n  <ru>\xCF\xD2</ru>\r\n</TEXT>\r\n";
    }
    return s;
}

inline const std::string four_pairs = "tar_lang=<en>,</en>,<fr>,</fr>,<de>,</de>,<ru>,</ru>\n";

// About 1 MB, long enough for the direct pass (one tail shift per element)
// to be caught while it walks.
inline std::string slow_input() { return records(3600); }

// Waits until the log holds text (up to 20 s).
inline bool wait_for_log(const std::string& path, const std::string& text) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (read_file(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A slow run (the direct pass) of o in batch mode, started, once its first
// batch is in the log: the batch that holds the first <Tag> line reaches the
// file within a fraction of a second, while the run goes on.
inline Child start_slow_batch_run(const ScratchDir& dir, const std::string& o) {
    write_file(dir / "quelmix.ini", four_pairs + "log_flush=batch\n");
    write_file(dir / "in.xml", o);
    RunOptions reference;
    reference.env.push_back("QUELMIX_PASS=reference");
    Child child = start_program({dir / program_file, "-b", "in.xml"}, dir.path().string(), reference);
    EXPECT_TRUE(wait_for_log(dir / "quelmix.log", "<Tag>"));
    return child;
}

}  // namespace log_runs
