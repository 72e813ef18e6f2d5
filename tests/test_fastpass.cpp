// The fast pass against the direct pass: thousands of seeded adversarial
// files and INI files, each converted by both, must give the same bytes and
// the same log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>

#include "fast/markindex.h"
#include "frame/frame.h"
#include "scan_outcome.h"
#include "state/run_state.h"
#include "helpers.h"
#include "support/micro.h"

using namespace testing_support;
using quelmix::run;

namespace {

// Trials of a differential test: a quarter under wine, where every file
// call costs many times more; the pass is the same code on every system,
// and Linux runs them all.
int wine_or(int trials) { return under_wine() ? trials / 4 : trials; }

struct Outcome {
    std::string bytes;
    std::vector<std::string> log;
};

struct Trial {
    std::string input;
    std::string ini;
    int option = -1;  // -1 none, else the dest_code an option set
    std::size_t max_pending = 65536;
    std::size_t scan_chunk = 0;  // where not 0, the scan's chunks (and scan_threads its helpers)
    unsigned scan_threads = 0;
};

Outcome convert(const ScratchDir& dir, const Trial& t, bool reference) {
    write_file(dir / "q.log", "");
    fresh_run(dir / "q.log");
    write_file(dir / "in.xml", t.input);
    write_file(dir / "q.ini", t.ini);
    run.nm0 = dir / "q.ini";
    run.nm2 = dir / "in.xml";
    run.nm1 = run.nm2 + ".BAK";
    if (t.option >= 0) {
        run.dest_code = t.option;
        run.dest_code_flag = 1;
    }
    run.reference_pass = reference;
    if (t.max_pending < 65536) run.fast_limits = quelmix::FastLimits::tiny(t.max_pending);
    if (t.scan_chunk != 0) {
        run.fast_limits.scan_chunk = t.scan_chunk;
        run.fast_limits.scan_threads = t.scan_threads;
    }
    run.f2 = platform::open_rw(run.nm2);
    quelmix::convert_records();
    run.f2 = platform::File();
    micro::reset_log();
    return {read_file(dir / "in.xml"), log_messages(dir / "q.log")};
}

// Converts t by both passes: the fast one must give the direct one's bytes
// and log lines.
::testing::AssertionResult same_as_direct(const ScratchDir& dir, const Trial& t) {
    const Outcome expected = convert(dir, t, true);
    const Outcome got = convert(dir, t, false);
    if (got.bytes != expected.bytes)
        return ::testing::AssertionFailure() << "the bytes differ\nfast:   " << ::testing::PrintToString(got.bytes)
                                             << "\ndirect: " << ::testing::PrintToString(expected.bytes);
    if (got.log != expected.log) {
        std::size_t i = 0;
        while (i < got.log.size() && i < expected.log.size() && got.log[i] == expected.log[i]) ++i;
        return ::testing::AssertionFailure()
               << "the logs differ from line " << i << " on\nfast:   "
               << (i < got.log.size() ? got.log[i] : "(no more lines)") << "\ndirect: "
               << (i < expected.log.size() ? expected.log[i] : "(no more lines)");
    }
    return ::testing::AssertionSuccess();
}

// Pieces that make the odd cases likely: markers, markers that decoding
// creates, references split and whole, high bytes, NULs and line ends.
const std::vector<std::string> pieces = {
    "<TEXT>", "<TEXT>", "<Tag>", "</Tag>", "<Tag>", "</Tag>", "<a>", "</a>", "<a>", "</a>", "<b>", "</b>",
    "|", "&#224;", "&#038;#065;", "&#060;a&#062;", "&#060;/a&#062;", "&#124;", "&#22", "&#", "&", "#", "5",
    ";", "\xE0", "\xFF\x80", std::string(1, '\0'), "\r\n", "\n", "x", "yz", "NAME", "&amp;", "&#038;#038;#065;",
};
const std::vector<std::string> markers = {"<a>", "</a>", "<b>", "</b>", "|", "&#", "<Tag>"};

std::string random_input(std::mt19937& rng, bool wide) {
    std::string s;
    int n = static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) {
        if (wide && rng() % 12 == 0) s += std::string(rng() % 9000, rng() % 2 ? 'w' : '\xE9');
        s += pieces[rng() % pieces.size()];
    }
    return s;
}

// A well-formed file of records with some elements missing, mixed in with
// adversarial pieces.
// With padding, records are a few hundred bytes long, as in real files.
std::string random_records(std::mt19937& rng, bool padded) {
    std::string s;
    int n = 1 + static_cast<int>(rng() % (padded ? 60 : 30));
    for (int i = 0; i < n; ++i) {
        s += "<TEXT><Tag>T" + std::to_string(rng() % 8) + "</Tag>";
        if (padded) s += std::string(rng() % 700, ' ');
        if (rng() % 5) s += "<a>" + random_input(rng, false).substr(0, rng() % 12) + "</a>";
        if (rng() % 5) s += "<b>o\xE0&#224;" + std::string(rng() % 3, '\xF0') + "</b>";
        if (rng() % 7 == 0) s += pieces[rng() % pieces.size()];
        s += "</TEXT>\r\n";
    }
    return s;
}

// Records as hand-edited and partly converted files have them: elements left
// open (so that they run into the next record's), nested and overlapping
// elements, markers written as references (decoding makes markers of them),
// references of references, and high bytes and references side by side.
std::string shaped_records(std::mt19937& rng) {
    static const std::vector<std::string> text = {"ab", "\xE9t\xE9", "&#233;", "&#038;#065;", "&#038;#038;#060;E>",
                                                  "&#060;/E&#062;", "&#060;F&#062;", "<", "&", "\xFF&#255;"};
    auto some = [&] {
        std::string t;
        for (int k = static_cast<int>(rng() % 4); k-- > 0;) t += text[rng() % text.size()];
        return t;
    };
    std::string s;
    int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
        s += "<TEXT><Tag>R" + std::to_string(rng() % 5) + "</Tag>";
        switch (rng() % 7) {
            case 0: s += "<E>" + some() + "<F>" + some() + "</E>" + some() + "</F>"; break;  // overlapping
            case 1: s += "<E>" + some() + "<E>" + some() + "</E>" + some() + "</E>"; break;  // nested
            case 2: s += "<F>" + some(); break;                                            // left open
            case 3: s += "<E>" + some() + "</E><F>" + some() + "</F>"; break;
            case 4: s += "<F>" + some() + "</F" + some() + ">"; break;                      // a marker cut
            case 5: s += some(); break;                                                     // no element
            default: s += "<E></E><F>" + some() + "</F><E>" + some() + "</E>"; break;
        }
        s += "</TEXT>\n";
    }
    return s;
}

const std::vector<std::string> shaped_inis = {
    "tar_lang=<F>,</F>,<E>,</E>\n",
    "tar_lang=<E>,</E>,<F>,</F>\n",
    "tar_lang=<E>,</E>,<E>,</E>,<F>,</F>\n",  // the same pair twice
    "tar_lang=<F,</F,<F>,</F>\n",             // markers that are prefixes of others
    "tar_lang=<E>,</F>,<F>,</E>\n",           // pairs that cross
};

std::string random_ini(std::mt19937& rng) {
    std::string ini = "tar_lang=";
    int slots = static_cast<int>(rng() % 9);
    for (int i = 0; i < slots; ++i) {
        if (i) ini += ",";
        if (rng() % 15) ini += markers[rng() % 4 + (rng() % 6 == 0 ? 3 : 0)];
    }
    ini += "\n";
    switch (rng() % 5) {
        case 0: break;
        case 1: ini += "dest_code=1\n"; break;
        case 2: ini += "dest_code=2\n"; break;
        case 3: ini += "dest_code=3\n"; break;
        default: ini += "dest_code=0\n";
    }
    // Summary mode: the shared names listed once each, at the end.
    if (rng() % 4 == 0) ini += "log_lines=summary\n";
    // References below 128 left as they are by -c.
    if (rng() % 4 == 0) ini += "ascii_references=keep\n";
    return ini;
}

TEST(FastPass, GivesTheBytesAndLogOfTheDirectPass) {
    ScratchDir dir;
    std::mt19937 rng(20261222);
    for (int trial = 0; trial < wine_or(4000); ++trial) {
        Trial t;
        t.input = trial % 2 ? random_records(rng, trial % 4 == 3) : random_input(rng, trial % 50 == 0);
        t.ini = random_ini(rng);
        t.option = rng() % 3 == 0 ? static_cast<int>(rng() % 3) : -1;
        t.max_pending = rng() % 3 == 0 ? 1 + rng() % 3 : 65536;
        ASSERT_TRUE(same_as_direct(dir, t)) << "trial " << trial << "\nini:\n" << t.ini;
    }
}

// A record is handled on its own while it holds at most 4096 marker
// occurrences (what the fast pass keeps of one record), the general way
// beyond: at the bound and one over, in each direction, with elements that
// convert and elements whose markers the conversion makes, the bytes and
// log of the direct pass.
TEST(FastPass, ARecordAtTheBoundOfItsMarkerOccurrencesAndOneOver) {
    ScratchDir dir;
    const std::size_t bound = quelmix::FastLimits{}.record_events;
    for (std::size_t n : {bound - 1, bound, bound + 1}) {
        std::string record = "<TEXT><Tag>t</Tag>";
        for (std::size_t k = 0; k < n / 2; ++k) record += k % 3 ? "<a>caf\xE9</a>" : "<a>&#038;#065;</a>";
        if (n % 2) record += "</a>";
        record += "</TEXT>\n";
        for (int option : {1, 2, 0}) {
            SCOPED_TRACE(std::to_string(n) + " occurrences, dest_code " + std::to_string(option));
            Trial t;
            t.input = "<TEXT><Tag>before</Tag><a>\xE9</a></TEXT>\n" + record + "<TEXT><Tag>after</Tag><a>\xE9</a></TEXT>\n";
            t.ini = "tar_lang=<a>,</a>\n";
            t.option = option;
            ASSERT_TRUE(same_as_direct(dir, t));
        }
    }
}

TEST(FastPass, MalformedRecordsGiveTheBytesAndLogOfTheDirectPass) {
    ScratchDir dir;
    std::mt19937 rng(11);
    for (int trial = 0; trial < wine_or(3000); ++trial) {
        Trial t;
        t.input = shaped_records(rng);
        t.ini = shaped_inis[rng() % shaped_inis.size()];
        if (rng() % 2) t.ini += "dest_code=" + std::to_string(rng() % 3) + "\n";
        if (rng() % 3 == 0) t.ini += "log_lines=summary\n";
        if (rng() % 4 == 0) t.ini += "ascii_references=keep\n";
        t.max_pending = rng() % 2 == 0 ? 1 + rng() % 3 : 65536;
        ASSERT_TRUE(same_as_direct(dir, t)) << "trial " << trial << "\nini:\n" << t.ini << "input:\n" << t.input;
    }
}

// Many records scanned in chunks of a few kilobytes, alone and with helper
// threads: the directory takes the records that the scan listed from each
// chunk's start wherever its own listing meets that one, and lists the
// others itself: names shared and not, short and long, names that hold a
// "<TEXT>" and a "<Tag>", and names without their "</Tag>", across every cut.
TEST(FastPass, RecordsListedChunkByChunkGiveTheLogOfTheDirectPass) {
    ScratchDir dir;
    std::mt19937 rng(29);
    for (int trial = 0; trial < wine_or(200); ++trial) {
        Trial t;
        for (int r = 40 + static_cast<int>(rng() % 80); r-- > 0;) {
            t.input += "<TEXT><Tag>";
            switch (rng() % 8) {
                case 0: t.input += "n<TEXT>" + std::to_string(rng() % 3) + "<Tag>m"; break;
                case 1: t.input += std::string(12 + rng() % 8, 'L'); break;  // (the longest of them read again)
                case 2: t.input += std::string(quelmix::window_size + rng() % 64, ' '); break;  // no "</Tag>" in reach
                default: t.input += "T" + std::to_string(rng() % 8);
            }
            t.input += "</Tag>" + std::string(rng() % 400, ' ') + "<a>\xE9&#233;</a></TEXT>\r\n";
        }
        t.ini = rng() % 2 ? "tar_lang=<a>,</a>\n" : "tar_lang=<a>,</a>\nlog_lines=summary\n";
        t.scan_chunk = 512 + rng() % 4096;
        t.scan_threads = rng() % 3;
        ASSERT_TRUE(same_as_direct(dir, t)) << "trial " << trial << ", chunks of " << t.scan_chunk << ", "
                                            << t.scan_threads << " helpers";
    }
}

// Markers made of bytes that the conversion changes (bytes of value 128 or
// more, the bytes of a reference), so that an element's converted length
// does not follow from the markers' places alone, and occurrences that
// encoding or decoding makes and unmakes next to converted elements.
TEST(FastPass, MarkersOfBytesThatTheConversionChanges) {
    const std::vector<std::string> inis = {
        "tar_lang=<\xE9>,</\xE9>,<b>,</b>\n",   // a high byte in both markers of a pair
        "tar_lang=<b>,</b>,<\xE9>,</\xE9>\n",
        "tar_lang=<b,b\xE9,<1>,</1>\n",          // a marker that ends in a high byte; digits
        "tar_lang=<b>,;</b>,<c>,#</c>\n",        // closing markers that begin with a reference's bytes
    };
    static const std::vector<std::string> text = {"x", "\xE9", "&#233;", "1;", "&#05", "9;", "b", "&#098;",
                                                  "<", "&#060;", "</", "#", "\xE9>", "b\xE9"};
    ScratchDir dir;
    std::mt19937 rng(7);
    for (int trial = 0; trial < 1500; ++trial) {
        std::string s;
        for (int i = 1 + static_cast<int>(rng() % 12); i-- > 0;) {
            s += "<TEXT><Tag>M</Tag>";
            for (int k = static_cast<int>(rng() % 6); k-- > 0;) {
                static const std::vector<std::string> marks = {"<\xE9>", "</\xE9>", "<b>", "</b>", "<b", "b\xE9",
                                                               "<1>", "</1>", ";</b>", "<c>", "#</c>"};
                s += marks[rng() % marks.size()];
                for (int j = static_cast<int>(rng() % 3); j-- > 0;) s += text[rng() % text.size()];
            }
        }
        Trial t;
        t.input = s;
        t.ini = inis[rng() % inis.size()];
        t.option = 1 + static_cast<int>(rng() % 2);
        t.max_pending = rng() % 2 == 0 ? 1 + rng() % 3 : 65536;
        ASSERT_TRUE(same_as_direct(dir, t)) << "trial " << trial << "\nini:\n" << t.ini << "input:\n" << t.input;
    }
}

// Long elements that the walk must read whole (markers made of bytes that
// the conversion changes, elements that overlap): each read at once from
// the original, beside short ones that go through its blocks, at both ends
// of the file and in the middle.
TEST(FastPass, LongElementsReadWholeGiveTheBytesOfTheDirectPass) {
    ScratchDir dir;
    const std::string long_text = [] {
        std::string t;
        for (int i = 0; t.size() < 300'000; ++i) t += i % 7 ? "caf\xE9 " : "&#233;&#038;#065; ";
        return t;
    }();
    const struct {
        const char* ini;
        std::string record;
    } cases[] = {
        {"tar_lang=<\xE9>,</\xE9>\n", "<TEXT><Tag>L</Tag><\xE9>" + long_text + "</\xE9></TEXT>\n"},
        {"tar_lang=<a>,</a>,<b>,</b>\n", "<TEXT><Tag>L</Tag><a>" + long_text + "<b>" + long_text + "</a>x</b></TEXT>\n"},
    };
    for (const auto& c : cases) {
        const std::string small = std::string("<TEXT><Tag>s</Tag><a>\xE9</a><\xE9>\xE9</\xE9></TEXT>\n");
        for (const std::string& input : {c.record + small, small + c.record + small, small + c.record}) {
            for (int option : {1, 2}) {
                SCOPED_TRACE(std::string(c.ini) + " dest_code " + std::to_string(option));
                Trial t;
                t.input = input;
                t.ini = c.ini;
                t.option = option;
                ASSERT_TRUE(same_as_direct(dir, t));
            }
        }
    }
}

// Elements left open in every other record, thousands of them, so that the
// contents stored for the elements that cover others outgrow what the store
// keeps in memory and are read back from its file, in both orders.
TEST(FastPass, ManyStoredContentsGiveTheBytesAndLogOfTheDirectPass) {
    ScratchDir dir;
    std::mt19937 rng(5);
    std::string input;
    for (int i = 0; i < 4000; ++i) {
        input += "<TEXT><Tag>R" + std::to_string(i % 7) + "</Tag><E>&#233;" + std::string(rng() % 40, 'e') +
                 "\xE9</E><F>&#224;&#038;#065;" + std::string(rng() % 40, 'f');
        input += i % 2 ? "</F>" : "";
        input += "</TEXT>\n";
    }
    for (int option : {1, 2}) {
        for (std::size_t limits : {std::size_t{2}, std::size_t{65536}}) {
            Trial t;
            t.input = input;
            t.ini = "tar_lang=<E>,</E>,<F>,</F>\n";
            t.option = option;
            t.max_pending = limits;
            ASSERT_TRUE(same_as_direct(dir, t)) << option << " " << limits;
        }
    }
}

TEST(FastPass, MarkersAcrossTheReferenceWindowEdges) {
    // Records whose markers and references straddle offsets 8185 to 8199.
    ScratchDir dir;
    for (int at = 8180; at < 8200; ++at) {
        for (int dest : {1, 2}) {
            Trial t;
            t.input = "<TEXT><Tag>a</Tag>" + std::string(static_cast<std::size_t>(at) - 18, 'p') +
                      "<a>&#224;\xE0</a><TEXT><Tag>b</Tag><a>\xE1&#225;</a>";
            t.ini = "tar_lang=<a>,</a>\n";
            t.option = dest;
            t.max_pending = 1;
            ASSERT_TRUE(same_as_direct(dir, t)) << at;
        }
    }
}

// Each way the scan has of marking a block (one per instruction set the
// processor has) against the definitions, byte by byte: candidates by their
// first byte, bytes of 128 or more, references "&#ddd;", and the references
// that do not surely decode to a byte of 128 to 255. Random bytes from an
// alphabet dense in the references' bytes, and references of every value,
// ending at every place of a block and past it.
TEST(FastPass, EveryWayOfMarkingABlockAgreesWithTheDefinitions) {
    using quelmix::BlockMasks;
    using quelmix::Masking;
    const std::vector<quelmix::BlockMasker> ways = quelmix::MarkerScan::block_maskers();
    if (ways.empty()) GTEST_SKIP() << "no block maskers on this processor";
    std::mt19937 rng(7);
    const std::string alphabet = "&#;0123456789<a\xE0\x80\xFF";
    constexpr std::size_t blocks = 5, size = blocks * 64;
    for (int round = 0; round < 400; ++round) {
        std::string text(size + 64, '\0');  // (the slack that the wide loads read)
        for (std::size_t i = 0; i < size; ++i) text[i] = alphabet[rng() % alphabet.size()];
        for (int k = 0; k < 12; ++k) {  // whole references, of any value
            char ref[8];
            std::snprintf(ref, sizeof ref, "&#%03u;", static_cast<unsigned>(rng() % 1000));
            text.replace(rng() % size, 6, ref);
        }
        text.resize(size + 64, '\0');
        Masking m;
        m.first[0] = '<';
        m.first[1] = '&';
        m.firsts = 1 + round % 2;
        m.high = round % 3 != 0;
        m.refs = round % 4 != 1;
        m.unsafe_high = round % 5 == 0;
        const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
        for (std::size_t w = 0; w < ways.size(); ++w) {
            std::vector<BlockMasks> got(blocks);
            ways[w](p, blocks, m, got.data());
            for (std::size_t i = 0; i < size; ++i) {
                const std::uint8_t* at = p + i;
                const bool digits = std::isdigit(at[2]) && std::isdigit(at[3]) && std::isdigit(at[4]);
                const bool ref = m.refs && at[0] == '&' && at[1] == '#' && digits && at[5] == ';';
                const int value = ref ? (at[2] - '0') * 100 + (at[3] - '0') * 10 + (at[4] - '0') : -1;
                const bool sure = !m.unsafe_high && value >= 128 && value <= 255;
                const bool cand = at[0] == '<' || (m.firsts == 2 && at[0] == '&');
                const BlockMasks& b = got[i / 64];
                const std::uint64_t bit = std::uint64_t{1} << (i % 64);
                SCOPED_TRACE("way " + std::to_string(w) + ", round " + std::to_string(round) + ", byte " + std::to_string(i));
                ASSERT_EQ((b.cand & bit) != 0, cand);
                ASSERT_EQ((b.high & bit) != 0, m.high && at[0] >= 128);
                ASSERT_EQ((b.refs & bit) != 0, ref);
                ASSERT_EQ((b.maybe & bit) != 0, ref && !sure);
            }
        }
    }
}

// The scan cut into chunks of every size from one byte up, alone and with
// helper threads (which stop where their lists are full, so that the rest
// of a chunk is scanned by the reading thread), finds what one chunk of the
// whole file finds: every place of a cut falls on a marker, a reference, a
// "<TEXT>", a "<Tag>" and a name, and the counts carried over it.
TEST(FastPass, TheScanCutAnywhereFindsWhatItFindsInOnePiece) {
    const std::vector<std::string> files = {
        "<TEXT><Tag>ab</Tag><a>&#224;\xE9</a>|&#22|x&#060;a&#062;</TEXT>\r\n<TEXT><Tag>c</Tag><b>\xFF&#124;</b></TEXT>",
        "<TEXT><TEXT><Tag><Tag>n</Tag></Ta<Tag>&#038;#065;<a><a></a></a>&#060;/b&#062;||&#&#1;&#999;\xE0\xE0</b>",
        "<TEXT><Tag>" + std::string(300, 'n') + "</Tag>" + std::string(200, '\xE9') + "<a>x</a><TEXT><Tag>m</Tag>",
        "<TEXT><Tag>z</Tag>" + std::string(150, ' ') + "<b>&#233;</b>" + std::string(150, ' ') + "<a>&#124;</a><TEXT>",
    };
    const std::vector<std::string> markers = {"<a>", "</a>", "<b>", "</b>", "|", "&#"};
    std::vector<quelmix::Counting> countings(2);
    countings[0].high = true;  // as -b counts
    countings[1].refs = true;  // as -c counts, with references that make marker bytes
    for (unsigned char b : std::string("<>/ab|&#")) countings[1].unsafe[b] = true;
    ScratchDir dir;
    fresh_run(dir / "q.log");
    run.nm2 = dir / "in.xml";
    for (std::size_t f = 0; f < files.size(); ++f) {
        write_file(run.nm2, files[f]);
        const platform::File file = platform::open_rw(run.nm2);
        const auto length = static_cast<platform::Offset>(files[f].size());
        for (std::size_t c = 0; c < countings.size(); ++c) {
            quelmix::FastLimits whole;
            whole.scan_chunk = files[f].size() + 1;
            whole.scan_threads = 0;
            const std::vector<std::string> expected = scan_outcome::scan(file, length, markers, countings[c], whole);
            ASSERT_GT(expected.size(), 4u);
            // (Index blocks of two occurrences: a helper's chunk then fills
            // several, and the join goes on in the last one.)
            for (std::size_t chunk = 1; chunk <= files[f].size(); ++chunk) {
                for (unsigned threads : {0u, 2u}) {
                    for (std::size_t per_block : {whole.index_events_per_block, std::size_t{2}}) {
                        quelmix::FastLimits cut = whole;
                        cut.scan_chunk = chunk;
                        cut.scan_threads = threads;
                        cut.index_events_per_block = per_block;
                        ASSERT_EQ(scan_outcome::scan(file, length, markers, countings[c], cut), expected)
                            << "file " << f << ", counting " << c << ", chunks of " << chunk << ", threads "
                            << threads << ", blocks of " << per_block;
                    }
                }
            }
        }
    }
}

// --check and -o take the decisions of the run in place on the same file:
// -o writes exactly the bytes that the run leaves in its input, and --check
// says that something would change exactly where that run changed
// something, listing as many elements; the three summary lines count alike.
TEST(FastPass, CheckAndCopyTakeTheDecisionsOfTheRunInPlace) {
    ScratchDir dir;
    const std::string prog = dir / program_file;
    link_program(quelmix_binary(), prog);
    // The counts of a summary line, from its direction to its scans.
    auto counts = [&](const std::string& name) {
        for (const std::string& line : log_messages(dir / "quelmix.log"))
            if (line.starts_with("quelmix: summary ") && line.find(" file=" + name) != std::string::npos)
                return line.substr(0, line.find(" warnings="));
        return std::string("no summary line for ") + name;
    };
    std::mt19937 rng(20270102);
    const char* options[] = {"-a", "-b", "-c", nullptr};
    for (int trial = 0; trial < 200; ++trial) {
        const std::string input = trial % 2 ? random_records(rng, false) : random_input(rng, false);
        std::string ini = random_ini(rng);
        if (ini.starts_with("tar_lang=\n") || ini.starts_with("tar_lang=,")) ini = "tar_lang=<a>,</a>\n" + ini;
        const char* option = options[rng() % 4];
        write_file(dir / "quelmix.ini", ini);
        write_file(dir / "in.xml", input);
        write_file(dir / "ro.xml", input);
        fs::remove(dir / "out.xml");
        fs::remove(dir / "quelmix.log");
        auto args = [&](std::vector<std::string> mode, const std::string& file) {
            std::vector<std::string> a{prog};
            if (option != nullptr) a.push_back(option);
            a.insert(a.end(), mode.begin(), mode.end());
            a.push_back(file);
            return a;
        };
        SCOPED_TRACE("trial " + std::to_string(trial) + ", " + (option ? option : "no option") + "\nini:\n" + ini);
        const Result in_place = run_program(args({}, "in.xml"), dir.path().string());
        const Result copy = run_program(args({"-o", "out.xml"}, "ro.xml"), dir.path().string());
        const Result check = run_program(args({"--check"}, "ro.xml"), dir.path().string());
        if (in_place.status != 0) {  // a tar_lang of no pair: nothing to compare
            EXPECT_EQ(copy.status, in_place.status);
            continue;
        }
        ASSERT_EQ(copy.status, 0) << copy.err;
        EXPECT_EQ(read_file(dir / "out.xml"), read_file(dir / "in.xml"));
        EXPECT_EQ(read_file(dir / "ro.xml"), input);
        const bool changed = read_file(dir / "in.xml") != input;
        EXPECT_EQ(check.status, changed ? 1 : 0) << check.out;
        const std::string summary = counts("in.xml");
        const std::size_t at = summary.find(" converted=");
        const long converted = at == std::string::npos ? -1 : std::stol(summary.substr(at + 11));
        long listed = 0;  // the lines of the elements, then the one that sums them up
        for (std::size_t p = 0; (p = check.out.find("ro.xml: ", p)) != std::string::npos; ++p) ++listed;
        EXPECT_EQ(listed, converted + 1) << check.out;
        EXPECT_EQ(counts("ro.xml"), summary);
    }
    EXPECT_FALSE(fs::exists(dir / "ro.xml.BAK"));
}

}  // namespace
