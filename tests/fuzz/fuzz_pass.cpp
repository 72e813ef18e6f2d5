// Fuzz target: the whole pass, fast against direct, on one input. The first
// byte picks an INI, a direction and how many edits the fast pass may keep
// in memory (or, where it keeps its own number, whether -c leaves the
// references below 128 as they are); the rest is the resource file. Both passes must leave the same
// bytes and write the same log.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "frame/frame.h"
#include "state/run_state.h"
#include "fuzz_support.h"
#include "support/micro.h"

namespace {

const char* const inis[] = {
    "tar_lang=<a>,</a>,<b>,</b>\n",
    "tar_lang=<a>,</a>\ndest_code=2\n",
    "tar_lang=|,|,<a>,</a>\ndest_code=1\n",
    "tar_lang=<Tag>,</Tag>,&#,;\n",
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The log without its time stamps (a second may tick between the passes).
std::string messages(const std::string& log) {
    std::string out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::size_t bracket = line.find("] ");
        out += (bracket == std::string::npos ? line : line.substr(bracket + 2)) + "\n";
    }
    return out;
}

std::pair<std::string, std::string> convert(std::string_view input, std::uint8_t pick, bool reference) {
    using quelmix::run;
    std::string log = fuzz::put("pass.log", "");
    micro::reset_log();
    micro::setup_log(log);
    micro::cfg_reset();
    run = quelmix::RunState{};
    const bool keep_ascii = !(pick & 32) && (pick & 64);
    run.nm0 = fuzz::put("pass.ini", std::string(inis[pick % 4]) + (keep_ascii ? "ascii_references=keep\n" : ""));
    run.nm2 = fuzz::put("pass.xml", input);
    run.nm1 = run.nm2 + ".BAK";
    if (pick & 4) {
        run.dest_code = (pick >> 3) % 3;
        run.dest_code_flag = 1;
    }
    run.reference_pass = reference;
    if (pick & 32) run.fast_limits = quelmix::FastLimits::tiny(1 + (pick >> 6) % 3);
    run.f2 = platform::open_rw(run.nm2);
    quelmix::convert_records();
    run.f2 = platform::File();
    micro::reset_log();
    return {slurp(run.nm2), messages(slurp(log))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 20000) return 0;
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    auto fast = convert(input, data[0], false);
    auto direct = convert(input, data[0], true);
    if (fast != direct) std::abort();
    return 0;
}
