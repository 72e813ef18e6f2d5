// Test helpers of every system: files, logs, workspaces and the runs made in
// them.
#include "helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "support/micro.h"

namespace testing_support {

// Going through std::u8string makes fs::path take the bytes as UTF-8. Built from a plain
// std::string, the path would be read in the system's narrow encoding, which on Windows need not
// be UTF-8.
fs::path u8path(const std::string& name) { return fs::path(std::u8string(name.begin(), name.end())); }

std::string u8string(const fs::path& path) {
    std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

std::string ScratchDir::operator/(const std::string& name) const { return u8string(path_ / u8path(name)); }

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // Restore write permission where a test removed it, so that cleanup works.
    const fs::path root = any_length(path_);
    // Each entry gets its permissions back before the iterator moves on, because the increment is
    // what opens a subdirectory, and one without read permission could not be entered. Symbolic
    // links are passed over since fs::permissions follows them and would change a target that may
    // lie outside the directory.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    // Errors go into ec and are dropped, so that the destructor does not throw while a failing
    // test unwinds.
    fs::remove_all(root, ec);
}

// Binary mode keeps "\r\n" as it is on every system. A file that cannot be opened gives an empty
// string, so a caller that must tell a missing file from an empty one has to test for existence as
// well, as Left::in does.
std::string read_file(const std::string& path) {
    std::ifstream in(u8path(path), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(u8path(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> log_messages(const std::string& path) {
    static const std::regex prefix(R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \[\d+\] )");
    // Only the figure is replaced: "elapsed=0.012s " becomes "elapsed=* ", so that summary lines
    // of different runs compare equal. The rest of the line stays under test.
    static const std::regex elapsed(R"(^(quelmix: summary .* elapsed=)\d+\.\d{3}s )");
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, prefix)) {
            lines.push_back(std::regex_replace(line.substr(static_cast<std::size_t>(m.length(0))), elapsed, "$1* "));
        } else if (!lines.empty()) {
            lines.back() += "\n" + line;  // a message that holds a line end
        } else {
            ADD_FAILURE() << "log line without prefix: " << line;
        }
    }
    return lines;
}

// Call this before open_input: the assignment replaces the whole run state, including the file
// that open_input stores in it.
void fresh_run(const std::string& log_path) {
    quelmix::run = quelmix::RunState{};
    micro::cfg_reset();
    micro::reset_log();
    micro::setup_log(log_path);
}

void open_input(const std::string& path) {
    quelmix::run.f2 = platform::open_rw(path);
    // ASSERT_TRUE returns from this function only. A test that must not go on with an invalid file
    // has to check HasFatalFailure itself.
    ASSERT_TRUE(quelmix::run.f2.valid()) << path;
}

std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = u8string(e.path().filename());
        // symlink_status does not follow links, so a symbolic link is recorded as "(not a file)"
        // even when it leads to a regular file. Subdirectories are listed but not entered.
        files[name] = fs::is_regular_file(fs::symlink_status(e.path())) ? read_file(u8string(e.path())) : "(not a file)";
    }
    return files;
}

Result run_program(const std::vector<std::string>& argv, const std::string& cwd, const RunOptions& options) {
    Child c = start_program(argv, cwd, options);
    return wait_program(c);
}

std::uint64_t file_id(const std::string& path) {
    platform::FileInfo fi;
    return platform::info_of_target(path, fi) ? fi.inode : 0;
}

bool HeldLock::take(const std::string& path) {
    platform::Dir dir = platform::open_directory_of(path);
    // An unopened directory gives an empty File, which makes take return false before any lock is
    // tried. The file is kept in the member because let_go ends the hold by replacing it.
    file_ = dir.valid() ? platform::open_input(dir, platform::name_in_directory(path)) : platform::File();
    return file_.valid() && platform::try_lock(file_) == 0;
}

bool long_run() { return std::getenv("QUELMIX_LONG") != nullptr; }

Workspace::Workspace(bool faulty, const std::string& ini) {
    link_program(faulty ? faulty_binary() : quelmix_binary(), dir / program_file);
    write_file(dir / "quelmix.ini", ini);
}

namespace {
RunOptions with_faults(RunOptions options, const std::string& faults) {
    if (!faults.empty()) options.env.push_back("QUELMIX_FAULTS=" + faults);
    return options;
}
}  // namespace

Result Workspace::run(const std::vector<std::string>& args, const std::string& faults, RunOptions options) const {
    // The program is named by its full path, while the working directory is the scratch directory,
    // so relative arguments such as "in.xml" mean the files there.
    std::vector<std::string> argv{dir / program_file};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, dir.path().string(), with_faults(std::move(options), faults));
}

Child Workspace::start(const std::vector<std::string>& args, const std::string& faults, RunOptions options) const {
    std::vector<std::string> argv{dir / program_file};
    argv.insert(argv.end(), args.begin(), args.end());
    return start_program(argv, dir.path().string(), with_faults(std::move(options), faults));
}

void Workspace::log_to_stderr() const {
    // The name must be free before a directory can take it. Removing does nothing when there is no
    // log yet, and an empty directory from an earlier call is removed and made again.
    fs::remove(dir / "quelmix.log");
    fs::create_directory(dir / "quelmix.log");
}

Left Left::in(const std::string& dir, const std::string& name) {
    Left l;
    const fs::path d = u8path(dir);
    l.has_file = fs::exists(fs::symlink_status(d / u8path(name)));
    l.has_bak = fs::exists(fs::symlink_status(d / u8path(name + ".BAK")));
    l.mark = fs::exists(fs::symlink_status(d / u8path(name + ".quelmix-run")));
    if (l.has_file) l.file = read_file(u8string(d / u8path(name)));
    if (l.has_bak) l.bak = read_file(u8string(d / u8path(name + ".BAK")));
    return l;
}

std::string Left::describe(const std::string& o, const std::string& c) const {
    auto what = [&](const std::string& bytes) {
        // O is compared first, so a text that conversion leaves unchanged is shown as O, never as
        // C(O). Other contents show only their size, such as "5 bytes".
        return bytes == o ? std::string("O") : bytes == c ? std::string("C(O)") : std::to_string(bytes.size()) + " bytes";
    };
    return std::string("file=") + (has_file ? what(file) : "none") + " .BAK=" + (has_bak ? what(bak) : "none") +
           (mark ? " mark" : " no mark");
}

void expect_converted(const Left& left, const std::string& o, const std::string& c) {
    EXPECT_TRUE(left.file_is(c)) << "not C(O): " << left.describe(o, c);
    EXPECT_TRUE(left.bak_is(o)) << "its .BAK is not O: " << left.describe(o, c);
    EXPECT_FALSE(left.mark) << "the mark stays";
}

void expect_rerun(const Result& again, const Left& left, const std::string& o, const std::string& c) {
    // This holds for both outcomes; the branches below then ask for more, depending on how the
    // second run ended.
    EXPECT_TRUE(left.bak_is(o) || left.file_is(o)) << "the original is gone: " << left.describe(o, c);
    if (again.status == 0) {
        EXPECT_TRUE(left.file_is(c)) << "not converted exactly once: " << left.describe(o, c);
        EXPECT_TRUE(left.bak_is(o)) << left.describe(o, c);
        EXPECT_FALSE(left.mark);
    } else {
        EXPECT_EQ(again.status, 1) << again.out;
        EXPECT_EQ(again.out, "An earlier run on in.xml was interrupted; in.xml.BAK holds the original\n");
        EXPECT_TRUE(left.bak_is(o)) << left.describe(o, c);
    }
}

unsigned trial_seed() {
    if (const char* s = std::getenv("QUELMIX_SEED"); s != nullptr && *s != '\0')
        return static_cast<unsigned>(std::strtoul(s, nullptr, 10));
    return std::random_device{}();
}

std::string random_point(const std::string& counted, unsigned (*next)(void*), void* rng) {
    std::vector<std::pair<std::string, long>> made;
    // call_count adds a test failure for a kind it does not find, so the counted line must name
    // each of these kinds, even with a count of 0.
    for (const char* kind : {"open", "read", "write", "seek", "stat", "truncate", "sync", "copy", "allocate", "rename",
                             "unlink", "lock", "close", "tag"})
        if (long n = call_count(counted, kind); n > 0) made.emplace_back(kind, n);
    if (made.empty()) return "any:1";
    // The kind is drawn first and the call second, so the same seed and counts give the same
    // point. With read=3 and write=40 each kind has about an even chance; if read is picked and
    // the second draw is 7, 1 + 7 % 3 gives "read:2".
    const auto& [kind, n] = made[next(rng) % made.size()];
    return kind + ":" + std::to_string(1 + static_cast<long>(next(rng) % static_cast<unsigned long>(n)));
}

std::string replay_hint(unsigned seed) {
    return "seed " + std::to_string(seed) + " (QUELMIX_SEED=" + std::to_string(seed) + " replays it)";
}

std::string without_run_notices(const std::string& err) {
    std::string kept;
    std::size_t at = 0;
    while (at < err.size()) {
        std::size_t end = err.find('\n', at);
        // The end is moved past the line feed, so kept lines stay byte for byte as they were, and
        // a last line without one is still handled.
        end = end == std::string::npos ? err.size() : end + 1;
        const std::string line = err.substr(at, end - at);
        if (!(line.starts_with("quelmix: ") && (line.find(" decoded into <, > or &; ") != std::string::npos ||
                                                  line.find(" is in no record of ") != std::string::npos)))
            kept += line;
        at = end;
    }
    return kept;
}

std::string converted(const std::string& text, const std::string& option, const std::string& ini) {
    Workspace ref(false, ini);
    ref.put("in.xml", text);
    RunOptions direct;
    // This setting selects the direct pass, whose result tests can hold against that of the fast
    // pass.
    direct.env.push_back("QUELMIX_PASS=reference");
    Result r = ref.run({option, "in.xml"}, "", direct);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(without_run_notices(r.err), "");  // nothing ignored, no mistake in the INI: nothing else to say
    return ref.file("in.xml");
}

std::string converted_fast(const std::string& text, const std::string& option, const std::string& ini) {
    Workspace ref(false, ini);
    ref.put("in.xml", text);
    Result r = ref.run({option, "in.xml"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(without_run_notices(r.err), "");
    return ref.file("in.xml");
}

std::string calls_at(const Workspace& w, const std::vector<std::string>& args, const std::string& point) {
    Workspace probe(true, w.file("quelmix.ini"));
    probe.log_to_stderr();
    // The .BAK and the mark are copied along with the input, so the probe starts from the same
    // state as w, whose own files stay untouched.
    for (const auto& [name, bytes] : snapshot(w.dir.path().string()))
        if (name.starts_with("in.xml")) probe.put(name, bytes);
    Result r = probe.run(args, "mark:" + point);
    std::size_t at = r.err.find("passed");
    EXPECT_NE(at, std::string::npos) << point << " not reached";
    if (at == std::string::npos) return "";
    return r.err.substr(at, r.err.find('\n', at) - at);
}

namespace {
std::string skip_line(const char* kind, const std::string& why) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "?";
    std::printf("quelmix-skip: %s: %s: %s\n", name.c_str(), kind, why.c_str());
    // Flushed at once, so that the line is not lost if the process later ends abnormally.
    std::fflush(stdout);
    return why;
}
}  // namespace

std::string machine_cannot(const std::string& why) { return skip_line("the machine cannot run it", why); }
std::string not_set_up(const std::string& why) { return skip_line("not set up", why); }

long call_count(const std::string& text, const std::string& kind) {
    std::smatch m;
    // The space or line end before the kind stops a match inside a longer word, and the space put
    // before the text lets a count at its very start match: "read=12 write=3" gives 12 for "read".
    // The kind enters the pattern unescaped, so it must be a plain word.
    std::regex re("[ \\n]" + kind + "=(\\d+)");
    std::string padded = " " + text;
    if (!std::regex_search(padded, m, re)) {
        ADD_FAILURE() << "no count of " << kind << " in: " << text;
        return 0;
    }
    return std::stol(m[1]);
}

long call_count(const Result& counted, const std::string& kind) { return call_count(counted.err, kind); }

}  // namespace testing_support
