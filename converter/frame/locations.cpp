// Where the INI and the log are: the choice between the options, the INI's
// log_file, the files beside the program and the user's own files, made
// once at the start of a run (see locations.h for the order).
#include "frame/locations.h"

#include <cerrno>

#include "state/run_state.h"
#include "support/micro.h"

namespace quelmix {

namespace {

constexpr const char* own_folder = "quelmix";

// The log at path: its folder made where it is missing, then opened.
void open_log_at(const std::string& path, std::span<const platform::FileInfo> inputs) {
    run.nm_log = path;
    const std::string folder = platform::folder_of(path);
    platform::FileInfo fi;
    if (!platform::info_of_target(folder, fi) && platform::last_error() == ENOENT)
        (void)platform::make_private_folders(folder);  // a failure shows as the log's own
    micro::setup_log(path, inputs);
}

// log_file as a path: as the user writes one (platform::user_path: "~/"
// is the home folder); a relative path is taken from the INI's folder.
// Empty when it needs a home folder and none is known.
std::string log_file_path(const std::string& value) {
    const std::string path = platform::user_path(value, true);
    if (path.empty() || platform::is_absolute(path)) return path;
    return platform::join_path(platform::folder_of(run.nm0), path);
}

// Opening the log beside the program failed for want of the right to write
// in its folder (not for a log that is a folder, or a full disk).
bool folder_refused(int err, const std::string& log) {
    return (err == EACCES || err == EPERM || err == EROFS) && !platform::folder_writable(platform::folder_of(log));
}

}  // namespace

void choose_ini(const std::string& beside) {
    if (run.ini_option) {
        run.nm0 = platform::absolute_path(platform::user_path(*run.ini_option, false));
        return;
    }
    const std::string config = platform::user_config_directory();
    if (!config.empty()) {
        std::string own = platform::join_path(platform::join_path(config, own_folder), "quelmix.ini");
        platform::FileInfo fi;
        if (platform::info_of_target(own, fi)) {
            run.nm0 = own;
            return;
        }
    }
    run.nm0 = beside;
}

void open_run_log(const std::string& beside, std::span<const platform::FileInfo> inputs) {
    run.log_origin.clear();
    if (run.log_option) {
        run.log_origin = "option --log";
        open_log_at(platform::absolute_path(platform::user_path(*run.log_option, false)), inputs);
        return;
    }
    if (const std::string& value = micro::cfg_get_param("log_file", 0); !value.empty()) {
        if (std::string path = log_file_path(value); !path.empty()) {
            run.log_origin = "log_file in the INI";
            open_log_at(path, inputs);
            return;
        }
        run.notices.push_back("quelmix: " + run.nm0 + ": log_file=" + value +
                              ": no home folder is known for \"~/\"; the log is kept beside the program");
    }
    run.nm_log = beside;
    if (micro::try_setup_log(beside, inputs)) return;
    const int err = platform::last_error();
    const std::string state = platform::user_state_directory();
    if (folder_refused(err, beside) && !state.empty()) {
        // Installed where this user may not write: the user's own log.
        const std::string folder = platform::join_path(state, own_folder);
        run.log_origin = platform::folder_of(beside) + " is not writable";
        open_log_at(platform::join_path(folder, "quelmix.log"), inputs);
        return;
    }
    micro::setup_log(beside, inputs);  // says "Unable to open" and sends the lines to standard error
}

}  // namespace quelmix
