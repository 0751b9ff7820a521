/*
 * Opens a terminal window in an app's folder. The folder is checked and made canonical, the first
 * known terminal program found on PATH is chosen, and it is spawned detached from the launcher's
 * output. Each failing step returns its own message, and nothing is started before all checks have
 * passed.
 */
#include "process/terminal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "util/fs.h"
#include "util/spawn.h"

namespace process {
namespace {

// An executable of that name on PATH.
std::optional<std::string> on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        // Without a further colon `end` is npos and substr takes the whole rest, so the last
        // directory is tried before the loop ends. "/usr/bin::/bin" gives /usr/bin, an empty entry
        // that is skipped, then /bin.
        auto end = rest.find(':');
        auto dir = rest.substr(0, end);
        if (!dir.empty()) {
            auto candidate = (std::filesystem::path(dir) / name).string();
            struct stat st {};
            // Directories usually carry the execute bit too, so access alone would accept one of
            // that name.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<TerminalChoice> find_terminal(const std::string& folder) {
    struct Known {
        const char* name;
        std::vector<std::string> args;
    };
    // Entries without arguments rely on the working directory set at spawn.
    const Known known[] = {
        {"x-terminal-emulator", {}},
        {"gnome-terminal", {"--working-directory=" + folder}},
        {"konsole", {"--workdir", folder}},
        {"xfce4-terminal", {"--working-directory=" + folder}},
        {"kitty", {"--directory", folder}},
        {"alacritty", {"--working-directory", folder}},
        {"xterm", {}},
    };
    for (const auto& k : known) {
        if (auto path = on_path(k.name)) return TerminalChoice{*path, k.args};
    }
    return std::nullopt;
}

std::expected<void, std::string> open_terminal(const config::AppEntry& entry) {
    auto folder = entry.cursor_path();
    std::error_code ec;
    // With the error code this overload does not throw; a folder that cannot be examined counts as
    // not found.
    if (!std::filesystem::is_directory(folder, ec))
        return std::unexpected(fmt::format("Directory not found: {}", folder));
    auto canonical = std::filesystem::canonical(folder, ec);
    if (ec) return std::unexpected(fmt::format("Invalid path: {}", util::os_error_text(ec)));
    auto terminal = find_terminal(canonical.string());
    if (!terminal) return std::unexpected("Failed to open Terminal: no terminal program found");
    util::SpawnOptions options;
    options.program = terminal->program;
    options.args = terminal->args;
    options.cwd = canonical;
    options.out = util::Stdio::Null;
    options.err = util::Stdio::Null;
    auto child = util::spawn(options);
    if (!child) return std::unexpected(fmt::format("Failed to open Terminal: {}", child.error()));
    // The terminal lives on its own; it is reaped whenever it ends.
    util::reap_in_background(std::move(*child));
    return {};
}

}  // namespace process
