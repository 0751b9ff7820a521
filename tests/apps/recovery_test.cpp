/*
 * Checks how apps that the cache-size file still names, but the configuration no longer holds, are
 * rebuilt from project folders on disk. The first test gives the matcher plain sizes. The fixture
 * tests write projects, a cache-sizes.json and sometimes a configuration into a TempHome and then
 * call load_config, because the recovery runs as a hook inside that load; whatever a load should
 * see must be written before it. The hook and the memo of earlier runs outlive a single test, so
 * set-up and tear-down handle both.
 */
#include "apps/recovery.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/registry.h"
#include "caches/cache_dirs.h"
#include "config/store.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {

using apps::LostEntry;
using apps::ScoredProject;
using testing_support::TempHome;
namespace fs = std::filesystem;

// The matcher cases differ only in folder and size; the other fields are filler.
ScoredProject project_of(std::string folder, std::uint64_t size) {
    return {std::move(folder), "name", "d", "b", "s", std::nullopt, size};
}

// The largest record goes first and takes the project nearest in size, if the gap is at most a
// third of the record: 300 accepts 200 (gap 100) but not 199. With 900 and 1000 against 100 and
// 950, 1000 claims 950, and 900 is dropped because 100 is 800 away. A size of 0 means no record. A
// record that faces only empty projects is accepted without the size test.
TEST(RegistryRecoveryMatch, CaseTable) {
    using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;
    struct Case {
        const char* label;
        std::vector<std::uint64_t> lost;
        std::vector<std::uint64_t> projects;
        Pairs accepted;  // (lost position, project position)
    };
    const Case cases[] = {
        {"difference equal to a third", {300}, {200}, {{0, 0}}},
        {"one byte more", {300}, {199}, {}},
        {"5 against 3", {5}, {3}, {}},
        {"4 against 3", {4}, {3}, {{0, 0}}},
        {"no record takes the first empty project", {0}, {50, 0, 0}, {{0, 1}}},
        {"no record and only caches: the largest", {0}, {50, 70}, {{0, 1}}},
        {"a record facing only empty projects", {80}, {0, 0}, {{0, 0}}},
        {"larger entry first, the second dropped", {900, 1000}, {100, 950}, {{1, 1}}},
        {"every project claimed", {10, 10}, {10}, {{0, 0}}},
        {"ties go to the larger project, first in size order", {100}, {90, 110}, {{0, 1}}},
        {"a dropped entry leaves its project free", {1000, 10}, {9}, {{1, 0}}},
    };
    for (const auto& c : cases) {
        std::vector<LostEntry> lost;
        for (std::size_t i = 0; i < c.lost.size(); ++i)
            lost.push_back({"id" + std::to_string(i), c.lost[i]});
        std::vector<ScoredProject> projects;
        // Every project gets a folder of its own, since a claim takes all candidates of its
        // folder.
        for (std::size_t i = 0; i < c.projects.size(); ++i)
            projects.push_back(project_of("/p" + std::to_string(i), c.projects[i]));
        EXPECT_EQ(apps::match_lost_apps(lost, projects), c.accepted) << c.label;
    }
    // Two candidates of one folder (a package.json and a pyproject.toml): one claim takes both.
    std::vector<LostEntry> lost = {{"a", 10}, {"b", 10}};
    std::vector<ScoredProject> twins = {project_of("/same", 10), project_of("/same", 10)};
    // Both entries fit by size, but the first claim uses up the folder and the second entry is
    // left without a project.
    EXPECT_EQ(apps::match_lost_apps(lost, twins), (Pairs{{0, 0}}));
}

// A home with the two project roots and the recovery installed for the test's loads.
class RegistryRecovery : public ::testing::Test {
  protected:
    // The hook must be in place before the first load_config. The memo is cleared as well, since a
    // run remembered from an earlier test could suppress this one.
    void SetUp() override {
        apps::install_lost_app_recovery();
        apps::reset_lost_app_recovery_memo_for_tests();
    }
    // Without this, later tests in the same process would have apps rebuilt during their own
    // loads.
    void TearDown() override {
        config::set_lost_app_recovery(nullptr);
        apps::reset_lost_app_recovery_memo_for_tests();
    }

    // A Node project with all three scripts and `cache_bytes` inside node_modules.
    fs::path project(const std::string& rel, std::size_t cache_bytes, std::string_view name = "") {
        // An empty name leaves the field out of the manifest, so a rebuilt app falls back to the
        // folder's name. With 0 cache bytes no node_modules is created and the project counts as
        // empty.
        auto folder = home_.path() / rel;
        std::string manifest =
            R"({"scripts": {"dev": "vite", "build": "vite build", "start": "vite preview"}})";
        if (!name.empty())
            manifest = fmt::format(
                R"({{"name": "{}", "scripts": {{"dev": "vite", "build": "vite build", "start": "vite preview"}}}})",
                name);
        testing_support::write_text(folder / "package.json", manifest);
        if (cache_bytes)
            testing_support::write_text(folder / "node_modules/blob",
                                        std::string(cache_bytes, 'x'));
        return folder;
    }

    // Measures with the same three commands that a rebuilt app gets, so a hint holding this value
    // matches its project with no gap at all.
    static std::uint64_t measured(const fs::path& folder) {
        return caches::project_total_cache_size(folder.string(), "npm run dev", "npm run build",
                                                "npm run start");
    }

    // Writes the cache-size file. An id without a size is still listed in appIds but gets no
    // perApp entry, which makes it a lost app with no record. The ids are a list, not a map, so a
    // test can name one twice. Version 3 is the one that recovery acts on.
    void hint(std::vector<std::pair<std::string, std::optional<std::uint64_t>>> ids,
              int version = 3, std::uint64_t updated = 1) {
        util::Json ids_json = util::Json::array();
        util::Json per_app = util::Json::object();
        for (const auto& [id, size] : ids) {
            ids_json.push_back(id);
            if (size) per_app[id + ":total"] = *size;
        }
        util::Json file = {{"version", version},
                           {"updatedAtMs", updated},
                           {"appIds", ids_json},
                           {"totalBytes", 0},
                           {"perApp", per_app}};
        testing_support::write_text(home_.storage() / "cache-sizes.json",
                                    util::to_pretty_json(file));
    }

    // Replaces the whole stored configuration. A failed ASSERT leaves only this helper, so the
    // calling test would carry on.
    void configured(std::vector<config::AppEntry> apps) {
        config::LauncherConfig config;
        config.apps = std::move(apps);
        ASSERT_TRUE(config::save_config(config).has_value());
    }

    static std::vector<std::string> ids(const config::LauncherConfig& config) {
        std::vector<std::string> out;
        for (const auto& a : config.apps) out.push_back(a.id);
        return out;
    }

    TempHome home_;
};

TEST_F(RegistryRecovery, RebuildsLostAppsIntoABrandNewConfiguration) {
    auto shop = project("Projects/productions/shop", 3000, "Shop");
    auto blog = project("Projects/pilots/blog", 0);
    // A project that should stay unclaimed: it has some cache, so lost-blog, which has no record,
    // must prefer the empty blog folder.
    project("Projects/pilots/tiny", 10);
    testing_support::write_text(blog / "public/favicon.ico", "ico");
    hint({{"lost-shop", measured(shop)}, {"lost-blog", std::nullopt}, {"lost-none", 999999}});
    ASSERT_FALSE(fs::exists(config::config_path()));

    // lost-none is matched first (largest record) but nothing is close enough; lost-shop takes
    // its project exactly and lost-blog, with no record, the project without caches.
    auto loaded = config::load_config();
    ASSERT_EQ(ids(loaded), (std::vector<std::string>{"lost-shop", "lost-blog"}));
    const auto& rebuilt = loaded.apps[0];
    EXPECT_EQ(rebuilt.name, "Shop");
    EXPECT_EQ(rebuilt.subfolder, shop.string());
    EXPECT_EQ(rebuilt.cursor_project_path, shop.string());
    EXPECT_EQ(rebuilt.dev_command, "npm run dev");
    EXPECT_EQ(rebuilt.build_command, "npm run build");
    EXPECT_EQ(rebuilt.start_command, "npm run start");
    // The cache-size file holds no ports, so the app comes back with Auto on and none assigned.
    EXPECT_TRUE(rebuilt.auto_port);
    EXPECT_EQ(rebuilt.port, std::nullopt);
    // shop has no icon file and gets the default, while blog's favicon is found and stored with a
    // "file:" prefix.
    EXPECT_EQ(rebuilt.icon, std::string(apps::kDefaultAppIcon));
    EXPECT_EQ(loaded.apps[1].icon, "file:" + (blog / "public/favicon.ico").string());
    EXPECT_EQ(loaded.apps[1].name, "blog");
    // The load itself saved the rebuilt apps; no test code wrote this file.
    ASSERT_TRUE(fs::exists(config::config_path()));
    EXPECT_EQ(ids(config::load_config()), ids(loaded));  // once known, left alone
}

// A matching project is on disk for both table cases, so only the file version or the already
// known ids can stop the rebuild.
TEST_F(RegistryRecovery, NothingHappensWithoutLostIdsOrRoots) {
    auto shop = project("Projects/productions/shop", 100);
    struct Case {
        const char* label;
        int version;
        std::vector<std::string> configured_ids;
    };
    const Case cases[] = {
        {"version 2", 2, {}},
        {"every id configured", 3, {"a", "b"}},
    };
    for (const auto& c : cases) {
        std::vector<config::AppEntry> apps;
        for (const auto& id : c.configured_ids) {
            config::AppEntry a;
            a.id = id;
            // The configured folders lie elsewhere, so shop stays unregistered and would be
            // offered if an id were wrongly taken as lost.
            a.subfolder = "/elsewhere/" + id;
            apps.push_back(a);
        }
        configured(apps);
        hint({{"a", 100}, {"b", 100}}, c.version);
        EXPECT_EQ(ids(config::load_config()), c.configured_ids) << c.label;
    }
    // Comes last because the cases above need the project. The empty configuration then makes "a"
    // a lost id again, so the only thing lacking is a place to search.
    fs::remove_all(home_.path() / "Projects");
    configured({});
    hint({{"a", 100}});
    EXPECT_TRUE(config::load_config().apps.empty());
}

TEST_F(RegistryRecovery, RegisteredFoldersAndIncompleteProjectsAreNotOffered) {
    auto shop = project("Projects/productions/shop", 100);
    testing_support::write_text(home_.path() / "Projects/productions/lib/pyproject.toml",
                                "[project]\nname = \"lib\"\n");
    config::AppEntry existing;
    existing.id = "known";
    // The same folder as shop, spelled with "./" and a trailing slash. Comparing the raw text
    // would miss it and offer shop a second time.
    existing.subfolder = (home_.path() / "Projects/productions/./shop/").string();
    configured({existing});
    // shop would be the nearest match for 100. As it is already registered, the lost id gets lib,
    // which has no cache at all, through the rule for records facing only empty projects.
    hint({{"known", 100}, {"lost", 100}});
    auto loaded = config::load_config();
    // The Python project proposes all three commands, so it is the only one left to offer.
    ASSERT_EQ(ids(loaded), (std::vector<std::string>{"known", "lost"}));
    EXPECT_EQ(loaded.apps[1].subfolder, (home_.path() / "Projects/productions/lib").string());
}

// There are two equal projects, so the second listing would find one of its own; a single app
// shows that the id itself counts once.
TEST_F(RegistryRecovery, AnIdListedTwiceBecomesOneApp) {
    project("Projects/productions/a", 100);
    project("Projects/productions/b", 100);
    hint({{"x", 100}, {"x", 100}});
    EXPECT_EQ(ids(config::load_config()), (std::vector<std::string>{"x"}));
}

TEST_F(RegistryRecovery, AFailedRunIsNotRepeatedUntilItsInputsChange) {
    auto shop = project("Projects/productions/shop", 10);
    // The project falls short of the record by far more than a third, so the first load finds no
    // match and that outcome is remembered.
    hint({{"lost", 100000}});
    EXPECT_TRUE(config::load_config().apps.empty());

    // The project now matches, but nothing the run looked at has changed: no rescan.
    testing_support::write_text(shop / "node_modules/blob", std::string(100000, 'x'));
    EXPECT_TRUE(config::load_config().apps.empty());

    // A rewritten cache-size file is a new input: the next load tries again and succeeds.
    hint({{"lost", 100000}}, 3, 2);
    // The ids and sizes are the same as before; only the update time in the file differs, and that
    // is enough for a new run.
    EXPECT_EQ(ids(config::load_config()), (std::vector<std::string>{"lost"}));
}

TEST_F(RegistryRecovery, EachLoadReadsTheCacheSizeFileAsItStandsNow) {
    // Decoded once and kept while its text stays the same: a rewritten file must count at the
    // next load, whatever of it changed.
    auto shop = project("Projects/productions/shop", 10);
    hint({{"lost", measured(shop)}}, 2);  // an older version's hint names nothing
    EXPECT_TRUE(config::load_config().apps.empty());
    // Only the version digit differs from the first write. The update time and the length of the
    // text are the same, so neither could reveal the change.
    hint({{"lost", measured(shop)}});
    EXPECT_EQ(ids(config::load_config()), (std::vector<std::string>{"lost"}));
}

// After the removal everything a rebuild needs is there: a free folder whose size equals the
// record. The app must stay gone all the same, or users could not remove one for good.
TEST_F(RegistryRecovery, RemovedAppIsNotRebuilt) {
    auto shop = project("Projects/productions/shop", 100);
    config::AppEntry a;
    a.id = "gone";
    a.subfolder = shop.string();
    configured({a});
    // Written before the removal, so that the file names the app at the moment remove_app runs.
    hint({{"gone", measured(shop)}});
    auto removed = apps::remove_app("gone");
    ASSERT_TRUE(removed.has_value());
    EXPECT_TRUE(removed->apps.empty());
    // This load runs with the hook installed, so an empty list means that the recovery did not
    // bring the app back.
    EXPECT_TRUE(config::load_config().apps.empty());
}

}  // namespace
