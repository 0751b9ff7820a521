/*
 * Searches for an executable agent and describes the process that runs it. Both lookups build the
 * enriched PATH, try names in its folders, and turn to the fixed locations when that finds
 * nothing. One starts from no input and tries the built-in names; the other starts from a
 * configured string, which may name a command or a file. The command builder takes a path and
 * hands the child the same enriched PATH, so programs the agent starts by name are sought in those
 * folders too.
 */
#include "cursor/cli.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "util/fs.h"
#include "util/text.h"

namespace cursor {
namespace {

// Order is priority, and it outranks folder order: `agent` in the last PATH folder is chosen
// before `cursor-agent` in the first.
constexpr std::array<std::string_view, 3> kCandidates = {"agent", "cursor-agent", "cursor"};

// Empty entries are kept: "a::b" gives "a", "" and "b", and an empty value gives one empty entry.
// The views point into `value`, whose text must outlive them.
std::vector<std::string_view> split_path(std::string_view value) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto colon = value.find(':', start);
        out.push_back(value.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) return out;
        start = colon + 1;
    }
}

std::optional<std::filesystem::path> first_executable_location() {
    for (const auto& path : common_cli_locations())
        if (path_is_executable(path)) return path;
    return std::nullopt;
}

std::optional<std::filesystem::path> first_candidate_on(std::string_view path_value) {
    for (auto name : kCandidates)
        if (auto hit = which_on_path(name, path_value)) return hit;
    return std::nullopt;
}

}  // namespace

std::string enriched_path_env() {
    auto home = util::home_dir();
    std::vector<std::string> entries = {"/opt/homebrew/bin", "/usr/local/bin"};
    // Without a home directory these two entries are relative, so a search takes them from the
    // current folder.
    entries.push_back(home ? (*home / ".local/bin").string() : ".local/bin");
    entries.push_back(home ? (*home / ".cursor/bin").string() : ".cursor/bin");
    const char* inherited = std::getenv("PATH");
    // A home directory holding ":" cannot be written as one PATH entry.
    if (home && home->string().find(':') != std::string::npos) {
        // The install folders are all left out here, not only the two under home. With PATH unset
        // or not valid UTF-8 the result is an empty string, not an error.
        if (!inherited || !util::is_valid_utf8(inherited)) return {};
        return inherited;
    }
    std::string joined;
    for (const auto& entry : entries) {
        if (!joined.empty()) joined += ':';
        joined += entry;
    }
    if (inherited) {
        joined += ':';
        joined += inherited;
    }
    return util::utf8_lossy(joined);
}

std::vector<std::string> executable_names(std::string_view name) {
    return {std::string(name)};
}

bool path_is_executable(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    // Folders usually carry execute bits as well, so the regular-file test keeps a directory named
    // `cursor` from counting as a hit. A file of mode 0644 fails the second test, since 0644 &
    // 0111 is 0.
    return S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

std::optional<std::filesystem::path> which_on_path(std::string_view name,
                                                   std::string_view path_value) {
    for (auto dir : split_path(path_value)) {
        for (const auto& file : executable_names(name)) {
            // An empty entry stands for the current folder, so the hit is then the bare file name,
            // a relative path.
            std::filesystem::path candidate =
                dir.empty() ? std::filesystem::path(file) : std::filesystem::path(dir) / file;
            if (path_is_executable(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> common_cli_locations() {
    std::vector<std::filesystem::path> out;
    // Home locations for every name come before the system ones, so `~/.cursor/bin/cursor` is
    // tried before `/opt/homebrew/bin/agent`.
    if (auto home = util::home_dir()) {
        for (auto name : kCandidates) {
            out.push_back(*home / ".local/bin" / name);
            out.push_back(*home / ".cursor/bin" / name);
        }
    }
    for (auto name : kCandidates) {
        out.push_back(std::filesystem::path("/opt/homebrew/bin") / name);
        out.push_back(std::filesystem::path("/usr/local/bin") / name);
    }
    return out;
}

std::optional<std::string> detect_cursor_cli_path() {
    auto path = enriched_path_env();
    if (auto hit = first_candidate_on(path)) return util::utf8_lossy(hit->string());
    // Usually these folders were already searched as part of the enriched PATH. The pass matters
    // when a home directory with ":" kept them out of it, because here each location is a path of
    // its own and needs no separator.
    if (auto hit = first_executable_location()) return util::utf8_lossy(hit->string());
    return std::nullopt;
}

std::expected<std::filesystem::path, std::string> resolve_cursor_cli(std::string_view cli_path) {
    std::string trimmed(util::trim(cli_path));
    if (trimmed.empty())
        return std::unexpected(std::string(
            "Cursor CLI path is empty. Open Setup Cursor and set the path from `which agent`."));

    std::filesystem::path expanded(trimmed);
    // "~/bin/agent" drops its first two characters and becomes home plus "bin/agent".
    // "~name/agent" is not expanded, and without a home directory "~" stays as typed; neither
    // counts as bare, so both are checked as literal paths.
    if (auto home = util::home_dir()) {
        if (trimmed == "~")
            expanded = *home;
        else if (trimmed.starts_with("~/"))
            expanded = *home / trimmed.substr(2);
    }

    auto components = std::distance(expanded.begin(), expanded.end());
    // Only a plain name such as "agent" is searched for. "./agent" contains a slash and is checked
    // as a file.
    bool bare =
        components <= 1 && trimmed.find('/') == std::string::npos && !trimmed.starts_with('~');
    if (bare) {
        auto path = enriched_path_env();
        if (auto hit = which_on_path(trimmed, path)) return *hit;
        // A configured name that is not found gives way to the built-in ones: with "my-agent" set
        // and only `agent` installed, `agent` is returned.
        if (auto hit = first_candidate_on(path)) return *hit;
        if (auto hit = first_executable_location()) return *hit;
        return std::unexpected(fmt::format(
            "Could not find Cursor CLI `{}` (os error 2). GUI apps don\u2019t inherit Terminal "
            "PATH \u2014 open Setup Cursor, click Detect, or paste the full path from `which "
            "agent` / `which cursor-agent`.",
            trimmed));
    }
    if (path_is_executable(expanded)) return expanded;
    return std::unexpected(fmt::format(
        "Cursor CLI not found at {}. Install with `{}`, then set the path from `which agent`.",
        util::utf8_lossy(expanded.string()), kCursorInstallCommand));
}

util::SpawnOptions build_cursor_agent_command(const std::filesystem::path& cli,
                                              std::string_view prompt,
                                              const std::filesystem::path& working_dir) {
    util::SpawnOptions options;
    // Made absolute so that a name found through an empty PATH entry is never looked up again in
    // the launcher's own PATH, nor taken relative to the working folder.
    std::error_code ec;
    auto program = std::filesystem::absolute(cli, ec);
    options.program = ec ? cli.string() : program.string();
    // The name as given decides, not the target of a link. "Cursor" and "cursor.AppImage" get the
    // extra `agent` argument, while "cursor-agent" does not, because only a dot may follow
    // "cursor".
    std::string file = cli.filename().string();
    if (util::is_valid_utf8(file)) {
        std::string lower;
        for (char c : file) lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
        if (lower == "cursor" || lower.starts_with("cursor.")) options.args.emplace_back("agent");
    }
    // `agent`, when present, must already be in the list: it is a subcommand and these options
    // belong to it. The prompt follows them as the last argument.
    for (const char* arg : {"--print", "--output-format", "text"}) options.args.emplace_back(arg);
    options.args.emplace_back(prompt);
    options.cwd = working_dir;
    options.env.emplace_back("PATH", enriched_path_env());
    options.in = util::Stdio::Null;
    options.out = util::Stdio::Pipe;
    options.err = util::Stdio::Pipe;
    options.new_session = true;
    return options;
}

}  // namespace cursor
