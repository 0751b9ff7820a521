// The start of the apps marked for autostart or left running by the previous session.
#pragma once

#include <memory>

namespace seam {
class AppHandle;
}

namespace process {

class ProcessManager;

// Once, at start-up: settles the ports of the apps to start, then requests the starts.
void autostart_apps(seam::AppHandle& app, const std::shared_ptr<ProcessManager>& manager);

}  // namespace process
