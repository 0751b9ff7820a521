// The mark every command of a run carries: a variable in its environment naming the run, which
// its descendants inherit also when they leave the run's session with setsid and a double fork.
// A stop looks for the mark among this user's processes, so nothing a run started escapes it.
#include <unistd.h>

#include "process/capture.h"
#include "process/manager.h"

namespace process {
namespace {

constexpr std::string_view kRunVariable = "ORVEL_LAUNCHER_RUN";

}  // namespace

util::SpawnOptions ProcessManager::command_for(const RunKey& key, std::string_view command,
                                               const std::string& folder) const {
    auto options = shell_command(command, folder);
    options.env.emplace_back(std::string(kRunVariable), mark_prefix_ + key.text());
    return options;
}

void ProcessManager::end_marked(const RunKey& key) const {
    std::string entry(kRunVariable);
    entry.append("=").append(mark_prefix_).append(key.text());
    (void)monitor::MonitorService::kill_marked(entry);
}

}  // namespace process
