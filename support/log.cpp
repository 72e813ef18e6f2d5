// The log: composes each line (time stamp, process identifier, message) in a
// 4096-byte buffer, or in a larger one when the message needs it, and writes
// it with one append. One write per line keeps the lines of several runs that
// share a log file whole.
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace micro {

namespace {
// The open log file; invalid before setup_log and when opening failed.
platform::File Log;
bool muted = false;

void emit(std::string_view line) {
    if (Log.valid()) {
        // A failed log write has nowhere to be reported; the line is lost.
        (void)platform::write(Log, {reinterpret_cast<const std::byte*>(line.data()), line.size()});
    } else {
        platform::write_stderr(line);
    }
}
}  // namespace

void setup_log(const std::string& path) {
    Log = platform::open_append(path);
    if (!Log.valid()) {
        std::string msg = "Unable to open " + path + "\n";
        platform::write_stderr(msg);
    }
}

void reset_log() {
    Log = platform::File();
    muted = false;
}

void mute_log(bool on) { muted = on; }

bool is_log_file(const platform::File& f) {
    platform::FileInfo log, other;
    return Log.valid() && platform::info(Log, log) && platform::info(f, other) && log.same_file(other);
}

void wrlog(const char* format, ...) {
    if (muted) return;
    constexpr std::size_t line_size = 4096;
    char line[line_size];
    // The time is read for every line; the prefix is formatted again only
    // when its second changes.
    static std::int64_t prefix_second = -1;
    static char prefix[64];
    static std::size_t prefix_len = 0;
    if (std::int64_t now = platform::clock_seconds(); now != prefix_second) {
        platform::LocalTime t = platform::local_time(now);
        int n = std::snprintf(prefix, sizeof prefix, "%02d/%02d/%04d %02d:%02d:%02d [%d] ", t.day, t.month,
                              t.year, t.hour, t.minute, t.second, platform::process_id());
        if (n < 0) return;
        prefix_len = static_cast<std::size_t>(n);
        prefix_second = now;
    }
    std::memcpy(line, prefix, prefix_len);
    const std::size_t p = prefix_len;

    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int body = std::vsnprintf(line + p, line_size - p, format, args);
    va_end(args);
    if (body < 0) {
        va_end(again);
        return;
    }
    auto total = p + static_cast<std::size_t>(body);
    if (total < line_size) {
        va_end(again);
        emit({line, total});
        return;
    }
    // Too long for the line buffer (a long tag name): format it again into
    // one of the right size so that the line is written whole. Without the
    // memory for it, the line is cut, and ends in a line end all the same.
    try {
        std::vector<char> big(total + 1);
        std::copy(line, line + p, big.data());
        std::vsnprintf(big.data() + p, big.size() - p, format, again);
        va_end(again);
        emit({big.data(), total});
    } catch (const std::bad_alloc&) {
        va_end(again);
        line[line_size - 2] = '\n';
        emit({line, line_size - 1});
    }
}

}  // namespace micro
