// The mistakes of an INI that make a run do other than its author meant,
// found in the part in use after the INI is read: keys that quelmix does
// not know (with the nearest known key, when one is close), a dest_code that
// is not a number, tar_lang markers that are never used (without a pair,
// after an empty one, beyond the fourth pair) or that are written in quotes,
// a key of two words with another word; and a UTF-8 byte-order mark at the
// start of the file, which is read as if it were not there. The run goes on as the INI reads; these lines
// only say so.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelmix {

// The keys that quelmix reads.
inline constexpr std::string_view known_keys[] = {"tar_lang",  "dest_code", "log_lines",        "log_flush",
                                                  "log_file",  "command_line", "ascii_references"};

// One line for each mistake, "quelmix: INI: what", in the order of the
// entries of the part in use; none for an INI without mistakes.
std::vector<std::string> ini_mistakes();

// The known key nearest to key (at most two letters added, removed,
// swapped or changed, upper and lower case taken as one); empty when none
// is that close.
std::string_view nearest_key(std::string_view key);

}  // namespace quelmix
