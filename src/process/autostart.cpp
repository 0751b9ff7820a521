/*
 * Brings back, at start-up, the apps whose dev or prod side is marked for autostart or was still
 * running last session. Two passes share the `wanted` test: the first settles ports inside a
 * config update, the second queues the modes of each app and hands them to the manager. The second
 * pass works on the config that update returned, so the starts see the settled ports.
 */
#include "process/autostart.h"

#include <algorithm>
#include <cstdio>

#include "config/store.h"
#include "process/manager.h"
#include "project/project.h"

namespace process {

void autostart_apps(seam::AppHandle& app, const std::shared_ptr<ProcessManager>& manager) {
    auto wanted = [](const config::AppEntry& a) {
        return a.auto_start_dev || a.auto_start_prod || a.session_running_dev ||
               a.session_running_prod;
    };
    // Nothing to start leaves config.json as it is (a first start must not create it).
    auto current = config::load_config();
    if (std::none_of(current.apps.begin(), current.apps.end(), wanted)) return;
    auto saved = config::update_config([&](config::LauncherConfig& config) {
        const auto registry = config.port_registry;
        for (auto& entry : config.apps) {
            if (!wanted(entry)) continue;
            // Copied anew on each pass, so the list holds what earlier passes changed in their
            // entries.
            auto apps = config.apps;
            project::ensure_app_port(entry, apps, registry);
        }
    });
    config::LauncherConfig config;
    if (saved) {
        config = std::move(*saved);
    } else {
        // A failed save does not cancel the starts: they go on with the config as loaded again,
        // without this run's port changes.
        std::fprintf(stderr, "autostart config save failed: %s\n", saved.error().c_str());
        config = config::load_config();
    }
    for (const auto& entry : config.apps) {
        std::vector<ProcessMode> modes;
        if (entry.dev_enabled && (entry.auto_start_dev || entry.session_running_dev))
            modes.push_back(ProcessMode::Dev);
        if (entry.start_enabled && (entry.auto_start_prod || entry.session_running_prod))
            modes.push_back(ProcessMode::Prod);
        for (auto mode : modes) {
            auto started = manager->spawn_start(entry, mode, resolve_command(entry, mode), app);
            // Nobody acted here to hear the refusal: it is told as a start that failed.
            if (!started) manager->report_start_failed(entry, mode, started.error(), app);
        }
    }
}

}  // namespace process
