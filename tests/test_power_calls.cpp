// A power loss at every system call of a conversion, below the platform
// layer: a run of the program as it ships, with tests/call_record.cpp loaded
// into it, records each call that changes what the disk holds; the record is
// then replayed into every state that the kernel's promises allow after a
// power loss at each of its calls. Those promises are taken at their
// narrowest: a file's bytes, size and extended attributes are on disk from
// the moment an fsync of it returned 0; an fdatasync that returned 0 makes
// sure of its bytes within the size on disk, not of a new size (file systems
// have lost such sizes, and the program flushes with fsync wherever a size
// may change) nor of its attributes; a directory's names are on disk from
// the moment an fsync of the directory returned 0; sync_file_range
// promises nothing. What was done since may be on disk or not, each call as
// a whole, in any choice (the later calls on one file or the directory
// applied in their order). Every such state must keep the original (the
// file O or C(O), or its .BAK O), and a run started again from it in the
// same directory must finish the job or stop at the interrupted run, never
// convert twice. And once the run has ended with status 0, every state is
// C(O) with its .BAK O and no mark.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>
#include <set>
#include <sstream>

#include "helpers.h"

using namespace testing_support;

namespace {

const std::string ini = "tar_lang=<a>,</a>,<b>,</b>\n";

// Content whose conversion differs the second time.
std::string twice_different() {
    std::string s = "<R>\n";
    for (int r = 0; r < 6; ++r)
        s += "<TEXT><Tag>T" + std::to_string(r) + "</Tag><a>&#038;#065; caf\xE9 &#233;t&#233;</a><b>\xE0 &#224;</b>"
             "</TEXT>\n";
    return s + "</R>\n";
}

// One recorded call (see tests/call_record.cpp).
struct Call {
    std::string op;
    std::uint64_t ino = 0;
    std::string a, b;  // names, or an attribute's name
    std::uint64_t offset = 0, length = 0;
    std::string bytes;
};

std::vector<Call> parse_record(const std::string& text) {
    std::vector<Call> calls;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        std::istringstream line(text.substr(at, end - at));
        at = end + 1;
        Call c;
        line >> c.op >> c.ino;
        if (c.op == "W" || c.op == "Z") {
            line >> c.offset >> c.length;
        } else if (c.op == "T") {
            line >> c.length;
        } else if (c.op == "R") {
            line >> c.a >> c.b;
        } else if (c.op == "I" || c.op == "N" || c.op == "L" || c.op == "U" || c.op == "XR") {
            line >> c.a;
        } else if (c.op == "X") {
            line >> c.a >> c.length;
        }
        if (c.op == "W" || c.op == "X") {
            c.bytes = text.substr(at, c.length);
            at += c.length;
        }
        calls.push_back(std::move(c));
    }
    return calls;
}

struct FileState {
    std::string bytes;
    std::map<std::string, std::string> attributes;
    bool operator<(const FileState& o) const { return std::tie(bytes, attributes) < std::tie(o.bytes, o.attributes); }
};

void apply_data(FileState& f, const Call& c) {
    if (c.op == "W") {
        if (f.bytes.size() < c.offset + c.bytes.size()) f.bytes.resize(c.offset + c.bytes.size(), '\0');
        f.bytes.replace(c.offset, c.bytes.size(), c.bytes);
    } else if (c.op == "Z") {
        for (std::uint64_t i = c.offset; i < c.offset + c.length && i < f.bytes.size(); ++i) f.bytes[i] = '\0';
    } else if (c.op == "T") {
        f.bytes.resize(c.length, '\0');
    } else if (c.op == "X") {
        f.attributes[c.a] = c.bytes;
    } else if (c.op == "XR") {
        f.attributes.erase(c.a);
    }
}

using Names = std::map<std::string, std::uint64_t>;

void apply_name(Names& names, const Call& c) {
    if (c.op == "N" || c.op == "L") {
        names[c.a] = c.ino;
    } else if (c.op == "U") {
        names.erase(c.a);
    } else if (c.op == "R") {
        auto it = names.find(c.a);
        const std::uint64_t ino = it != names.end() ? it->second : c.ino;
        names.erase(c.a);
        names[c.b] = ino;
    }
}

// Every choice of the calls (each kept or not, in their order) applied to a
// start; more than `whole` calls: only each prefix of them (a choice of so
// many would be too long to run, and no run here makes so many).
template <typename T, typename Apply>
std::set<T> choices(const T& start, const std::vector<Call>& calls, Apply apply) {
    std::set<T> out;
    constexpr std::size_t whole = 10;
    if (calls.size() > whole) {
        T t = start;
        out.insert(t);
        for (const Call& c : calls) {
            apply(t, c);
            out.insert(t);
        }
        return out;
    }
    for (unsigned mask = 0; mask < (1u << calls.size()); ++mask) {
        T t = start;
        for (std::size_t k = 0; k < calls.size(); ++k)
            if ((mask >> k) & 1) apply(t, calls[k]);
        out.insert(t);
    }
    return out;
}

// A state of the directory after a power loss: each name of the input's,
// with the file it names (names of one file share its number).
struct DiskState {
    std::map<std::string, std::pair<int, FileState>> names;
    std::map<int, std::uint64_t> inode;  // each file's inode number in the run
    bool operator<(const DiskState& o) const { return std::tie(names, inode) < std::tie(o.names, o.inode); }
};

// Replays the record and calls at(k, states) with the states a power loss
// after its first k calls may leave, for k = 0 .. the number of calls.
class Replay {
public:
    Replay(std::vector<Call> record, const std::map<std::string, std::string>& start) {
        // Each file by a number of its own: an inode number comes back for
        // a new file once the old one is gone.
        std::map<std::uint64_t, std::uint64_t> file_now;
        std::uint64_t files = 0;
        for (Call& c : record) {
            if (c.op == "I" || c.op == "N" || c.op == "M" || !file_now.count(c.ino)) {
                file_now[c.ino] = ++files;
                inode_[files] = c.ino;
            }
            c.ino = file_now[c.ino];
        }
        for (const Call& c : record) {
            if (c.op == "I") {
                if (!c.a.starts_with("in.xml")) continue;
                names_.latest[c.a] = names_.durable[c.a] = c.ino;
                FileState f{start.count(c.a) ? start.at(c.a) : std::string(), {}};
                files_[c.ino] = {f, f, {}, {}};
            } else {
                calls_.push_back(c);
            }
        }
    }

    std::size_t calls() const { return calls_.size(); }
    const Call& call(std::size_t k) const { return calls_[k]; }

    template <typename At>
    void run(At at) {
        at(0, states());
        for (std::size_t k = 0; k < calls_.size(); ++k) {
            step(calls_[k]);
            at(k + 1, states());
        }
    }

private:
    struct File {
        FileState latest, durable;
        std::vector<Call> data, attributes;  // since the last flush
    };
    struct Dir {
        Names latest, durable;
        std::vector<Call> pending;
    } names_;
    std::map<std::uint64_t, File> files_;
    std::vector<Call> calls_;
    std::map<std::uint64_t, std::uint64_t> inode_;  // of each file's number  // all but the start's listing

    void step(const Call& c) {
        File& f = files_[c.ino];
        if (c.op == "W" || c.op == "Z" || c.op == "T") {
            apply_data(f.latest, c);
            f.data.push_back(c);
        } else if (c.op == "X" || c.op == "XR") {
            apply_data(f.latest, c);
            f.attributes.push_back(c);
        } else if (c.op == "S" || (c.op == "D" && f.latest.bytes.size() == f.durable.bytes.size())) {
            f.durable.bytes = f.latest.bytes;
            f.data.clear();
            if (c.op == "S") {
                f.durable.attributes = f.latest.attributes;
                f.attributes.clear();
            }
        } else if (c.op == "D") {
            // A new size is not made sure of by fdatasync here: the bytes
            // within the size on disk are, and what changed the size may
            // still come or not.
            const std::size_t size = f.durable.bytes.size();
            std::string bytes = f.latest.bytes.substr(0, size);
            if (bytes.size() < size) bytes += f.durable.bytes.substr(bytes.size());
            f.durable.bytes = bytes;
        } else if (c.op == "SD") {
            names_.durable = names_.latest;
            names_.pending.clear();
        } else if (c.op == "N" || c.op == "L" || c.op == "U" || c.op == "R") {
            apply_name(names_.latest, c);
            names_.pending.push_back(c);
        }
        // A and F change nothing on disk (F starts a writeback that it does
        // not wait for).
    }

    std::set<DiskState> states() {
        std::set<DiskState> out;
        std::map<std::uint64_t, std::set<FileState>> of_file;
        for (const Names& names : choices(names_.durable, names_.pending, apply_name)) {
            std::vector<std::uint64_t> inos;
            for (const auto& [name, ino] : names)
                if (name.starts_with("in.xml") && std::find(inos.begin(), inos.end(), ino) == inos.end())
                    inos.push_back(ino);
            for (std::uint64_t ino : inos) {
                if (of_file.count(ino)) continue;
                File& f = files_[ino];
                std::vector<Call> all = f.data;
                all.insert(all.end(), f.attributes.begin(), f.attributes.end());
                of_file[ino] = choices(f.durable, all, apply_data);
            }
            // Every combination of the files' states.
            std::vector<std::map<std::uint64_t, FileState>> combos(1);
            for (std::uint64_t ino : inos) {
                std::vector<std::map<std::uint64_t, FileState>> next;
                for (const auto& partial : combos)
                    for (const FileState& fs : of_file[ino]) {
                        auto m = partial;
                        m[ino] = fs;
                        next.push_back(std::move(m));
                    }
                combos = std::move(next);
            }
            for (const auto& combo : combos) {
                DiskState st;
                for (std::size_t g = 0; g < inos.size(); ++g) st.inode[static_cast<int>(g)] = inode_[inos[g]];
                for (const auto& [name, ino] : names)
                    if (name.starts_with("in.xml"))
                        st.names[name] = {static_cast<int>(std::find(inos.begin(), inos.end(), ino) - inos.begin()),
                                          combo.at(ino)};
                out.insert(std::move(st));
            }
        }
        return out;
    }
};

std::string describe(const DiskState& st, const std::string& o, const std::string& c) {
    std::string d;
    for (const auto& [name, file] : st.names) {
        const std::string& b = file.second.bytes;
        d += " " + name + "=" + (b == o ? "O" : b == c ? "C(O)" : std::to_string(b.size()) + " bytes");
        if (!file.second.attributes.empty()) d += "(tied)";
    }
    return d;
}

// Puts the state into the directory (in place of the input's names there).
// A file's extended attribute may name a file of the directory by its device
// and inode number (the mark's tie does): those of the run become those of
// the files made here, as they would have stayed on the disk.
void put_state(const Workspace& w, const DiskState& st) {
    for (const auto& [name, bytes] : snapshot(w.dir.path().string()))
        if (name.starts_with("in.xml")) fs::remove(w.path(name));
    std::map<int, std::string> first_name;
    for (const auto& [name, file] : st.names) {
        if (auto it = first_name.find(file.first); it != first_name.end()) {
            fs::create_hard_link(w.path(it->second), w.path(name));
            continue;
        }
        first_name[file.first] = name;
        w.put(name, file.second.bytes);
    }
    struct stat dir;
    ASSERT_EQ(::stat(w.dir.path().c_str(), &dir), 0);
    const std::string device = std::to_string(dir.st_dev) + " ";
    std::vector<std::pair<std::string, std::string>> renumber;
    for (const auto& [group, name] : first_name) {
        struct stat now;
        ASSERT_EQ(::stat(w.path(name).c_str(), &now), 0);
        renumber.emplace_back(device + std::to_string(st.inode.at(group)) + " ", device + std::to_string(now.st_ino) + " ");
    }
    for (const auto& [name, file] : st.names) {
        if (first_name.at(file.first) != name) continue;
        for (auto [attr, value] : file.second.attributes) {
            for (const auto& [from, to] : renumber)
                for (std::size_t at = value.find(from); at != std::string::npos; at = value.find(from, at + to.size()))
                    value.replace(at, from.size(), to);
            ASSERT_EQ(::setxattr(w.path(name).c_str(), attr.c_str(), value.data(), value.size(), 0), 0) << attr;
        }
    }
}

std::string record_library() { return QUELMIX_CALL_RECORD; }

TEST(PowerLossAtTheSystemCall, EveryStateTheKernelAllowsKeepsTheOriginalAndARerunFinishes) {
    const std::string changing = twice_different();
    const std::string plain = "<TEXT><Tag>T</Tag><a>plain text</a><b>more</b></TEXT>\n";
    struct Start {
        const char* what;
        std::string o;
        std::map<std::string, std::string> files;
    };
    const Start starts[] = {
        {"a fresh run", changing, {{"in.xml", changing}}},
        {"a run after one that died before its first edit", changing,
         {{"in.xml", changing}, {"in.xml.BAK", changing}, {"in.xml.quelmix-run", "1\n"}}},
        {"a run that changes nothing", plain, {{"in.xml", plain}}},
    };
    int points = 0, states = 0;
    for (const char* mode : {"-b", "-c", "-a"}) {
        for (const Start& start : starts) {
            SCOPED_TRACE(std::string(mode) + ", " + start.what);
            const std::string& o = start.o;
            const std::string c = converted(o, mode, ini);
            Workspace w(false, ini);
            w.log_to_stderr();
            for (const auto& [name, bytes] : start.files) w.put(name, bytes);
            ScratchDir out;
            RunOptions record;
            record.env = {"LD_PRELOAD=" + record_library(), "QUELMIX_RECORD=" + out / "calls",
                          "QUELMIX_RECORD_DIR=" + w.dir.path().string()};
            // An instrumented program wants its runtime first; the record's
            // library comes before it here.
            const char* asan = std::getenv("ASAN_OPTIONS");
            record.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                                 "verify_asan_link_order=0");
            Result r = w.run({mode, "in.xml"}, "", record);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            const std::vector<Call> calls = parse_record(read_file(out / "calls"));
            // The record holds the run's flushes, or it proves nothing.
            long syncs = 0;
            for (const Call& call : calls) syncs += call.op == "S" || call.op == "D" || call.op == "SD";
            ASSERT_GT(syncs, 0) << "no flush recorded: the library was not loaded";
            Replay replay(calls, start.files);
            std::set<DiskState> seen;
            std::set<DiskState> at_end;
            replay.run([&](std::size_t k, const std::set<DiskState>& after) {
                if (HasFailure()) return;
                SCOPED_TRACE("power lost after call " + std::to_string(k) + " of " + std::to_string(replay.calls()) +
                             (k > 0 ? " (" + replay.call(k - 1).op + " " + std::to_string(replay.call(k - 1).ino) +
                                          " " + replay.call(k - 1).a + " " + replay.call(k - 1).b + ")"
                                    : std::string()));
                ++points;
                for (const DiskState& st : after) {
                    auto has = [&](const char* name, const std::string& bytes) {
                        auto it = st.names.find(name);
                        return it != st.names.end() && it->second.second.bytes == bytes;
                    };
                    EXPECT_TRUE(has("in.xml", o) || has("in.xml", c) || has("in.xml.BAK", o))
                        << "the original is lost:" << describe(st, o, c);
                    const bool finished = !st.names.count("in.xml.quelmix-run") && has("in.xml", c) && has("in.xml.BAK", o);
                    if (!finished && seen.insert(st).second) {
                        ++states;
                        SCOPED_TRACE("run again on" + describe(st, o, c));
                        put_state(w, st);
                        Result again = w.run({mode, "in.xml"});
                        expect_rerun(again, Left::in(w.dir.path().string()), o, c);
                    }
                    if (HasFailure()) return;
                }
                if (k == replay.calls()) at_end = after;
            });
            if (HasFailure()) return;
            // After the end of a run with status 0: whatever was not written,
            // the file is C(O), its .BAK O, and no mark.
            for (const DiskState& st : at_end) {
                auto in = st.names.find("in.xml"), bak = st.names.find("in.xml.BAK");
                EXPECT_TRUE(in != st.names.end() && in->second.second.bytes == c &&
                            bak != st.names.end() && bak->second.second.bytes == o &&
                            !st.names.count("in.xml.quelmix-run"))
                    << "after the run ended:" << describe(st, o, c);
            }
            if (HasFailure()) return;
        }
    }
    std::printf("%d power losses at a system call, %d states of the disk run again\n", points, states);
}

}  // namespace
