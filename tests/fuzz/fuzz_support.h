// Shared by the fuzz targets: a scratch directory for the files a target
// needs, made once per process.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fstream>

namespace fuzz {

inline const std::string& scratch() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/quelmix-fuzz-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        if (made == nullptr) std::abort();
        return std::string(made);
    }();
    return dir;
}

inline std::string put(const std::string& name, std::string_view bytes) {
    std::string path = scratch() + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

}  // namespace fuzz
