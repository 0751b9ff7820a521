// Rows of the app list and the popover's remembered state, and of the add-app flow's project
// finding (folder scans, icons, git clones). Arguments are decoded into locals first, in the
// row's order, so the first bad argument is the one reported.
#include "apps/registry.h"
#include "commands/table.h"
#include "project/icons.h"
#include "project/scan.h"
#include "secrets/credentials.h"
#include "util/try.h"

namespace commands {
namespace {

// Shared ending of the two scan rows: a found list becomes the page's JSON, and a failed scan
// leaves through TRY with its own error text, so neither row handles the error itself.
[[nodiscard]] Answer candidates(
    const std::expected<std::vector<project::ProjectCandidate>, std::string>& found) {
    return project::to_json(TRY(found));
}

}  // namespace

void register_apps_commands(CommandTable& table) {
    // The page sends the whole configuration here, so the answer goes through nothing_or; the rows
    // below that change one part of it answer through page_config.
    table.add("save_launcher_config", [](const Call& c) -> Answer {
        auto config = c.record<config::LauncherConfig>("config");
        return nothing_or(apps::save_launcher_config(config));
    });
    table.add("create_app", Runs::OffMain, [](const Call& c) -> Answer {
        auto params = c.record<apps::CreateAppParams>("params");
        return page_config(apps::create_app(params));
    });
    table.add("add_app", Runs::OffMain, [](const Call& c) -> Answer {
        auto name = c.text("name");
        // The locals fix the order. Written inside the add_app call, the two decodes would run in
        // an unspecified order, and with both bad the reported one could vary.
        auto subfolder = c.text("subfolder");
        return page_config(apps::add_app(name, subfolder));
    });
    table.add("update_app", Runs::OffMain, [](const Call& c) -> Answer {
        auto app = c.record<config::AppEntry>("app");
        return page_config(apps::update_app(app));
    });
    table.add("remove_app", Runs::OffMain, [](const Call& c) -> Answer {
        auto id = c.text("appId");
        return page_config(apps::remove_app(id));
    });
    table.add("remove_apps", Runs::OffMain, [](const Call& c) -> Answer {
        // One call takes the whole list, so removing five apps gives the page one answer instead
        // of five.
        auto ids = c.text_list("appIds");
        return page_config(apps::remove_apps(ids));
    });
    table.add("reorder_apps", Runs::OffMain, [](const Call& c) -> Answer {
        auto ids = c.text_list("appIds");
        return page_config(apps::reorder_apps(ids));
    });
    table.add("set_app_autostart", Runs::OffMain, [](const Call& c) -> Answer {
        auto id = c.text("appId");
        // Decoded as plain text, not with the mode decoder of the process rows, so the row itself
        // passes on whatever word was sent.
        auto mode = c.text("mode");
        auto enabled = c.boolean("enabled");
        return page_config(apps::set_app_autostart(id, mode, enabled));
    });
    table.add("set_app_auto_port", Runs::OffMain, [](const Call& c) -> Answer {
        auto id = c.text("appId");
        auto enabled = c.boolean("enabled");
        return page_config(apps::set_app_auto_port(id, enabled));
    });
    table.add("save_section_order", Runs::OffMain, [](const Call& c) -> Answer {
        auto order = c.text_list("sectionOrder");
        // The local is left non-const on purpose of the move: from a const one, std::move would
        // quietly copy the list.
        return page_config(apps::save_section_order(std::move(order)));
    });
    table.add("save_group_ui_state", Runs::OffMain, [](const Call& c) -> Answer {
        auto collapsed = c.text_list("collapsedGroupIds");
        auto expanded = c.text_list("expandedSubsGroupIds");
        // Both lists have the same type, so swapping them would still compile; collapsed groups go
        // first.
        return page_config(apps::save_group_ui_state(std::move(collapsed), std::move(expanded)));
    });
    table.add("save_view_mode", Runs::OffMain, [](const Call& c) -> Answer {
        auto mode = c.text("viewMode");
        return page_config(apps::save_view_mode(std::move(mode)));
    });
    table.add("save_show_group", Runs::OffMain, [](const Call& c) -> Answer {
        auto show = c.boolean("showGroup");
        return page_config(apps::save_show_group(show));
    });
    table.add("save_popover_panel_sizes", [](const Call& c) -> Answer {
        // The three sizes share one type, and the compiler won't notice a swap: keep main width,
        // log width, height in the order of the call below.
        auto main_width = c.u32("mainPanelWidth");
        auto log_width = c.u32("logPanelWidth");
        auto height = c.u32("height");
        auto open = c.boolean("logPanelOpen");
        auto app_id = c.optional_text("logPanelAppId");
        auto tab = c.optional_text("logPanelTab");
        return nothing_or(apps::save_popover_panel_sizes(main_width, log_width, height, open,
                                                         std::move(app_id), std::move(tab)));
    });

    table.add("scan_projects", Runs::OffMain, [](const Call& c) -> Answer {
        auto folder = c.text("folderPath");
        // The call's stop token goes along so that a long folder walk can learn that it should
        // end.
        return candidates(project::scan_project_candidates(folder, c.stop_token()));
    });
    table.add("scan_folder_projects", Runs::OffMain, [](const Call& c) -> Answer {
        auto folder = c.text("folderPath");
        // Takes the same folder argument and stop token as scan_projects; the two rows differ just
        // in the scan function they call.
        return candidates(project::scan_all_project_candidates(folder, c.stop_token()));
    });
    table.add("detect_project_icon_cmd", Runs::OffMain, [](const Call& c) -> Answer {
        auto folder = c.text("projectPath");
        auto icon = project::detect_project_icon(folder);
        // Finding no icon is an answer, null, and not an error. Both arms are wrapped in Json
        // because a conditional needs one common type.
        return icon ? util::Json(*icon) : util::Json(nullptr);
    });
    table.add("git_repo_name", [](const Call& c) -> Answer {
        auto url = c.text("url");
        return project::repo_name_from_url(url);
    });
    table.add("clone_git_repo", Runs::OffMain, [](const Call& c) -> Answer {
        auto url = c.text("url");
        auto target = c.text("targetDir");
        // Two texts again, the address first and the folder second. The row answers after
        // clone_git_repository has returned, with its error if it failed.
        return nothing_or(project::clone_git_repository(url, target));
    });
}

}  // namespace commands
