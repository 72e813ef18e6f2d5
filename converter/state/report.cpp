// The log lines of a run and the counters behind its summary line. Both
// passes (the direct one and the fast one) call these, so their logs cannot
// drift apart. The lines written once per element are composed directly
// (fixed text, names and numbers), without a format string to parse: they are
// most of a run's log. Also the progress line on a terminal.
#include "state/report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "support/micro.h"

namespace quelmix {

namespace {
// The direction as the user names it.
const char* direction_name(std::int32_t code) { return code == 0 ? "auto" : code == 1 ? "-b" : "-c"; }
}  // namespace

void log_tag(std::string_view name) {
    ++run.report.records;
    if (run.log_summary_only) return;
    micro::LogLine().text("<Tag>").name(name).text("\n").write();
}

void log_not_found(std::size_t slot) {
    ++run.report.markers_not_found;
    // A closing marker is searched for only after its opening one was found.
    if (slot % 2 == 1) run.report.marker_found[slot - 1] = true;
    if (run.log_summary_only) return;
    micro::LogLine().text(run.tar_lang[slot]).text(" not found\n").write();
}

void log_element(std::size_t k, Offset pp1, Offset pp2, std::int64_t l1) {
    ++run.report.elements_found;
    run.report.marker_found[2 * k] = run.report.marker_found[2 * k + 1] = true;
    if (run.log_summary_only) return;
    const std::string& open = run.tar_lang[2 * k];
    micro::LogLine().text("lang=").text(open).text(" pp1=").hex(hex(pp1)).text(" pp2=").hex(hex(pp2)).text(" l1=")
        .dec(l1).text("\n").write();
}

std::vector<std::string> markers_never_found() {
    // An opening marker that no search found; a closing one that none found
    // after its opening one was (where the opening one is not, the closing
    // one was never looked for). A marker of several pairs is named once.
    std::vector<std::string> out;
    for (std::size_t k = 0; k < 4 && !run.tar_lang[2 * k].empty() && !run.tar_lang[2 * k + 1].empty(); ++k) {
        for (std::size_t i : {2 * k, 2 * k + 1}) {
            if (run.report.marker_found[i] || (i % 2 == 1 && !run.report.marker_found[i - 1])) continue;
            if (std::find(out.begin(), out.end(), run.tar_lang[i]) == out.end()) out.push_back(run.tar_lang[i]);
        }
    }
    // A marker found in another slot is in some record after all.
    std::erase_if(out, [](const std::string& m) {
        for (std::size_t j = 0; j < run.tar_lang.size(); ++j)
            if (run.report.marker_found[j] && run.tar_lang[j] == m) return true;
        return false;
    });
    return out;
}

void log_detection_start() {
    ++run.report.direction_scans;
    if (!run.log_summary_only) micro::wrlog("Try to define dest_code...\n");
}

void log_detection_result(std::int32_t dest_code) {
    if (!run.log_summary_only) micro::wrlog("dest code has ben set to %d\n", dest_code);
}

void note_element_result(bool changed) { ++(changed ? run.report.elements_converted : run.report.elements_unchanged); }

void note_element(std::string_view tag, std::size_t k, Offset at, std::int64_t before, std::int64_t after) {
    note_element_result(before != after);
    if (run.mode != RunMode::check || before == after) return;
    // Those met first lie furthest into the file: past twice the bound, the
    // first half goes, counted.
    std::vector<ElementChange>& changes = run.report.changes;
    changes.push_back(ElementChange{std::string(tag), k, at, before, after});
    if (changes.size() == 2 * max_changes_listed) {
        changes.erase(changes.begin(), changes.begin() + max_changes_listed);
        run.report.changes_not_listed += static_cast<std::int64_t>(max_changes_listed);
    }
}

// Warnings go to the log a line at a time, each a write of its own, and a
// run may have hundreds of thousands of them: once a stop signal came, no
// more is written, so that the loops that write them (which look at the
// stop once per block of records) end within a few calls of the signal
// however slowly the log's disk takes each line.
namespace {
bool stop_came() { return platform::stop_signal() != 0; }
}  // namespace

void log_duplicates(std::string_view name, std::uint64_t earlier) {
    if (run.log_summary_only) return;
    for (std::uint64_t k = 0; k < std::min(earlier, max_duplicate_warnings); ++k) {
        if (stop_came()) return;
        ++run.report.warnings;
        micro::LogLine().text("Warning: Tag '").name(name).text("' already exists\n").write();
    }
    if (earlier > max_duplicate_warnings && !stop_came()) {
        ++run.report.warnings;
        micro::LogLine()
            .text("Warning: Tag '")
            .name(name)
            .text("' already exists ")
            .dec(static_cast<std::int64_t>(earlier - max_duplicate_warnings))
            .text(" more times (not listed)\n")
            .write();
    }
}

void log_duplicate_name(std::string_view name, std::uint64_t records, Offset first, Offset second) {
    if (stop_came()) return;
    ++run.report.warnings;
    micro::LogLine()
        .text("Warning: Tag '")
        .name(name)
        .text("' names ")
        .dec(static_cast<std::int64_t>(records))
        .text(" records, the first two at ")
        .hex(hex(first))
        .text(" and ")
        .hex(hex(second))
        .text("\n")
        .write();
}

void log_missing_end(Offset p) {
    if (stop_came()) return;
    ++run.report.warnings;
    micro::LogLine().text("Error: </Tag> not found at ").hex(hex(p)).text("\n").write();
}

void log_start(const std::string& absolute_input) {
    std::string direction = direction_name(run.dest_code);
    if (run.dest_code_flag != 0) {
        direction += run.dest_code == 0 ? " (option -a)" : " (option)";
    } else if (const std::string& v = micro::cfg_get_param("dest_code", 0); !v.empty()) {
        direction += " (dest_code=" + micro::escape_name(v) + " in the INI)";
    }
    micro::LogLine line;
    line.text("quelmix: start ")
        .name(run.nm2)
        .text(" (")
        .name(absolute_input)
        .text("), direction ")
        .text(direction);
    if (run.mode == RunMode::check) line.text(", check only");
    if (run.mode == RunMode::copy) line.text(", output ").name(run.output);
    line.text(", INI ")
        .name(run.nm0);
    // The log says where it is when it is not beside the program, and why.
    if (!run.log_origin.empty()) line.text(", log ").name(run.nm_log).text(" (").name(run.log_origin).text(")");
    line.text(run.strict_command_line ? ", command line strict" : ", command line as-specified").text("\n").write();
}

void log_summary(int status) {
    RunReport& r = run.report;
    if (r.summary_written) return;
    r.summary_written = true;
    if (run.f2.valid()) r.length_after = platform::length(run.f2);
    std::int64_t ms = (platform::monotonic_ns() - r.started_ns) / 1'000'000;
    micro::LogLine line;
    line.text("quelmix: summary direction=").text(run.dest_code == 0 ? "none" : direction_name(run.dest_code));
    line.text(" records=").dec(r.records).text(" found=").dec(r.elements_found);
    line.text(" converted=").dec(r.elements_converted).text(" unchanged=").dec(r.elements_unchanged);
    line.text(" not_found=").dec(r.markers_not_found).text(" scans=").dec(r.direction_scans);
    line.text(" warnings=").dec(r.warnings).text(" bytes=");
    if (r.length_before < 0) {
        line.text("-");
    } else {
        line.dec(r.length_before).text("->");
        if (r.length_after < 0)
            line.text("?");
        else
            line.dec(r.length_after);
    }
    line.text(" status=").dec(status).text(" elapsed=").dec(ms / 1000).text(".");
    for (std::int64_t unit = 100; unit > 0; unit /= 10) line.dec(ms / unit % 10);
    line.text("s file=").text(r.input_logged).text("\n").write();
}

// The progress line.
namespace {

constexpr std::int64_t ms_ns = 1'000'000;
constexpr std::int64_t show_after_ns = 1000 * ms_ns;  // a run shorter than this shows nothing
constexpr std::int64_t redraw_ns = 250 * ms_ns;

bool progress_on = false;
std::int64_t next_draw_ns = 0;
std::size_t shown = 0;  // width of the line on the terminal; 0 when none is shown

// The widest line drawn, whatever the terminal's width.
constexpr std::size_t max_width = 300;

// The file's name in at most room bytes: whole, or "..." and its end, cut
// where no multi-byte character is split.
std::string_view fitted_name(std::string_view name, std::size_t room, char (&cut)[max_width]) {
    if (name.size() <= room) return name;
    if (room < 4) return "...";
    std::size_t from = name.size() - (room - 3);
    while (from < name.size() && (static_cast<unsigned char>(name[from]) & 0xC0) == 0x80) ++from;
    std::memcpy(cut, "...", 3);
    std::memcpy(cut + 3, name.data() + from, name.size() - from);
    return {cut, 3 + name.size() - from};
}

void draw(std::int64_t now) {
    const Progress& p = run.progress;
    double seconds = static_cast<double>(now - p.phase_started_ns) / 1e9;
    double rate = seconds > 0 ? static_cast<double>(p.bytes) / 1e6 / seconds : 0;
    char what[160];
    int n = p.total > 0 ? std::snprintf(what, sizeof what, ": %.40s %lld of %lld, %.1f MB/s", p.phase,
                                        static_cast<long long>(p.done), static_cast<long long>(p.total), rate)
                        : std::snprintf(what, sizeof what, ": %.40s %lld, %.1f MB/s", p.phase,
                                        static_cast<long long>(p.done), rate);
    if (n <= 0) return;
    const std::string_view tail(what, std::min(static_cast<std::size_t>(n), sizeof what - 1));
    // Narrower than the terminal, so that it never wraps: a wrapped line
    // cannot be redrawn in place. The file's name gives way first.
    constexpr std::string_view head = "quelmix: ";
    const int columns = platform::stderr_columns();
    const std::size_t width = std::min(columns > 1 ? static_cast<std::size_t>(columns) - 1 : 79, max_width);
    const std::size_t fixed = head.size() + tail.size();
    char cut[max_width];
    const std::string_view name = fitted_name(run.report.input_logged, width > fixed ? width - fixed : 0, cut);
    char text[1 + max_width + max_width];
    std::size_t len = 0;
    text[len++] = '\r';
    for (std::string_view part : {head, name, tail}) {
        part = part.substr(0, std::min(part.size(), max_width - (len - 1)));
        std::memcpy(text + len, part.data(), part.size());
        len += part.size();
    }
    // Blanks over what is left of a longer earlier line.
    std::size_t end = len;
    while (end < 1 + shown && end < sizeof text) text[end++] = ' ';
    platform::write_stderr({text, end});
    shown = len - 1;
}

}  // namespace

bool checkpoint() {
    if (progress_on && run.progress.phase != nullptr) {
        std::int64_t now = platform::monotonic_ns();
        if (now >= next_draw_ns && now - run.report.started_ns >= show_after_ns) {
            next_draw_ns = now + redraw_ns;
            draw(now);
        }
    }
    return platform::stop_signal() == 0;
}

void start_phase(const char* name, std::int64_t total) {
    run.progress = Progress{name, 0, total, 0, platform::monotonic_ns()};
}

void show_progress(bool on) {
    if (!on) erase_progress();
    progress_on = on;
}

void erase_progress() {
    if (shown == 0) return;
    char text[max_width + 2];
    std::size_t n = std::min(shown, sizeof text - 2);
    text[0] = '\r';
    std::fill(text + 1, text + 1 + n, ' ');
    text[n + 1] = '\r';
    platform::write_stderr({text, n + 2});
    shown = 0;
}

void log_no_records() {
    micro::wrlog("No records (<TEXT> with <Tag>name</Tag>) in %s\n", micro::escape_name(run.nm2).c_str());
}

bool stop_requested() {
    if (checkpoint()) return false;
    int sig = platform::stop_signal();
    if (sig != 0) micro::wrlog("%s\n", platform::stop_text(sig).c_str());
    return sig != 0;
}

void log_stopped() {
    // The backup is named only once it is complete and on disk, just before
    // the first edit: before that, the input is what it was.
    if (run.input_touched)
        micro::wrlog("Conversion stopped: the original is in %s\n", micro::escape_name(run.nm1).c_str());
    else
        micro::wrlog("Conversion stopped before the first edit: %s was not changed\n",
                     micro::escape_name(run.nm2).c_str());
}

}  // namespace quelmix
