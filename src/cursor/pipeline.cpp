/*
 * Takes one app from build to running result in a single blocking pass. The entry point builds the
 * app, then reports a failure, opens a disk image or falls through to the production restart. The
 * helpers share no state of their own: the process manager holds the processes and logs, and the
 * stored config is asked again between steps whether the app still exists. Most outcomes are told
 * twice, as an event and as a notification.
 */
#include "cursor/pipeline.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "config/store.h"
#include "cursor/agent_run.h"
#include "cursor/events.h"
#include "process/manager.h"
#include "process/resolve_command.h"
#include "seam/app_handle.h"
#include "seam/notify.h"
#include "util/spawn.h"
#include "util/text.h"

namespace cursor {
namespace {

namespace fs = std::filesystem;

// How much of the build log's end goes to the fix run as context.
constexpr std::size_t kRecentBuildLines = 8;

void say(seam::AppHandle& app, std::string_view body) {
    seam::send_notification(app, seam::kTitle, body);
}

// Follows symbolic links, so a link to a regular file counts; a missing or unreachable path
// answers false like a directory does.
bool names_regular_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Starts the opener without waiting for it; answers whether it started.
bool open_image(const fs::path& image) {
    util::SpawnOptions options;
    options.program = std::string(kOpenProgram);
    options.args = {image.string()};
    auto child = util::spawn(options);
    if (!child) return false;
    // Someone must wait for the child or it stays a zombie after it exits. The result therefore
    // tells only that the opener was spawned, not that it managed to open the image.
    util::reap_in_background(std::move(*child));
    return true;
}

// The app may be removed while its pipeline runs. Whatever is started after that has no row, so
// nothing could stop it and it would keep its port: every step asks first.
bool still_registered(const config::AppEntry& entry) {
    // The entry in hand is a copy and cannot show a removal, so the id is looked up afresh.
    return config::load_app(entry.id).has_value();
}

void restart_production(seam::AppHandle& app, process::ProcessManager& pm,
                        const config::AppEntry& entry) {
    // Resolved once, so that both stops and the start speak of the same command.
    auto command = process::resolve_command(entry, process::ProcessMode::Prod);
    pm.stop(entry, process::ProcessMode::Prod, command);
    if (!still_registered(entry)) return;
    // The stop leaves a request that would make the start below answer "stopped" at once.
    pm.forget_stop_request(process::process_key(entry.id, "prod"));
    auto started = pm.start(entry, process::ProcessMode::Prod, command, app);
    // The start may have spent a while installing; removed meanwhile, its server goes again.
    if (started && !still_registered(entry)) {
        pm.stop(entry, process::ProcessMode::Prod, command);
        return;
    }
    if (!started) {
        push_event_static(app, "error", "Prod start failed: " + started.error(), entry.id, "error");
        say(app, fmt::format("{} prod start failed: {}", entry.name, started.error()));
        return;
    }
    say(app, entry.name + " restarted after build");
    push_event_static(app, "restart", entry.name + " prod restarted", entry.id, "success");
}

}  // namespace

std::optional<fs::path> newest_disk_image(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    struct Candidate {
        fs::path path;
        struct timespec mtime;
    };
    std::vector<Candidate> candidates;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        auto name = it->path().filename().string();
        auto dot = name.rfind('.');
        // Split at the last dot: "app.1.2.dmg" passes, while ".dmg" (dot at 0), "app.DMG" and
        // "dmg" are skipped.
        if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "dmg") continue;
        struct stat st {};
        // One unreadable candidate, such as a dangling link, gives up the whole search, and the
        // pipeline then restarts production instead.
        if (::stat(it->path().c_str(), &st) != 0) return std::nullopt;
        candidates.push_back({it->path(), st.st_mtim});
    }
    if (candidates.empty()) return std::nullopt;
    // Newest first, seconds before nanoseconds: 101 s + 0 ns comes before 100 s + 900 ns, which
    // comes before 100 s + 5 ns.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
        return a.mtime.tv_nsec > b.mtime.tv_nsec;
    });
    return candidates.front().path;
}

// Entry and settings are taken by value and the manager by shared ownership, so they last as long
// as the run does.
void run_build_restart_pipeline(seam::AppHandle& app,
                                std::shared_ptr<process::ProcessManager> process_manager,
                                config::AppEntry entry, config::CursorSettings settings,
                                util::Workers& runs, std::stop_token stop) {
    auto& pm = *process_manager;
    if (!still_registered(entry)) return;
    // No build step: nothing was built, so nothing is said about a build; the restart follows.
    if (!process::has_build_step(entry)) {
        restart_production(app, pm, entry);
        return;
    }
    push_event_static(app, "build_start", "Building " + entry.name, entry.id, "running");
    auto built = pm.run_build(entry, app, stop);
    // The program is quitting: whatever the build came to, nothing is started after it.
    if (stop.stop_requested() || !still_registered(entry)) return;
    // Two failures are kept apart: an error text without an exit code ends here, and only a build
    // that ran and exited nonzero can lead to the fix run below.
    if (!built) {
        push_event_static(app, "error", "Build error: " + built.error(), entry.id, "error");
        say(app, fmt::format("{} build error: {}", entry.name, built.error()));
        return;
    }
    if (*built != 0) {
        // The build logs under its own key, apart from the "prod" key of the server.
        auto recent =
            recent_log_text(*pm.logs(), process::process_key(entry.id, "build"), kRecentBuildLines);
        push_event_static(app, "build_fail",
                          fmt::format("Build failed (exit {}) for {}", *built, entry.name),
                          entry.id, "error");
        say(app, fmt::format("{} build failed (exit {})", entry.name, *built));
        if (settings.auto_fix_on_build_fail)
            run_cursor_fix_cli(app, pm.logs(), entry, settings, recent, runs);
        return;
    }
    push_event_static(app, "build_success", "Build succeeded for " + entry.name, entry.id,
                      "success");

    fs::path folder = entry.subfolder;
    if (names_regular_file(folder / "src-tauri/tauri.conf.json")) {
        // Both must hold, an image found and its opener started; otherwise control falls through
        // to the restart.
        if (auto image = newest_disk_image(folder / "src-tauri/target/release/bundle/dmg");
            image && open_image(*image)) {
            // A file name is plain bytes and may not be valid UTF-8, which the event and
            // notification texts need.
            auto file = util::utf8_lossy(image->filename().string());
            push_event_static(app, "dmg_open", "Opened " + file, entry.id, "success");
            say(app, fmt::format("{} built \u2014 opened {}", entry.name, file));
            return;
        }
    }
    restart_production(app, pm, entry);
}

}  // namespace cursor
