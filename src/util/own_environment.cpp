/*
 * Keeps a process-wide list of the names it set itself and leaves matching entries out of the
 * listing; a variable that was there first is not added, so it passes through.
 */
#include "util/own_environment.h"

#include <cstdlib>
#include <string>

extern char** environ;

namespace util {
namespace {

std::vector<std::string>& own_names() {
    static std::vector<std::string> names;
    return names;
}

}  // namespace

void set_own_variable(const char* name, const char* value) {
    if (std::getenv(name) != nullptr) return;
    if (::setenv(name, value, 0) == 0) own_names().emplace_back(name);
}

std::vector<std::string_view> inherited_environment() {
    const auto& own = own_names();
    std::vector<std::string_view> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto name = text.substr(0, text.find('='));
        bool ours = false;
        for (const auto& own_name : own) ours = ours || own_name == name;
        // The view points into the environment's own text, so copy it before that changes.
        if (!ours) entries.push_back(text);
    }
    return entries;
}

}  // namespace util
