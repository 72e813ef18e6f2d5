// Shared by the fuzz targets: a scratch directory for the files a target
// needs, made once per process and removed with everything in it when the
// process exits.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace fuzz {

class ScratchDir {
public:
    ScratchDir() {
        namespace fs = std::filesystem;
        std::random_device rd;
        for (int k = 0; k < 100; ++k) {
            fs::path p = fs::temp_directory_path() / ("quelmix-fuzz-" + std::to_string(rd()));
            std::error_code ec;
            if (fs::create_directory(p, ec)) {
                path_ = p.string();
                return;
            }
        }
        std::abort();
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline const std::string& scratch() {
    static const ScratchDir dir;
    return dir.path();
}

inline std::string put(const std::string& name, std::string_view bytes) {
    std::string path = scratch() + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

}  // namespace fuzz
