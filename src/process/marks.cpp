// The mark every command of a run carries: a variable in its environment naming the run and the
// session the run was started in, which its descendants inherit also when they leave that
// session or their parent. A run this program tracks is stopped through its own process tree;
// the mark serves only a run that no live program tracks, left when a program died, and there
// only the marked processes still in the run's session are the run's: one that moved to a session
// of its own (a tmux server, a pm2 or Gradle daemon, a browser the dev server opened) is the
// user's.
#include <unistd.h>

#include <filesystem>

#include "config/store.h"
#include "process/capture.h"
#include "process/manager.h"

namespace process {
namespace {

constexpr std::string_view kRunVariable = "ORVEL_LAUNCHER_RUN";

// The run's name outlives the program: the storage folder tells the runs of one configuration
// (one user's, or one test's home) from those of another, and the key tells the run.
std::string run_mark(const RunKey& key) {
    std::error_code ec;
    auto storage = config::storage_dir();
    auto absolute = std::filesystem::absolute(storage, ec);
    std::string mark = (ec ? storage : absolute).string();
    mark.append("/").append(key.text());
    return mark;
}

// The shell leads the run's session, so its pid names the session; only the shell itself knows
// it before anything runs, and it writes it into the mark for all that follows. On the script's
// first line, so that bash's messages still count the command's own lines.
constexpr std::string_view kSessionIntoMark =
    "export ORVEL_LAUNCHER_RUN=\"${ORVEL_LAUNCHER_RUN}@$$\"; ";

}  // namespace

util::SpawnOptions ProcessManager::command_for(const RunKey& key, std::string_view command,
                                               const std::string& folder) const {
    auto options = shell_command(command, folder);
    options.env.emplace_back(std::string(kRunVariable), run_mark(key));
    options.args.back().insert(0, kSessionIntoMark);
    return options;
}

std::vector<std::uint32_t> ProcessManager::end_left_run(const RunKey& key) const {
    std::string entry(kRunVariable);
    entry.append("=").append(run_mark(key));
    return monitor::MonitorService::kill_left_run(entry);
}

}  // namespace process
