/*
 * Both sides of the question are compared as realpath results, so a link and its target count as
 * one file. remember_served_image puts resolved paths into a set shared under one mutex, and
 * may_serve_image looks there before it tries the configured icons. Entries stay for the life of
 * the process.
 */
#include "project/served_images.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>

#include "project/icons.h"

namespace project {
namespace {

std::mutex g_mutex;
std::set<std::string> g_remembered;  // canonical paths

std::optional<std::string> canonical(std::string_view path) {
    // realpath would resolve a relative path against the working directory, so only absolute ones
    // pass.
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string text(path);
    char* resolved = ::realpath(text.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

std::string_view icon_path(std::string_view icon) {
    if (icon.starts_with("file:")) icon.remove_prefix(5);
    return icon;
}

}  // namespace

void remember_served_image(const std::filesystem::path& path) {
    auto resolved = canonical(path.native());
    if (!resolved) return;
    std::lock_guard lock(g_mutex);
    g_remembered.insert(std::move(*resolved));
}

bool may_serve_image(std::string_view path, const std::vector<std::string>& config_icons) {
    auto resolved = canonical(path);
    if (!resolved || !is_image_file(*resolved)) return false;
    {
        // Released before the loop, whose realpath calls may touch a slow disk.
        std::lock_guard lock(g_mutex);
        if (g_remembered.contains(*resolved)) return true;
    }
    for (const auto& icon : config_icons) {
        if (canonical(icon_path(icon)) == resolved) return true;
    }
    return false;
}

}  // namespace project
