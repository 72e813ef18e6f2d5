// Shared by the fuzz targets: a scratch directory for the files a target
// needs, made once per process.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace fuzz {

inline const std::string& scratch() {
    static const std::string dir = [] {
        namespace fs = std::filesystem;
        std::random_device rd;
        for (int k = 0; k < 100; ++k) {
            fs::path p = fs::temp_directory_path() / ("quelmix-fuzz-" + std::to_string(rd()));
            std::error_code ec;
            if (fs::create_directory(p, ec)) return p.string();
        }
        std::abort();
    }();
    return dir;
}

inline std::string put(const std::string& name, std::string_view bytes) {
    std::string path = scratch() + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

}  // namespace fuzz
