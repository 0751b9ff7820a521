// The mark every command of a run carries: a variable in its environment naming the run, which
// its descendants inherit also when they leave the run's session with setsid and a double fork.
// A stop or a start looks for the mark among this user's processes, so nothing a run started
// escapes it, not even what an earlier instance of the program started and left running.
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

}  // namespace

util::SpawnOptions ProcessManager::command_for(const RunKey& key, std::string_view command,
                                               const std::string& folder) const {
    auto options = shell_command(command, folder);
    options.env.emplace_back(std::string(kRunVariable), run_mark(key));
    return options;
}

std::vector<std::uint32_t> ProcessManager::end_marked(const RunKey& key) const {
    std::string entry(kRunVariable);
    entry.append("=").append(run_mark(key));
    return monitor::MonitorService::kill_marked(entry);
}

}  // namespace process
