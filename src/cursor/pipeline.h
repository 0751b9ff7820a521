// What follows an agent stop: build the app; after a failed build maybe hand it to the fix run;
// after a good one open the newest disk image of a desktop project, or else restart the app's
// production server. Every step is an editor event and every outcome a notification, whether or
// not the popover is in front.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

#include "config/records.h"
#include "util/workers.h"

namespace seam {
class AppHandle;
}

namespace process {
class ProcessManager;
}

namespace cursor {

// The program that opens a disk image with its default application.
inline constexpr std::string_view kOpenProgram = "xdg-open";

// Blocks until the build (and a production start) is over. A fix run goes to `runs`. A stop asked
// for through `stop` ends the wait for the build and skips every later step.
void run_build_restart_pipeline(seam::AppHandle& app,
                                std::shared_ptr<process::ProcessManager> process_manager,
                                config::AppEntry entry, config::CursorSettings settings,
                                util::Workers& runs, std::stop_token stop = {});

// The newest `.dmg` of the folder (case matters), ties kept in listing order; none when the
// folder or any candidate's time cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> newest_disk_image(
    const std::filesystem::path& folder);

}  // namespace cursor
