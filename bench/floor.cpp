// floor: the least a converter of resource files can do, as the yardstick for
// quelmix's speed. It reads the whole file, converts the content of every
// element of the given languages in one forward pass (bytes of value 128 or
// more to "&#ddd;" references, or three-digit references back), writes the
// result back over the file, flushes it, and (unless --no-log) writes one
// log line per element in 64 KiB writes. No backup, no records, no safety:
// nothing of what quelmix promises beyond the conversion itself.
//
//   floor -b|-c FILE LOG MARKER... [--no-log]     (MARKER: "English" for <English>...</English>)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<char> read_all(int fd) {
    std::vector<char> data(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
    for (std::size_t done = 0; done < data.size();) {
        ssize_t n = ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return data;
}

// Both write into out, which has room for six bytes per input byte.
char* encode(const char* p, const char* end, char* out) {
    static const auto refs = [] {
        std::vector<std::array<char, 6>> r(256);
        for (int v = 128; v < 256; ++v)
            r[static_cast<std::size_t>(v)] = {'&', '#', static_cast<char>('0' + v / 100),
                                              static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10), ';'};
        return r;
    }();
    for (; p < end; ++p) {
        auto v = static_cast<unsigned char>(*p);
        if (v < 128) {
            *out++ = *p;
        } else {
            std::memcpy(out, refs[v].data(), 6);
            out += 6;
        }
    }
    return out;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

char* decode(const char* p, const char* end, char* out) {
    while (p < end) {
        const char* amp = static_cast<const char*>(std::memchr(p, '&', static_cast<std::size_t>(end - p)));
        if (amp == nullptr) amp = end;
        std::memcpy(out, p, static_cast<std::size_t>(amp - p));
        out += amp - p;
        p = amp;
        if (p == end) break;
        if (end - p >= 6 && p[1] == '#' && digit(p[2]) && digit(p[3]) && digit(p[4]) && p[5] == ';') {
            *out++ = static_cast<char>(((p[2] - '0') * 100 + (p[3] - '0') * 10 + (p[4] - '0')) & 0xFF);
            p += 6;
        } else {
            *out++ = *p++;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: floor -b|-c FILE LOG MARKER... [--no-log]\n");
        return 2;
    }
    const bool enc = std::strcmp(argv[1], "-b") == 0;
    bool log = true;
    std::vector<std::string> open, close;
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-log") == 0) {
            log = false;
            continue;
        }
        open.push_back("<" + std::string(argv[i]) + ">");
        close.push_back("</" + std::string(argv[i]) + ">");
    }
    int fd = ::open(argv[2], O_RDWR);
    int lf = ::open(argv[3], O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0 || lf < 0) return 1;
    const std::vector<char> in = read_all(fd);
    const char* p = in.data();
    const char* end = p + in.size();
    // The output grows as it needs: room for six bytes per content byte.
    std::vector<char> buffer(in.size() + in.size() / 2 + 16);
    std::size_t used = 0;
    auto room = [&](std::size_t n) {
        if (used + n > buffer.size()) buffer.resize(std::max(buffer.size() * 3 / 2, used + n));
        return buffer.data() + used;
    };
    std::string lines;
    // The next occurrence of each opening marker, found again once passed.
    std::vector<const char*> next(open.size(), nullptr);
    while (p < end) {
        std::size_t best = open.size();
        for (std::size_t k = 0; k < open.size(); ++k) {
            if (next[k] == nullptr || next[k] < p) {
                const void* hit = ::memmem(p, static_cast<std::size_t>(end - p), open[k].data(), open[k].size());
                next[k] = hit ? static_cast<const char*>(hit) : end;
            }
            if (next[k] < end && (best == open.size() || next[k] < next[best])) best = k;
        }
        if (best == open.size()) break;
        const char* c1 = next[best] + open[best].size();
        const void* hit = ::memmem(c1, static_cast<std::size_t>(end - c1), close[best].data(), close[best].size());
        if (hit == nullptr) break;
        const char* c2 = static_cast<const char*>(hit);
        char* out = room(static_cast<std::size_t>(c1 - p) + 6 * static_cast<std::size_t>(c2 - c1));
        std::memcpy(out, p, static_cast<std::size_t>(c1 - p));
        out += c1 - p;
        out = enc ? encode(c1, c2, out) : decode(c1, c2, out);
        used = static_cast<std::size_t>(out - buffer.data());
        if (log) {
            char line[160];
            int n = std::snprintf(line, sizeof line, "22/12/2026 12:00:00 [1] lang=%s pp1=%08lX pp2=%08lX l1=%ld\n",
                                  open[best].c_str(), static_cast<long>(c1 - in.data()),
                                  static_cast<long>(c2 - in.data()), static_cast<long>(c2 - c1));
            lines.append(line, static_cast<std::size_t>(n));
            if (lines.size() >= (1 << 16) - 160) {
                if (::write(lf, lines.data(), lines.size()) < 0) return 1;
                lines.clear();
            }
        }
        p = c2;
    }
    std::memcpy(room(static_cast<std::size_t>(end - p)), p, static_cast<std::size_t>(end - p));
    used += static_cast<std::size_t>(end - p);
    if (::write(lf, lines.data(), lines.size()) < 0) return 1;
    const std::size_t size = used;
    for (std::size_t done = 0; done < size;) {
        ssize_t n = ::pwrite(fd, buffer.data() + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return 1;
        done += static_cast<std::size_t>(n);
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0 || ::fsync(fd) != 0) return 1;
    return 0;
}
