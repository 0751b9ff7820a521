#include "cursor/hooks.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/store.h"
#include "cursor/hook_script.h"
#include "cursor/hook_token.h"
#include "util/fs.h"
#include "util/text.h"

namespace cursor {
namespace {

// Plain json keeps its keys sorted, which is the order hooks.json is written in.
using SortedJson = nlohmann::json;

// Another tool's file is outside input: bound its nesting and its size.
constexpr int kMaxDepth = 256;
constexpr std::size_t kMaxHooksBytes = std::size_t{8} << 20;

struct TooDeep {};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

SortedJson our_entry() {
    return SortedJson{{"command", kHookCommand}};
}

void add_entry(SortedJson& hooks, const char* moment) {
    auto& list = hooks[moment];
    if (!list.is_array()) list = SortedJson::array();
    for (const auto& entry : list)
        if (entry.is_object() && entry.contains("command") && entry["command"] == kHookCommand)
            return;
    list.push_back(our_entry());
}

bool within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

// The editor folder may hold links of its own making (a checked-out `.cursor` pointing at a shared
// one, say); writing through one that leaves the folder would change another project's files, or
// any file of the user's. So every link on the way from the folder to `path` must stay inside it.
std::expected<void, std::string> refuse_links_leaving(const std::filesystem::path& folder,
                                                      const std::filesystem::path& relative) {
    std::error_code ec;
    auto root = std::filesystem::canonical(folder, ec);
    if (ec) return std::unexpected(util::os_error_text(ec));
    auto at = folder;
    for (const auto& part : relative) {
        at /= part;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec))) continue;
        // Where the writer would go: the end of the chain, which need not exist yet.
        auto target = std::filesystem::weakly_canonical(util::resolve_link_target(at), ec);
        if (ec || !within(target, root))
            return std::unexpected(fmt::format(
                "{} is a symbolic link leading outside the editor folder; the hooks were not "
                "written",
                util::utf8_lossy(at.string())));
    }
    return {};
}

}  // namespace

std::expected<std::string, std::string> render_hook_script(std::uint16_t port,
                                                           std::string_view token) {
    if (!is_valid_hook_token(token))
        return std::unexpected(std::string("The hook token is malformed; no hook was written"));
    std::string text(HOOK_SCRIPT);
    replace_all(text, "{{PORT}}", std::to_string(port));
    replace_all(text, "{{TOKEN}}", token);
    return text;
}

std::expected<std::string, std::string> merge_hooks_json(
    const std::optional<std::string>& current) {
    SortedJson root;
    bool parsed_object = false;
    if (current && !util::trim(*current).empty()) {
        try {
            auto guard = [](int depth, SortedJson::parse_event_t, SortedJson&) {
                if (depth > kMaxDepth) throw TooDeep{};
                return true;
            };
            root = SortedJson::parse(*current, guard, /*allow_exceptions=*/false);
        } catch (const TooDeep&) {
            return std::unexpected(
                std::string("hooks.json nests too deeply; it was left as it is"));
        }
        parsed_object = root.is_object();
    }
    if (!parsed_object) root = SortedJson::object();
    if (!root.contains("version")) root["version"] = 1;
    auto& hooks = root["hooks"];
    if (!hooks.is_object()) hooks = SortedJson::object();
    add_entry(hooks, "stop");
    add_entry(hooks, "subagentStop");
    return root.dump(2, ' ', false, SortedJson::error_handler_t::replace);
}

std::expected<void, std::string> install_cursor_hook(const config::AppEntry& entry,
                                                     std::uint16_t http_port) {
    std::filesystem::path folder = entry.cursor_path();
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec))
        return std::unexpected(
            fmt::format("Cursor project path not found: {}", util::utf8_lossy(folder.string())));

    // The token first: without a store to keep it, nothing is written at all.
    auto token = hook_token();
    if (!token) return std::unexpected("The hook token is not available: " + token.error());
    auto script = render_hook_script(http_port, *token);
    if (!script) return std::unexpected(script.error());

    for (const char* relative : {".cursor/hooks", ".cursor/hooks.json"})
        if (auto kept = refuse_links_leaving(folder, relative); !kept)
            return std::unexpected(kept.error());

    auto hooks_dir = folder / ".cursor" / "hooks";
    std::filesystem::create_directories(hooks_dir, ec);
    if (ec) return std::unexpected(util::os_error_text(ec));
    // The atomic writer goes through links to their target; a link planted at the script's path
    // must not carry the token elsewhere, so it goes first. Written beside and renamed over the
    // old file, the token is never readable by others, not even briefly.
    auto script_path = hooks_dir / "orvel-launcher-stop.sh";
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(script_path, ec)))
        std::filesystem::remove(script_path, ec);
    if (auto written = util::write_file_atomic(script_path, *script, 0700); !written)
        return std::unexpected(written.error());

    auto list_path = folder / ".cursor" / "hooks.json";
    std::optional<std::string> current;
    if (std::filesystem::symlink_status(list_path, ec).type() !=
        std::filesystem::file_type::not_found) {
        auto read = util::read_file(list_path, kMaxHooksBytes);
        if (!read) return std::unexpected(read.error());
        current = std::move(*read);
    }
    auto merged = merge_hooks_json(current);
    if (!merged) return std::unexpected(merged.error());
    if (auto written = util::write_file_atomic(list_path, *merged); !written)
        return std::unexpected(written.error());
    return {};
}

void sync_all_cursor_hooks() {
    auto config = config::load_config();
    for (const auto& app : config.apps) {
        if (auto installed = install_cursor_hook(app, config.cursor.http_port); !installed)
            std::fprintf(stderr, "orvel-launcher: failed to sync Cursor hook for %s: %s\n",
                         app.name.c_str(), installed.error().c_str());
    }
}

}  // namespace cursor
