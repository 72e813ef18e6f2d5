// Where a run's INI and log are. The program keeps both beside itself, and a
// program installed for many users in a folder they cannot write lets each
// user have their own:
// - the INI: the file of --ini; else the user's own INI (quelmix/quelmix.ini
//   in the user's configuration folder) when it exists; else the one beside
//   the program;
// - the log: the file of --log; else log_file of the INI ("~/" the home
//   folder, a relative path taken from the INI's folder); else the one beside
//   the program, or, where that cannot be opened because its folder is not
//   writable by the user, the user's own (quelmix/quelmix.log in the user's
//   state folder). A missing folder of the log is created, mode 0700.
#pragma once

#include <span>
#include <string>

#include "platform/platform.h"

namespace quelmix {

// Sets run.nm0, the INI the run reads; beside is the one beside the program.
void choose_ini(const std::string& beside);

// Opens the log (run.nm_log), once the INI is read; run.log_origin says why it
// is where it is, unless it is the one beside the program. A log that cannot
// be opened is reported on standard error, which then receives the lines.
// inputs: the files to convert, where they were found (micro::setup_log).
void open_run_log(const std::string& beside, std::span<const platform::FileInfo> inputs);

}  // namespace quelmix
