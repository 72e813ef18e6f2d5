// log_floor: the floor of a run's log in its default mode, on the machine at
// hand. Reads a log that a run wrote, then appends the same lines, one write
// each, to a new file opened for appending, as the log does, and prints the
// seconds that the writes took (the reading is not timed):
//
//   log_floor RUN.log SCRATCH_FILE   ->   "seconds lines bytes"
//
// A run that writes one line per write can come near this, never below it.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: log_floor RUN.log SCRATCH_FILE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<std::string> lines;
    std::size_t bytes = 0;
    for (std::string line; std::getline(in, line);) {
        line += '\n';
        bytes += line.size();
        lines.push_back(std::move(line));
    }
    std::remove(argv[2]);
    platform::File out = platform::open_append(argv[2]);
    if (!out.valid()) {
        std::fprintf(stderr, "log_floor: cannot open %s\n", argv[2]);
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    for (const std::string& line : lines)
        if (!platform::write(out, {reinterpret_cast<const std::byte*>(line.data()), line.size()})) return 1;
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.3f %zu %zu\n", took.count(), lines.size(), bytes);
    return 0;
}
