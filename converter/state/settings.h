// What a run takes from its INI: the marker pairs, the direction and the log
// keys, read once into the run state; and why the INI gives no marker pair,
// when it gives none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quelmix {

// Reads the marker pairs, the direction, the log keys (log_lines, log_flush)
// and ascii_references from the configuration into the run, once per run;
// the configuration file run.nm0 is read first where the store is empty.
void load_settings();
// Whether the configuration asks for the strict command line
// (command_line=strict); anything else is the command line as specified.
bool strict_command_line();
// The configuration's dest_code as a decimal number: leading white space and
// one sign accepted, reading stops at the first non-digit, no digits give 0.
// Values beyond the 32-bit range are clamped (all of them decode anyway).
std::int32_t parse_code(std::string_view text);
// Why the configuration gives no marker pair (the INI missing, no tar_lang in
// the part in use, an empty first marker), for the user; empty when it gives
// one.
std::string settings_problem();
// Why the INI read (micro::cfg) could not be read at all, or empty.
std::string ini_unreadable();

}  // namespace quelmix
