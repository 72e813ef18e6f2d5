// Fuzz target: the configuration store reads any bytes as an INI file and
// answers lookups; the store's shape holds whatever the input, and the
// check of the INI's mistakes gives whole lines for any of them.
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "frame/ini_check.h"
#include "state/run_state.h"
#include "support/micro.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool once = [] {
        micro::setup_log("/dev/null");
        return true;
    }();
    (void)once;
    std::string path = fuzz::put("q.ini", {reinterpret_cast<const char*>(data), size});
    micro::cfg_reset();
    micro::cfg_load(path);
    const auto& cfg = micro::cfg;
    if (cfg.parts.empty() || !cfg.parts[0].name.empty() || cfg.cur_part >= cfg.parts.size()) std::abort();
    for (const auto& part : cfg.parts)
        for (const auto& e : part.entries)
            if ((e.is_comment && e.count != 0) || (!e.is_comment && (e.count < 1 || e.count > 8 || e.key.empty())))
                std::abort();
    for (const char* key : {"tar_lang", "dest_code", "k", ""})
        for (int i = -1; i <= 8; ++i) (void)micro::cfg_get_param(key, i).size();
    quelmix::run.nm0 = path;
    for (const std::string& line : quelmix::ini_mistakes())
        if (!line.starts_with("quelmix: " + path + ": ") || line.find('\n') != std::string::npos) std::abort();
    return 0;
}
