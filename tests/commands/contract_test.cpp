// The page and the backend agree on the commands and on the records: the page's bridge table names
// only commands the backend has, and every record the page types by hand has exactly the keys the
// backend writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "apps/ports.h"
#include "caches/cache_dirs.h"
#include "commands/table.h"
#include "config/records.h"
#include "logs/log_store.h"
#include "monitor/snapshots.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

// Rows the page does not call today (kept for callers outside the page).
const std::set<std::string> kRowsForTheDesktop = {"show_popover"};

// Looks in the two folders in order and takes the first match. An empty path means not found, and
// callers have to check for it.
fs::path page_file(const std::string& name) {
    fs::path root(ORVEL_SOURCE_DIR);
    for (const char* dir : {"ui/src/api", "ui/src/lib"})
        if (fs::exists(root / dir / name)) return root / dir / name;
    return {};
}

std::set<std::string> page_commands() {
    auto path = page_file("backendBridge.ts");
    // Non-fatal on purpose of the language: gtest's ASSERT macros return without a value, so they
    // cannot be used in a function that returns a set.
    EXPECT_FALSE(path.empty()) << "the page's bridge table was not found";
    auto text = testing_support::read_text(path);
    // Rows of the table: `operation: ["command_name", "argKey", ...]`.
    static const std::regex row(R"re(\b[a-z][A-Za-z]*:\s*\[\s*"([a-z_]+)")re");
    std::set<std::string> out;
    // A row such as `openLog: ["open_log", "appId"]` adds `open_log`; the argument keys are
    // skipped because only the first string after the bracket is captured. Names may hold
    // lowercase letters and underscores only, so one with a digit would not be seen.
    for (std::sregex_iterator it(text.begin(), text.end(), row), end; it != end; ++it)
        out.insert((*it)[1]);
    return out;
}

// The field names of `interface {name} { ... }` in the page's record types.
std::set<std::string> page_fields(const std::string& text, const std::string& name) {
    // The body runs to the first closing brace, so an interface with a nested object type would be
    // cut short there. One that has an `extends` clause is not matched at all and yields an empty
    // set.
    std::regex head("export interface " + name + R"re(\s*\{([^}]*)\})re");
    std::smatch m;
    if (!std::regex_search(text, m, head)) return {};
    std::string body = m[1];
    // Takes one name at the start of each line and allows the optional mark, so `note?: string`
    // gives `note`.
    static const std::regex field(R"re(^\s*([A-Za-z_]+)\??\s*:)re", std::regex::multiline);
    std::set<std::string> out;
    for (std::sregex_iterator it(body.begin(), body.end(), field), end; it != end; ++it)
        out.insert((*it)[1]);
    return out;
}

std::set<std::string> keys_of(const util::Json& json) {
    std::set<std::string> out;
    for (auto it = json.begin(); it != json.end(); ++it) out.insert(it.key());
    return out;
}

template <class T>
std::set<std::string> backend_keys(const T& value) {
    // A default-constructed value is enough only as long as the encoder also writes unset fields;
    // a key it left out would be missing from the set.
    return keys_of(util::encode_json(value));
}

TEST(PageContract, TheBridgeTableNamesOnlyCommandsTheBackendHas) {
    auto page = page_commands();
    // Stops a broken pattern from passing unnoticed, because the loop over an empty set would
    // check nothing.
    ASSERT_GE(page.size(), 50u) << "the table's rows were not read";
    auto names = commands::command_table().names();
    std::set<std::string> backend(names.begin(), names.end());
    for (const auto& cmd : page)
        EXPECT_TRUE(backend.contains(cmd)) << "the page calls " << cmd << ", the backend lacks it";
    // An exact count, so adding or removing a command means changing this number as well.
    EXPECT_EQ(backend.size(), 61u) << "the command table has every row";
    for (const auto& cmd : backend)
        EXPECT_TRUE(page.contains(cmd) || kRowsForTheDesktop.contains(cmd))
            << "the backend has " << cmd << ", the page never calls it";
}

TEST(PageContract, TheRecordTypesHaveTheKeysTheBackendWrites) {
    auto path = page_file("types.ts");
    ASSERT_FALSE(path.empty()) << "the page's record types were not found";
    auto text = testing_support::read_text(path);
    const std::map<std::string, std::set<std::string>> records = {
        {"CustomCommand", backend_keys(config::CustomCommand{})},
        {"AppEntry", backend_keys(config::AppEntry{})},
        {"UiSettings", backend_keys(config::UiSettings{})},
        {"PortRegistry", backend_keys(config::PortRegistry{})},
        {"ProcessStats", backend_keys(monitor::ProcessStats{})},
        {"ProcessSnapshot", backend_keys(monitor::ProcessSnapshot{})},
        {"CacheDirEntry", backend_keys(caches::CacheDirEntry{})},
        {"LogLine", keys_of(logs::to_json(logs::LogLine{}))},
    };
    // Set equality works both ways: a field missing on the page fails just like one the backend no
    // longer writes.
    for (const auto& [name, keys] : records)
        EXPECT_EQ(page_fields(text, name), keys) << "interface " << name;
}

}  // namespace
