// The configuration store: an INI-like file read into parts (sections) of
// comment and key entries, in file order, and lookups of one value of a key in
// the current part. Keys hold up to eight comma-separated values.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace micro {

// One entry of a part: a comment (key empty, count 0) or a key with 1 to 8
// values.
struct CfgParam {
    bool is_comment = false;
    std::string comment;  // the whole comment line from its "#"; empty for a white-space line
    std::string key;
    std::array<std::string, 8> values;
    int count = 0;  // values filled, from the first slot on
    std::string dropped;  // what stood after the eighth ",", which is not stored (for a message)
};

// One part: its name (empty for the default part) and its entries.
struct CfgPart {
    std::string name;
    std::vector<CfgParam> entries;
};

// The store. The first part is always the default part; a name occurs once.
struct CfgStore {
    std::vector<CfgPart> parts;
    std::size_t cur_part = 0;  // index of the part that lookups search
    int open_error = 0;        // errno of the last cfg_load that could not open its file, else 0
    // How the last file loaded began: a UTF-8 byte-order mark, which is
    // read as if it were not there; or the mark of UTF-16 text, which is not
    // read at all (its every other byte a NUL, it holds no line quelmix
    // could use).
    enum class Form { plain, utf8_mark, utf16 } form = Form::plain;
};

// The program's one store.
extern CfgStore cfg;

// Reads the file at path into the store, starting at the default part and
// leaving the current part at the part of the last header line read. A file
// that cannot be opened is logged; the store keeps what it had. Only a
// regular file of at most max_file_bytes is read (open_error EINVAL or EFBIG
// otherwise), and a stop signal ends the read (EINTR). A UTF-8 byte-order
// mark at its start is skipped; a UTF-16 file is not read (see Form).
inline constexpr std::size_t max_file_bytes = std::size_t{16} << 20;
void cfg_load(const std::string& path);

// The value at index (0 to 7) of the first entry with this key in the current
// part; the empty string when there is none. The text belongs to the store.
const std::string& cfg_get_param(std::string_view key, int index);

// Empties the store (for tests).
void cfg_reset();

}  // namespace micro
