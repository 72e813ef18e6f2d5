// floor: the least program that does quelmix's job on a well-formed file, as
// the yardstick for its speed. It copies the file to FILE.BAK and flushes the
// copy; reads the whole file into memory and scans it once for "<", taking
// each opening marker it meets and the first closing marker of its language
// after it as one element; converts the elements' contents with quelmix's own
// byte loops (bytes of value 128 or more to "&#ddd;" references, or
// three-digit references back) and writes the file back from its first
// changed byte, through a buffer of 1 MiB; then sets its length and flushes
// it. One thread, no records, no log, no safety: nothing of what quelmix
// promises beyond the result, and the whole file in memory.
//
//   floor -b|-c FILE LANGUAGE...     (LANGUAGE: "English" for <English>...</English>)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bytes/entity.h"

namespace {

bool copy_to_backup(int fd, const std::string& name, off_t size) {
    int bak = ::open((name + ".BAK").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (bak < 0) return false;
    off_t in = 0, out = 0;
    while (in < size) {
        ssize_t n = ::copy_file_range(fd, &in, bak, &out, static_cast<std::size_t>(size - in), 0);
        if (n <= 0) return false;
    }
    return ::fsync(bak) == 0 && ::close(bak) == 0;
}

bool read_all(int fd, char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || (std::strcmp(argv[1], "-b") != 0 && std::strcmp(argv[1], "-c") != 0)) {
        std::fprintf(stderr, "usage: floor -b|-c FILE LANGUAGE...\n");
        return 2;
    }
    const bool encode = argv[1][1] == 'b';
    std::vector<std::string> open, close;
    for (int i = 3; i < argc; ++i) {
        open.push_back("<" + std::string(argv[i]) + ">");
        close.push_back("</" + std::string(argv[i]) + ">");
    }
    const std::string name = argv[2];
    int fd = ::open(name.c_str(), O_RDWR);
    if (fd < 0) return 1;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0 || !copy_to_backup(fd, name, size)) return 1;
    const auto in = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(size));
    if (!read_all(fd, in.get(), static_cast<std::size_t>(size))) return 1;

    const char* const begin = in.get();
    const char* const end = begin + size;
    // The converted file from its first changed byte (first) on, through a
    // buffer of 1 MiB (one long element may need more).
    std::vector<char> out(std::size_t{1} << 20);
    std::size_t used = 0;
    off_t first = -1, written = 0;
    auto flush = [&] {
        for (std::size_t done = 0; done < used;) {
            ssize_t n = ::pwrite(fd, out.data() + done, used - done, first + written + static_cast<off_t>(done));
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        written += static_cast<off_t>(used);
        used = 0;
        return true;
    };
    // Room for n more bytes in the buffer.
    auto room = [&](std::size_t n) {
        if (used + n > out.size() && !flush()) return static_cast<char*>(nullptr);
        if (n > out.size()) out.resize(n);
        return out.data() + used;
    };
    // Appends the input bytes [a, b).
    auto copy = [&](const char* a, const char* b) {
        while (a < b) {
            const auto n = std::min(static_cast<std::size_t>(b - a), out.size());
            char* to = room(n);
            if (to == nullptr) return false;
            std::memcpy(to, a, n);
            used += n;
            a += n;
        }
        return true;
    };
    const char* copied = begin;  // after the first change: the input bytes before it are in the output
    auto matches = [&](const char* p, const std::string& m) {
        return static_cast<std::size_t>(end - p) >= m.size() && std::memcmp(p, m.data(), m.size()) == 0;
    };
    for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p))));) {
        std::size_t k = 0;
        while (k < open.size() && !matches(p, open[k])) ++k;
        if (k == open.size()) {
            ++p;
            continue;
        }
        const char* c1 = p + open[k].size();
        const char* c2 = c1;
        while ((c2 = static_cast<const char*>(std::memchr(c2, '<', static_cast<std::size_t>(end - c2)))) &&
               !matches(c2, close[k]))
            ++c2;
        if (c2 == nullptr) break;
        const auto l1 = static_cast<std::size_t>(c2 - c1);
        if (first >= 0 && !copy(copied, c1)) return 1;
        char* to = room((encode ? 6 : 1) * l1);
        if (to == nullptr) return 1;
        const auto content = std::span(reinterpret_cast<const std::byte*>(c1), l1);
        const std::size_t l2 = encode ? quelmix::encode_bytes(content, reinterpret_cast<std::byte*>(to))
                                      : quelmix::decode_bytes(content, reinterpret_cast<std::byte*>(to));
        // (A conversion changes the bytes exactly when it changes their count.)
        if (first >= 0 || l2 != l1) {
            if (first < 0) first = c1 - begin;
            used += l2;
            copied = c2;
        }
        p = c2 + close[k].size();
    }
    if (first < 0) return ::close(fd) == 0 ? 0 : 1;  // nothing changed
    if (!copy(copied, end) || !flush()) return 1;
    if (::ftruncate(fd, first + written) != 0 || ::fsync(fd) != 0) return 1;
    return ::close(fd) == 0 ? 0 : 1;
}
