// Shared by the end-to-end tests of the command line (test_cli.cpp, and
// test_cli_posix.cpp for what only POSIX systems have): the program's own
// texts, a fixture of the program in a scratch directory, and inputs.
#pragma once

#include <string>
#include <vector>

#include "helpers.h"

namespace cli {

using namespace testing_support;

inline const std::string banner = "quelmix 1.0 - XML text-resource converter\n";
inline const std::string usage_text =
    "Usage: quelmix [options] infile.xml\n"
    "  where options:\n  -a - auto decode (default)\n"
    "  -b - from single byte to multi-byte ('\xAF' --> '&#224')\n"
    "  -c - from multi-byte to single byte ('&#224' --> '\xAF')\n" +
    banner;
inline const std::string closing = banner + "Press any key to continue...\n";

inline const std::string four_pairs =
    "[quelmix]\ntar_lang=<en>,</en>,<fr>,</fr>,<de>,</de>,<ru>,</ru>\n";

class CliTest : public ProgramTest {
protected:
    // The directory as the program sees its working directory.
    std::string cwd = u8string(fs::canonical(dir.path()));
    // The log's messages between the run's start line and its summary line,
    // which must be its first and last.
    std::vector<std::string> body() {
        std::vector<std::string> lines = log();
        if (lines.size() < 2 || !lines.front().starts_with("quelmix: start ") ||
            !lines.back().starts_with("quelmix: summary ")) {
            ADD_FAILURE() << "no start and summary line around the log";
            return lines;
        }
        return {lines.begin() + 1, lines.end() - 1};
    }
    // The start line of a run on `name` in the scratch directory.
    std::string start_line(const std::string& name, const std::string& direction) {
        return "quelmix: start " + name + " (" + u8string(fs::path(cwd) / name) + "), direction " + direction +
               ", INI " + (dir / "quelmix.ini") + ", command line as-specified";
    }
};

// A record in each of the four languages, Cyrillic in KOI8-like high bytes.
inline std::string record(const std::string& tag, const std::string& ru) {
    return "<TEXT>\r\n  <Tag>" + tag + "</Tag>\r\n  <en>Open</en>\r\n  <fr>Ouvrir \xE9t\xE9</fr>\r\n"
           "  <de>\xD6" "ffnen</de>\r\n  <ru>" + ru + "</ru>\r\n</TEXT>\r\n";
}

// One large element, so that the log stays far below a file size limit.
inline std::string large_element() {
    std::string input = "<TEXT><Tag>a</Tag><en>";
    for (int i = 0; i < 20000; ++i) input += "ab\xE0\xE1";
    return input + "</en>";
}

}  // namespace cli
