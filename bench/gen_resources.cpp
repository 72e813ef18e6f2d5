// gen_resources: writes a seeded, realistic XML text-resource file of about a
// given size for the benchmark: records of a few hundred bytes with English,
// French (Latin-1 accents), German (umlauts) and Russian (8-bit Cyrillic)
// elements and CRLF line ends.
//
//   gen_resources SIZE_BYTES SEED [--missing PERCENT] > file.xml
//
// --missing: that share of the records lacks one language, chosen at random.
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
        std::fprintf(stderr, "usage: gen_resources SIZE_BYTES SEED [--missing PERCENT]\n");
        return 2;
    }
    const long long size = std::atoll(argv[1]);
    std::mt19937 rng(static_cast<unsigned>(std::atoll(argv[2])));
    int missing = 0;
    for (int i = 3; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--missing") == 0) missing = std::atoi(argv[i + 1]);

    std::string out = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<RESOURCES>\r\n";
    long long written = 0;
    for (int id = 0; written + static_cast<long long>(out.size()) < size; ++id) {
        int lacking = static_cast<int>(rng() % 100) < missing ? static_cast<int>(rng() % 4) : -1;
        int n = 2 + static_cast<int>(rng() % 8);
        out += "<TEXT>\r\n  <Tag>IDS_" + std::to_string(id) + "</Tag>\r\n";
        if (lacking != 0) out += "  <English>" + words(rng, english, n) + "</English>\r\n";
        if (lacking != 1) out += "  <French>" + words(rng, french, n) + "</French>\r\n";
        if (lacking != 2) out += "  <German>" + words(rng, german, n) + "</German>\r\n";
        if (lacking != 3) out += "  <Russian>" + cyrillic(rng, n) + "</Russian>\r\n";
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
