// gen_resources: writes a seeded, realistic XML text-resource file of about a
// given size for the benchmark: records of a few hundred bytes with English,
// French (Latin-1 accents), German (umlauts) and Russian (8-bit Cyrillic)
// elements and CRLF line ends.
//
//   gen_resources SIZE_BYTES SEED [--missing PERCENT] [--unclosed PERCENT] [--tangled] [--names N] > file.xml
//
// --missing: that share of the records lacks one language, chosen at random.
// --unclosed: that share of the records lacks "</French>", so that its French
//   element runs on into the next record's.
// --tangled: hand-edited and partly converted files: elements overlapping and
//   nested, markers written as references (decoding makes markers of them),
//   references of references, and records without a language.
// --names: the records' names are drawn from N names, so that each name is
//   shared by thousands of records in a large file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> english = {"Open", "Save", "file", "the", "selected", "Delete", "disk",
                                          "is", "full", "Cancel", "settings", "network", "printer", "now"};
const std::vector<std::string> french = {"Ouvrir", "fichier", "s\xE9lectionn\xE9", "le", "disque", "est",
                                         "plein", "Annuler", "param\xE8tres", "r\xE9seau", "imprimante", "\xE0"};
const std::vector<std::string> german = {"\xD6" "ffnen", "Datei", "ausgew\xE4hlt", "die", "Datentr\xE4ger",
                                         "ist", "voll", "Abbrechen", "Einstellungen", "Netzwerk", "Drucker"};

std::string words(std::mt19937& rng, const std::vector<std::string>& from, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += from[rng() % from.size()];
    }
    return s;
}

// Russian: Cyrillic letters as bytes 0xC0..0xFF (an 8-bit code page).
std::string cyrillic(std::mt19937& rng, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i) s += ' ';
        int len = 3 + static_cast<int>(rng() % 7);
        for (int k = 0; k < len; ++k) s += static_cast<char>(0xC0 + rng() % 64);
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: gen_resources SIZE_BYTES SEED [--missing PERCENT] [--unclosed PERCENT] [--tangled] "
                             "[--names N]\n");
        return 2;
    }
    const long long size = std::atoll(argv[1]);
    std::mt19937 rng(static_cast<unsigned>(std::atoll(argv[2])));
    int missing = 0, unclosed = 0;
    bool tangled = false;
    long long names = 0;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--names") == 0 && i + 1 < argc) names = std::atoll(argv[i + 1]);
        if (std::strcmp(argv[i], "--missing") == 0 && i + 1 < argc) missing = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--unclosed") == 0 && i + 1 < argc) unclosed = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--tangled") == 0) tangled = true;
    }

    std::string out = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<RESOURCES>\r\n";
    long long written = 0;
    for (int id = 0; written + static_cast<long long>(out.size()) < size; ++id) {
        int lacking = static_cast<int>(rng() % 100) < missing ? static_cast<int>(rng() % 4) : -1;
        int n = 2 + static_cast<int>(rng() % 8);
        const long long name = names > 0 ? static_cast<long long>(rng() % static_cast<unsigned long long>(names)) : id;
        out += "<TEXT>\r\n  <Tag>IDS_" + std::to_string(name) + "</Tag>\r\n";
        if (lacking != 0) out += "  <English>" + words(rng, english, n) + "</English>\r\n";
        const bool open_end = static_cast<int>(rng() % 100) < unclosed;
        if (lacking != 1) out += "  <French>" + words(rng, french, n) + (open_end ? "\r\n" : "</French>\r\n");
        if (lacking != 2) out += "  <German>" + words(rng, german, n) + "</German>\r\n";
        if (lacking != 3) out += "  <Russian>" + cyrillic(rng, n) + "</Russian>\r\n";
        if (tangled) {
            switch (rng() % 6) {
                case 0:  // overlapping: French opens inside English and closes after it
                    out += "  <English>" + words(rng, english, 2) + "<French>" + words(rng, french, 2) +
                           "</English>" + words(rng, french, 1) + "</French>\r\n";
                    break;
                case 1:  // nested: German inside German
                    out += "  <German>" + words(rng, german, 1) + "<German>" + words(rng, german, 2) +
                           "</German></German>\r\n";
                    break;
                case 2:  // markers as references, and references of references
                    out += "  <Russian>&#060;English&#062;" + cyrillic(rng, 1) + "&#060;/English&#062;&#038;#060;" +
                           cyrillic(rng, 1) + "</Russian>\r\n";
                    break;
                case 3:  // a marker cut by a reference
                    out += "  <English>" + words(rng, english, 1) + "</Eng&#108;ish>" + words(rng, english, 1) +
                           "</English>\r\n";
                    break;
                default:
                    break;
            }
        }
        out += "</TEXT>\r\n";
        if (out.size() > (1u << 20)) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            written += static_cast<long long>(out.size());
            out.clear();
        }
    }
    out += "</RESOURCES>\r\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
