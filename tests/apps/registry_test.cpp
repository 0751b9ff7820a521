/*
 * Runs the app list operations against a configuration file on disk, from reordering and creating
 * apps to editing, removing and saving them. A typical test creates a TempHome, seeds the file
 * through store(), calls one operation, then checks both the configuration it returns and what
 * load_config() or the raw file text shows afterwards. The TempHome has to exist before the first
 * save or load, because the tests read the file back under its storage folder. Where project files
 * matter, a Tree supplies a package.json or an icon, and the removal tests also seed the persisted
 * cache sizes, which have to stay in step with the app list.
 */
#include "apps/registry.h"

#include <variant>

#include <gtest/gtest.h>

#include "apps/tree.h"
#include "caches/cache_sizes.h"
#include "config/store.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {

using config::AppEntry;
using config::LauncherConfig;
using registry_test::Tree;
using testing_support::TempHome;

// Derives each field from the two arguments, so two calls with the same arguments give equal
// entries. The update test relies on this when it compares a stored entry with a fresh app("b").
// The default folder is only a placeholder for tests that need no project files.
AppEntry app(std::string id, std::string folder = "/nowhere") {
    AppEntry a;
    a.id = std::move(id);
    a.name = "App " + a.id;
    a.subfolder = std::move(folder);
    a.dev_command = "npm run dev";
    a.build_command = "npm run build";
    a.start_command = "npm run start";
    a.cursor_project_path = a.subfolder;
    return a;
}

// Replaces the whole configuration: whatever is not passed in goes back to its default. The ASSERT
// returns from this helper only, so after a failed save the calling test is marked as failed but
// still runs on.
void store(std::vector<AppEntry> apps, config::PortRegistry registry = {}) {
    LauncherConfig config;
    config.apps = std::move(apps);
    config.port_registry = registry;
    ASSERT_TRUE(config::save_config(config).has_value());
}

// Keeps order and repeats, so comparing the result checks the sequence and any duplicate ids, not
// just which apps are present.
std::vector<std::string> ids(const std::vector<AppEntry>& apps) {
    std::vector<std::string> out;
    for (const auto& a : apps) out.push_back(a.id);
    return out;
}

// An order is accepted only if it uses up the apps one for one. With apps a, b, c the order a, a,
// b has the right length of 3, but the first a takes the only entry with that id, so the second is
// reported as unknown.
TEST(RegistryReorder, CaseTable) {
    struct Case {
        std::vector<std::string> apps;
        std::vector<std::string> order;
        // The alternative held here decides the expectation: a list means success with that order,
        // a string means failure with exactly that message.
        std::variant<std::vector<std::string>, std::string> result;
    };
    using Ids = std::vector<std::string>;
    const Case cases[] = {
        {{"a", "b", "c"}, {"b", "a", "c"}, Ids{"b", "a", "c"}},
        {{"a", "b", "c"}, {"a", "b"}, std::string("App list length mismatch")},
        {{"a", "b", "c"}, {"a", "a", "b"}, std::string("Unknown app id: a")},
        {{"a", "b", "c"}, {"a", "x", "c"}, std::string("Unknown app id: x")},
        {{}, {}, Ids{}},
        // Of two apps with one id only the later is indexed, so the id can be placed once.
        {{"a", "a"}, {"a", "a"}, std::string("Unknown app id: a")},
    };
    for (const auto& c : cases) {
        std::vector<AppEntry> apps;
        for (const auto& id : c.apps) apps.push_back(app(id));
        auto got = apps::reorder_app_list(apps, c.order);
        // get_if gives null when the row holds the error text, which sends the row to the failure
        // branch.
        if (auto* expected = std::get_if<Ids>(&c.result)) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(ids(*got), *expected);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), std::get<std::string>(c.result));
        }
    }
    std::vector<AppEntry> twins = {app("a"), app("a")};
    twins[1].name = "later";
    // Three ids for three apps pass the length check. Then b is placed, a takes the single indexed
    // twin, and c is the first id with no entry, so the message names c.
    auto kept = apps::reorder_app_list({twins[0], twins[1], app("b")}, {"b", "a", "c"});
    EXPECT_EQ(kept.error(), "Unknown app id: c");
    auto later = apps::reorder_app_list({twins[0], twins[1]}, {"a", "b"});
    EXPECT_EQ(later.error(), "Unknown app id: b");
}

// A rejected order must leave the file as it was, and an accepted one must reach the disk.
TEST(RegistryReorder, SavesOnlyWhenTheOrderIsComplete) {
    TempHome home;
    store({app("a"), app("b"), app("c")});
    // Raw text is compared instead of the parsed list, so a change anywhere in the file would
    // show, not only a change of order.
    auto before = testing_support::read_text(config::config_path());
    EXPECT_EQ(apps::reorder_apps({"a", "a", "b"}).error(), "Unknown app id: a");
    EXPECT_EQ(testing_support::read_text(config::config_path()), before);
    auto saved = apps::reorder_apps({"c", "a", "b"});
    ASSERT_TRUE(saved.has_value());
    // Read back from disk, since the returned value alone would not prove that the new order was
    // written.
    EXPECT_EQ(ids(config::load_config().apps), (std::vector<std::string>{"c", "a", "b"}));
}

TEST(RegistryCreate, AddAppFillsTheNpmDefaults) {
    TempHome home;
    Tree shop;
    auto saved = apps::add_app("Shop", shop.root().string());
    ASSERT_TRUE(saved.has_value()) << saved.error();
    ASSERT_EQ(saved->apps.size(), 1u);
    const auto& a = saved->apps[0];
    // A version 4 UUID in text form has 36 characters, grouped 8-4-4-4-12 with four hyphens. Index
    // 14 is 8+1+4+1, the first character of the third group, which holds the version digit.
    EXPECT_EQ(a.id.size(), 36u);
    EXPECT_EQ(a.id[14], '4');
    EXPECT_EQ(a.name, "Shop");
    EXPECT_EQ(a.dev_command, "npm run dev");
    EXPECT_EQ(a.build_command, "npm run build");
    EXPECT_EQ(a.start_command, "npm run start");
    EXPECT_TRUE(a.dev_enabled && a.build_enabled && a.start_enabled);
    EXPECT_FALSE(a.auto_port);
    // The folder is still empty at this point, so there is no icon to detect and the default is
    // used.
    EXPECT_EQ(a.icon, std::string(apps::kDefaultAppIcon));
    EXPECT_EQ(a.cursor_project_path, shop.root().string());
    EXPECT_EQ(a.port, std::nullopt);
    EXPECT_FALSE(a.auto_start_dev || a.auto_start_prod || a.session_running_dev ||
                 a.session_running_prod);
    EXPECT_EQ(config::load_config().apps, saved->apps);

    // The icon appears only after the first app was saved. The second add looks at the folder
    // again and finds it, and the same folder may be registered twice because each entry gets its
    // own id.
    shop.file("public/favicon.ico");
    auto second = apps::add_app("Shop 2", shop.root().string());
    EXPECT_EQ(second->apps.at(1).icon, shop.icon("public/favicon.ico"));
    EXPECT_NE(second->apps[0].id, second->apps[1].id);
}

// First runs the port rules as a table, then checks that values given explicitly win over those
// worked out from the project folder.
TEST(RegistryCreate, IconEditorFolderAndPortRules) {
    // The vite script gives this project a native port, 5173. The other project runs plain node,
    // which has no known port, so the two separate the native rule from the managed range rule.
    Tree vite;
    vite.file("package.json", R"({"scripts": {"dev": "vite", "start": "vite preview"}})");
    vite.file("public/favicon.ico");
    Tree generic;
    generic.file("package.json",
                 R"({"scripts": {"dev": "node server.js", "start": "node server.js"}})");
    struct Case {
        const char* label;
        // A reference because Tree cannot be copied; the trees are declared before the table and
        // so outlive it.
        const Tree& project;
        std::optional<std::uint16_t> port;
        bool auto_port;
        bool registry_enabled;
        std::optional<std::uint16_t> stored;
    };
    // 30050 lies inside the managed range and 8080 outside it. With auto_port off, a managed port
    // is not kept: the vite project gets 5173 and the generic one gets none, while 8080 stays.
    // With auto_port on, a given port is kept, and a missing one is filled with 30000 only if the
    // registry is enabled.
    const Case cases[] = {
        {"auto, enabled", vite, std::nullopt, true, true, 30000},
        {"auto, disabled", vite, std::nullopt, true, false, std::nullopt},
        {"native wins", vite, 30050, false, true, 5173},
        {"managed port dropped", generic, 30050, false, true, std::nullopt},
        {"outside the range kept", generic, 8080, false, true, 8080},
        {"auto keeps a given port", generic, 30050, true, true, 30050},
    };
    for (const auto& c : cases) {
        // A new home for each row: an app left over from an earlier row would move the new one
        // away from index 0 and could already hold port 30000.
        TempHome home;
        config::PortRegistry registry;
        registry.enabled = c.registry_enabled;
        store({}, registry);
        apps::CreateAppParams params;
        params.name = "x";
        params.subfolder = c.project.root().string();
        params.dev_command = "npm run dev";
        params.build_command = "npm run build";
        params.start_command = "npm run start";
        params.port = c.port;
        params.auto_port = c.auto_port;
        auto saved = apps::create_app(params);
        ASSERT_TRUE(saved.has_value()) << c.label;
        EXPECT_EQ(saved->apps.at(0).port, c.stored) << c.label;
    }

    TempHome home;
    apps::CreateAppParams params;
    params.name = "given";
    params.subfolder = vite.root().string();
    // The vite folder does contain public/favicon.ico, so detection would have found something. An
    // empty stored icon therefore shows that a given value switches detection off.
    params.icon = "";
    params.cursor_project_path = "/editor/folder";
    params.group_id = "g";
    params.package_path = "pkg";
    auto saved = apps::create_app(params);
    ASSERT_TRUE(saved.has_value());
    const auto& a = saved->apps.at(0);
    EXPECT_EQ(a.icon, "");  // given, even empty: no detection
    EXPECT_EQ(a.cursor_project_path, "/editor/folder");
    EXPECT_EQ(a.group_id, "g");
    EXPECT_EQ(a.package_path, "pkg");
    EXPECT_TRUE(a.custom_commands.empty());
}

// Pins the exact error texts as well as which inputs decode. An object may leave out the optional
// fields, and an array gives the fields by position.
TEST(RegistryCreate, ParamsDecodeStrictly) {
    struct Case {
        const char* json;
        const char* error;  // "" when it decodes
    };
    // When several fields are missing, the first is named: the row holding only subfolder reports
    // name, not the commands. 70000 is above 65535, the largest value of a 16-bit port. The number
    // in the length message is not the count of elements given: five elements are reported as
    // length 8.
    const Case cases[] = {
        {R"({"name":"n","subfolder":"s","devCommand":"d","buildCommand":"b","startCommand":"s"})",
         ""},
        {R"({"name":"n","subfolder":"s","devCommand":"d","buildCommand":"b"})",
         "missing field `startCommand`"},
        {R"({"subfolder":"s"})", "missing field `name`"},
        {R"({"name":"n","subfolder":"s","devCommand":"d","buildCommand":"b","startCommand":"s","port":70000})",
         "invalid value: integer `70000`, expected u16"},
        {R"({"name":1})", "invalid type: integer `1`, expected a string"},
        {R"(["n","s","d","b","s",true,true,true,null,false,null,null,null,null,null])", ""},
        {R"(["n","s","d","b","s"])",
         "invalid length 8, expected struct CreateAppParams with 15 elements"},
        {R"("text")", "invalid type: string \"text\", expected struct CreateAppParams"},
    };
    for (const auto& c : cases) {
        auto parsed = util::parse_json_strict(c.json);
        ASSERT_TRUE(parsed.has_value()) << c.json;
        auto decoded = util::decode_json<apps::CreateAppParams>(*parsed);
        if (!*c.error) {
            ASSERT_TRUE(decoded.has_value()) << c.json << ": " << decoded.error();
            // The first row leaves both flags out, so these are their defaults; the array row
            // passes the same values explicitly.
            EXPECT_FALSE(decoded->auto_port);
            EXPECT_TRUE(decoded->dev_enabled);
        } else {
            ASSERT_FALSE(decoded.has_value()) << c.json;
            EXPECT_EQ(decoded.error(), c.error) << c.json;
        }
    }
}

// An update takes the name and port from the caller but keeps the run flags already stored. Stored
// auto_start_prod is true and given false, so it stays true; stored session_running_dev is false
// and given true, so it stays false. A caller holding an old copy of an entry therefore cannot
// flip these flags.
TEST(RegistryEdit, UpdateKeepsStoredRunFlags) {
    TempHome home;
    auto stored = app("a");
    stored.auto_start_prod = true;
    store({stored, app("b")});
    auto given = app("a");
    given.name = "Renamed";
    given.session_running_dev = true;
    given.auto_start_prod = false;
    given.port = 4000;
    auto saved = apps::update_app(given);
    ASSERT_TRUE(saved.has_value());
    const auto& a = saved->apps.at(0);
    EXPECT_EQ(a.name, "Renamed");
    EXPECT_EQ(a.port, 4000);
    EXPECT_FALSE(a.session_running_dev);
    EXPECT_TRUE(a.auto_start_prod);
    EXPECT_EQ(saved->apps.at(1), app("b"));

    // An id that matches nothing is not an error and adds no entry: the call succeeds with the
    // list unchanged.
    auto unknown = apps::update_app(app("zzz"));
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(ids(unknown->apps), (std::vector<std::string>{"a", "b"}));
}

TEST(RegistryEdit, UpdateRefusesPortZeroAndKeepsTheFile) {
    TempHome home;
    auto stored = app("a");
    stored.port = 4000;
    store({stored});
    auto before = testing_support::read_text(config::config_path());
    auto given = stored;
    // The new name is acceptable by itself, so the unchanged file shows that a bad port rejects
    // the whole update and not just the port.
    given.name = "Renamed";
    given.port = 0;
    auto refused = apps::update_app(given);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "port 0 is not a valid port: use 1-65535");
    EXPECT_EQ(testing_support::read_text(config::config_path()), before);
}

// The autostart rows share one stored configuration, so their order matters: flags set by one row
// are still there in the next.
TEST(RegistryEdit, AutostartModesAndPanelSizes) {
    TempHome home;
    store({app("a"), app("a")});
    struct Case {
        const char* mode;
        bool dev, prod;
    };
    // Modes are matched exactly. "Prod" and "build" succeed but set nothing, "prod" then sets its
    // flag, and the last row shows both flags because the one from "prod" remains.
    const Case cases[] = {{"Prod", false, false},
                          {"build", false, false},
                          {"prod", false, true},
                          {"dev", true, true}};
    for (const auto& c : cases) {
        auto saved = apps::set_app_autostart("a", c.mode, true);
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->apps[0].auto_start_dev, c.dev) << c.mode;
        EXPECT_EQ(saved->apps[0].auto_start_prod, c.prod) << c.mode;
        // Both entries have the id a, and only the first is changed. Removal differs: it takes out
        // every match.
        EXPECT_FALSE(saved->apps[1].auto_start_dev || saved->apps[1].auto_start_prod);
    }

    ASSERT_TRUE(apps::save_popover_panel_sizes(420, 480, 600, true, "a1", "build").has_value());
    EXPECT_EQ(config::load_config().ui.log_panel_tab, "build");
    // Same app id and tab as the call before, but with the panel closed. Both must then be stored
    // as absent, and having saved "build" first makes that clearing visible.
    ASSERT_TRUE(apps::save_popover_panel_sizes(420, 480, 600, false, "a1", "build").has_value());
    auto ui = config::load_config().ui;
    EXPECT_EQ(ui.main_panel_width, 420u);
    EXPECT_EQ(ui.log_panel_width, 480u);
    EXPECT_EQ(ui.window_height, 600u);
    EXPECT_EQ(ui.log_panel_open, false);
    EXPECT_EQ(ui.log_panel_app_id, std::nullopt);
    EXPECT_EQ(ui.log_panel_tab, std::nullopt);

    auto order = apps::save_section_order({"b", "a"});
    EXPECT_EQ(order->ui.section_order, (std::vector<std::string>{"b", "a"}));
    auto groups = apps::save_group_ui_state({"g1"}, {"g2", "g3"});
    EXPECT_EQ(groups->ui.collapsed_group_ids, (std::vector<std::string>{"g1"}));
    EXPECT_EQ(groups->ui.expanded_subs_group_ids, (std::vector<std::string>{"g2", "g3"}));
    // The view mode is stored as free text, with no check against a list of known modes.
    EXPECT_EQ(apps::save_view_mode("anything at all")->ui.view_mode, "anything at all");
    EXPECT_FALSE(apps::save_show_group(false)->ui.show_group);
    EXPECT_FALSE(config::load_config().ui.show_group);
}

TEST(RegistryEdit, AutoPortSwitch) {
    TempHome home;
    Tree vite;
    vite.file("package.json", R"({"scripts": {"dev": "vite"}})");
    auto a = app("a", vite.root().string());
    a.auto_port = false;
    a.port = 5173;
    // This entry already holds 30000, so switching a to automatic has to move on to 30001.
    auto other = app("b", vite.root().string());
    other.auto_port = true;
    other.port = 30000;
    store({a, other});
    auto on = apps::set_app_auto_port("a", true);
    ASSERT_TRUE(on.has_value());
    EXPECT_TRUE(on->apps[0].auto_port);
    EXPECT_EQ(on->apps[0].port, 30001);  // the hand-set port is dropped, the lowest free taken
    auto off = apps::set_app_auto_port("a", false);
    EXPECT_FALSE(off->apps[0].auto_port);
    EXPECT_EQ(off->apps[0].port, 5173);  // back to the port the project uses natively
}

// Removing an app also drops its id from the persisted cache sizes, so the two files agree on
// which apps exist.
TEST(RegistryRemove, RemovesEveryMatchAndTheCacheSizeEntries) {
    TempHome home;
    store({app("a"), app("b"), app("a"), app("c")});
    caches::PersistedCacheSizes sizes;
    sizes.version = 3;
    sizes.app_ids = {"a", "b", "c"};
    sizes.per_app = {{"a:total", 1}, {"b:total", 2}, {"c:total", 3}};
    ASSERT_TRUE(caches::save_persisted_cache_sizes(sizes).has_value());

    auto saved = apps::remove_app("a");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(ids(saved->apps), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(caches::load_persisted_cache_sizes()->app_ids, (std::vector<std::string>{"b", "c"}));

    // The unknown id x is ignored while c is still removed. The empty list further down removes
    // nothing rather than everything.
    auto many = apps::remove_apps({"c", "x"});
    EXPECT_EQ(ids(many->apps), (std::vector<std::string>{"b"}));
    EXPECT_EQ(caches::load_persisted_cache_sizes()->app_ids, (std::vector<std::string>{"b"}));
    EXPECT_EQ(ids(apps::remove_apps({})->apps), (std::vector<std::string>{"b"}));
}

// Fixes the order of the two writes: the configuration is saved first, and the cache sizes are
// touched only once that has succeeded. Otherwise a failed removal would leave an app without its
// sizes.
TEST(RegistryRemove, FailedSaveKeepsTheCacheSizeEntries) {
    TempHome home;
    store({app("a")});
    caches::PersistedCacheSizes sizes;
    sizes.version = 3;
    sizes.app_ids = {"a"};
    sizes.per_app = {{"a:total", 1}};
    ASSERT_TRUE(caches::save_persisted_cache_sizes(sizes).has_value());
    // A link into a folder that does not exist: the file it names cannot be written.
    std::filesystem::remove(config::config_path());
    // The real file had to be removed first, because creating a link fails when the name is
    // already taken.
    std::filesystem::create_symlink(home.path() / "missing-folder" / "config.json",
                                    config::config_path());

    auto saved = apps::remove_app("a");
    ASSERT_FALSE(saved.has_value());
    // Looks only for the part that introduces the system error number, leaving the number and its
    // wording open.
    EXPECT_NE(saved.error().find("(os error "), std::string::npos) << saved.error();
    EXPECT_EQ(caches::load_persisted_cache_sizes()->app_ids, (std::vector<std::string>{"a"}));
}

TEST(RegistrySave, LauncherConfigIsSavedUnchanged) {
    TempHome home;
    store({app("a"), app("b")});
    // Holds no apps although two are stored, so the empty list after the reload shows that saving
    // replaces the file instead of merging into it.
    LauncherConfig empty;
    empty.ui.view_mode = "grid";
    ASSERT_TRUE(apps::save_launcher_config(empty).has_value());
    auto loaded = config::load_config();
    EXPECT_TRUE(loaded.apps.empty());
    EXPECT_EQ(loaded.ui.view_mode, "grid");
    EXPECT_TRUE(std::filesystem::exists(home.storage() / "config.json.bak"));
}

}  // namespace
