// The log: composes each line (time stamp, process identifier, message) in a
// 4096-byte buffer, or in a larger one when the message needs it, and sends it
// to the file with one append. One append per line keeps the lines of several
// runs that share a log file whole. In batch mode whole lines are gathered in
// a 64 KiB buffer and appended together: by the writer when the buffer is
// full, by a flusher thread once its first line has waited 0.1 s, and at the
// end of the run. A write of whole lines is as safe to share as one line.
#include "log.h"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "strutil.h"

namespace micro {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t line_size = 4096;
constexpr std::size_t batch_size = std::size_t{64} << 10;
// A batch is written this long after its first line at the latest (plus the
// flusher's wake-up), well inside the 0.2 s that a reader of the log may wait.
constexpr auto batch_delay = std::chrono::milliseconds(100);

// The open log file; invalid before setup_log and when opening failed.
platform::File Log;
// The log file's identity where it was opened and found to be the input:
// it is not written, but it is still the log.
bool log_is_input = false;
std::uint64_t log_device = 0, log_inode = 0;
// The lines would go to the standard error stream, which writes to the
// input: they go nowhere.
bool discard = false;
bool muted = false;
bool holding = false;
// The files that the log must never be, and what the refused log is.
std::vector<std::pair<std::string, std::string>> protected_files;
std::string protected_as;

// What the log at path is among the files it must never be, or empty: by
// identity where it exists, by its folder's identity and its name where it
// does not (a log created there would stand at the name of a .BAK or a mark).
std::string protected_one(const std::string& path) {
    platform::FileInfo log, other, folder, other_folder;
    const bool exists = Log.valid() ? platform::info(Log, log) : platform::info_of_target(path, log);
    const bool folder_known = platform::info_of_target(platform::folder_of(path), folder);
    for (const auto& [name, what] : protected_files) {
        if (exists) {
            if (platform::info_of_target(name, other) && other.same_file(log)) return what;
        } else if (folder_known && platform::name_in_directory(name) == platform::name_in_directory(path) &&
                   platform::info_of_target(platform::folder_of(name), other_folder) &&
                   other_folder.same_file(folder)) {
            return what;
        }
    }
    constexpr std::string_view bak = ".BAK";
    if (path.size() > bak.size() && path.ends_with(bak)) {
        const std::string of = path.substr(0, path.size() - bak.size());
        if (platform::info_of_target(of, other) && other.regular && !(exists && other.same_file(log)))
            return "the .BAK of " + of;
    }
    return {};
}
std::vector<std::string> held;
std::size_t held_bytes = 0;  // of held, with the cost of each line
std::size_t held_bound = SIZE_MAX;
std::function<void()> held_full;  // called at the bound

// One append to the log file, or one write to the standard error stream.
void write_through(std::string_view text) {
    if (discard) return;
    if (Log.valid()) {
        // A failed log write has nowhere to be reported; the lines are lost,
        // but never torn: the next run's first line starts a line of its own.
        (void)platform::append_whole(Log, {reinterpret_cast<const std::byte*>(text.data()), text.size()});
    } else {
        platform::write_stderr(text);
    }
}

// The batch buffer and its flusher thread. The mutex guards the buffer; the
// file is written only with it held, so that writes stay in the order of
// their lines whichever thread makes them.
class Batch {
public:
    ~Batch() { stop(); }
    bool active() const { return active_; }

    bool start() {
        if (active_) return true;
        try {
            buf_.resize(batch_size);
            thread_ = std::thread([this] { flusher(); });
        } catch (...) {  // no memory, or no thread: stay in line mode
            return false;
        }
        active_ = true;
        return true;
    }

    // Writes out what is left and ends the thread.
    void stop() {
        if (!active_) return;
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_one();
        thread_.join();
        write_out();
        stopping_ = false;
        active_ = false;
    }

    void add(std::string_view line) {
        std::unique_lock lock(mu_);
        if (used_ + line.size() > buf_.size()) write_out();
        if (line.size() > buf_.size()) {  // a huge line goes on its own
            write_through(line);
            return;
        }
        bool was_empty = used_ == 0;
        std::memcpy(buf_.data() + used_, line.data(), line.size());
        used_ += line.size();
        if (was_empty) {
            first_ = Clock::now();
            lock.unlock();
            cv_.notify_one();
        }
    }

    void flush() {
        std::lock_guard lock(mu_);
        write_out();
    }

private:
    void flusher() {
        platform::block_signals_in_this_thread();  // stop signals belong to the run
        std::unique_lock lock(mu_);
        while (!stopping_) {
            if (used_ == 0) {
                cv_.wait(lock);
            } else if (Clock::time_point due = first_ + batch_delay; Clock::now() < due) {
                cv_.wait_until(lock, due);
            } else {
                write_out();
            }
        }
    }

    // With mu_ held (or the thread gone).
    void write_out() {
        if (used_ == 0) return;
        write_through({buf_.data(), used_});
        used_ = 0;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<char> buf_;
    std::size_t used_ = 0;
    Clock::time_point first_;  // when the oldest line in the buffer came
    bool stopping_ = false;
    bool active_ = false;
    std::thread thread_;
};

// Declared after Log: destroyed first, so its last lines still reach the file.
Batch batch;

void emit(std::string_view line) {
    if (muted) return;
    if (holding && held_full && held_bytes + line.size() + sizeof(std::string) > held_bound) {
        holding = false;
        const std::function<void()> full = std::move(held_full);
        held_full = nullptr;
        full();
        emit(line);
    } else if (holding) {
        held.emplace_back(line);
        held_bytes += line.size() + sizeof(std::string);
    } else if (batch.active()) {
        batch.add(line);
    } else {
        write_through(line);
    }
}

// "dd/mm/yyyy hh:mm:ss [pid] " of the current second. The time is read for
// every line; the prefix is formatted again only when its second changes.
std::string_view prefix() {
    static std::int64_t prefix_second = -1;
    static char text[64];
    static std::size_t len = 0;
    if (std::int64_t now = platform::clock_seconds(); now != prefix_second) {
        platform::LocalTime t = platform::local_time(now);
        int n = std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d [%d] ", t.day, t.month, t.year,
                              t.hour, t.minute, t.second, platform::process_id());
        len = n < 0 ? 0 : static_cast<std::size_t>(n);
        prefix_second = now;
    }
    return {text, len};
}

// The buffer of LogLine, kept from line to line.
std::string composing;

}  // namespace

void setup_log(const std::string& path, std::span<const platform::FileInfo> inputs) {
    log_is_input = false;
    discard = false;
    Log = platform::File();
    protected_as = protected_one(path);
    if (protected_as.empty()) Log = platform::open_append(path);
    auto an_input = [&](const platform::FileInfo& f) {
        for (const platform::FileInfo& in : inputs)
            if (f.same_file(in)) return true;
        return false;
    };
    platform::FileInfo log, err;
    if (Log.valid() && !inputs.empty() && platform::info(Log, log) && an_input(log)) {
        log_is_input = true;
        log_device = log.device;
        log_inode = log.inode;
        Log = platform::File();
    }
    // A file that the run protects: not a byte of the log goes to it.
    if (Log.valid()) {
        protected_as = protected_one(path);
        if (!protected_as.empty()) Log = platform::File();
    }
    // Standard error takes the lines from now on, unless it writes to an
    // input too.
    if (!Log.valid() && !inputs.empty() && platform::stderr_info(err) && an_input(err)) discard = true;
    if (!Log.valid() && !log_is_input && protected_as.empty()) {
        std::string msg = "Unable to open " + path + "\n";
        if (!discard) platform::write_stderr(msg);
    }
}

void reset_log() {
    batch.stop();
    Log = platform::File();
    log_is_input = false;
    discard = false;
    protected_files.clear();
    protected_as.clear();
    muted = false;
    holding = false;
    held.clear();
    held_bytes = 0;
    held_bound = SIZE_MAX;
    held_full = nullptr;
}

void mute_log(bool on) { muted = on; }

bool log_muted() { return muted; }

void protect_from_log(std::vector<std::pair<std::string, std::string>> files) { protected_files = std::move(files); }

const std::string& log_protected() { return protected_as; }

bool is_log_file(const platform::File& f) {
    platform::FileInfo log, other;
    if (log_is_input) return platform::info(f, other) && other.device == log_device && other.inode == log_inode;
    return Log.valid() && platform::info(Log, log) && platform::info(f, other) && log.same_file(other);
}

void hold_log(bool on) {
    holding = on;
    held_bound = SIZE_MAX;
    held_full = nullptr;
}

void hold_log_within(std::size_t bound, std::function<void()> full) {
    holding = true;
    held_bound = bound;
    held_full = std::move(full);
}

void drop_held_log() {
    hold_log(false);
    held.clear();
    held_bytes = 0;
}

void release_held_log() {
    std::vector<std::string> lines;
    lines.swap(held);
    held_bytes = 0;
    for (const std::string& line : lines) emit(line);
}

void set_log_flush(LogFlush mode) {
    if (mode == LogFlush::batch)
        batch.start();
    else
        batch.stop();
}

void flush_log() {
    if (batch.active()) batch.flush();
}

bool log_on_stderr() {
    if (!Log.valid()) return true;
    platform::FileInfo log, err;
    return platform::info(Log, log) && platform::stderr_info(err) && log.device == err.device &&
           log.inode == err.inode;
}

void wrlog(const char* format, ...) {
    if (muted) return;
    char line[line_size];
    std::string_view p = prefix();
    std::memcpy(line, p.data(), p.size());

    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int body = std::vsnprintf(line + p.size(), line_size - p.size(), format, args);
    va_end(args);
    if (body < 0) {
        va_end(again);
        return;
    }
    auto total = p.size() + static_cast<std::size_t>(body);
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
        std::copy(line, line + p.size(), big.data());
        std::vsnprintf(big.data() + p.size(), big.size() - p.size(), format, again);
        va_end(again);
        emit({big.data(), total});
    } catch (const std::bad_alloc&) {
        va_end(again);
        line[line_size - 2] = '\n';
        emit({line, line_size - 1});
    }
}

LogLine::LogLine() {
    if (composing.capacity() < line_size) composing.reserve(line_size);
    composing.assign(prefix());
}

LogLine& LogLine::text(std::string_view t) {
    composing.append(t);
    return *this;
}

LogLine& LogLine::name(std::string_view n) {
    append_escaped(composing, n);
    return *this;
}

// Digits are made from the right into a small buffer and appended at once.
LogLine& LogLine::hex(std::uint64_t v) {
    char digits[16];
    char* p = digits + sizeof digits;
    do {
        *--p = "0123456789ABCDEF"[v & 15];
        v >>= 4;
    } while (v != 0);
    while (p > digits + 8) *--p = '0';  // at least eight digits
    composing.append(p, static_cast<std::size_t>(digits + sizeof digits - p));
    return *this;
}

LogLine& LogLine::dec(std::int64_t v) {
    char digits[24];
    char* p = digits + sizeof digits;
    // Negated through unsigned, so that the smallest value has no overflow.
    std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0) *--p = '-';
    composing.append(p, static_cast<std::size_t>(digits + sizeof digits - p));
    return *this;
}

void LogLine::write() { emit(composing); }

bool try_setup_log(const std::string& path, std::span<const platform::FileInfo> inputs) {
    if (protected_one(path).empty() && !platform::open_append(path).valid()) return false;
    setup_log(path, inputs);
    return true;
}

}  // namespace micro
