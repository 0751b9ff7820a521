/*
 * Checks the cache-size feature from its pure rules up to a whole refresh. A size record lives
 * twice: in a JSON file under the storage folder and in a mutex-guarded in-memory state that the
 * readers answer from. The early tests cover staleness, the file's format and the seeding of the
 * state from it, with no measuring. The refresh tests build real folders in a temporary home,
 * schedule a run through a `RecordingApp` and wait for `cache-size-updated` before they look at
 * state and file. The home must exist before anything that loads or saves.
 */
#include "caches/cache_sizes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/app_state.h"
#include "backend/start.h"
#include "caches/recording_app.h"
#include "caches/refresh.h"
#include "config/store.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using caches::PersistedCacheSizes;
using testing_support::read_text;
using testing_support::TempHome;
using testing_support::write_text;

// Keeps the ids in the order given, which the staleness cases rely on, and repeats each id as the
// name. Every other field stays at its default.
config::LauncherConfig config_with(std::vector<std::string> ids) {
    config::LauncherConfig config;
    for (auto& id : ids) {
        config::AppEntry app;
        app.id = id;
        app.name = id;
        config.apps.push_back(app);
    }
    return config;
}

// Leaves the total at 0 and the per-app map empty: staleness is decided by version, time stamp and
// ids, so a record without sizes can still count as fresh.
PersistedCacheSizes stored(std::uint32_t version, std::uint64_t at, std::vector<std::string> ids) {
    return {version, at, std::move(ids), 0, {}};
}

TEST(CacheSizesStale, RulesInOrder) {
    const std::int64_t now = 10'000'000;
    // The config lists b before a, yet the fresh case stores a, b. Stored ids are therefore
    // compared with the config's ids in sorted order, and a file that holds b, a is stale even
    // though it names the same apps.
    auto config = config_with({"b", "a"});
    struct Case {
        const char* what;
        std::optional<PersistedCacheSizes> file;
        bool stale;
    } cases[] = {
        {"no file", std::nullopt, true},
        {"fresh", stored(3, now - 1000, {"a", "b"}), false},
        {"version 2", stored(2, now, {"a", "b"}), true},
        {"no version", stored(0, now, {"a", "b"}), true},
        {"app added since", stored(3, now, {"a"}), true},
        {"ids in another order", stored(3, now, {"b", "a"}), true},
        {"exactly 30 minutes", stored(3, now - 1'800'000, {"a", "b"}), false},
        {"one ms more", stored(3, now - 1'800'001, {"a", "b"}), true},
        {"stamped in the future", stored(3, now + 99'000'000, {"a", "b"}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(caches::is_stale(config, c.file, now), c.stale) << c.what;
    // The age here is -5 - 0, below zero, so the file is not stale. Subtracting in unsigned 64-bit
    // arithmetic would wrap to an enormous age and fail this check.
    EXPECT_FALSE(caches::is_stale(config, stored(3, 0, {"a", "b"}), -5)) << "clock before 1970";
}

TEST(CacheSizesFile, SavesPrettyInKeyOrderAndReadsStrictly) {
    TempHome home;
    // The total of 7 is not dev plus prod (1 + 2 = 3): the numbers are stored as given, and the
    // file code does not derive one from another.
    PersistedCacheSizes sizes{3, 1700, {"a"}, 7, {{"a:dev", 1}, {"a:prod", 2}, {"a:total", 7}}};
    ASSERT_TRUE(caches::save_persisted_cache_sizes(sizes));
    EXPECT_EQ(caches::cache_sizes_path(), home.storage() / "cache-sizes.json");
    // Compares the whole text, so a change in key order or indentation, or a newline after the
    // last brace, fails here.
    EXPECT_EQ(read_text(caches::cache_sizes_path()),
              "{\n  \"version\": 3,\n  \"updatedAtMs\": 1700,\n  \"appIds\": [\n    \"a\"\n  ],\n"
              "  \"totalBytes\": 7,\n  \"perApp\": {\n    \"a:dev\": 1,\n    \"a:prod\": 2,\n"
              "    \"a:total\": 7\n  }\n}");
    EXPECT_EQ(caches::load_persisted_cache_sizes(), sizes);

    // In turn: a repeated key, text after the closing brace, a missing time stamp, a negative time
    // stamp, and a size given as a string. Each one makes the whole file count as absent; no part
    // of it is used.
    const char* unreadable[] = {
        R"({"version":3,"updatedAtMs":1,"appIds":[],"totalBytes":0,"perApp":{},"totalBytes":1})",
        R"({"version":3,"updatedAtMs":1,"appIds":[],"totalBytes":0,"perApp":{}} x)",
        R"({"version":3,"appIds":[],"totalBytes":0,"perApp":{}})",
        R"({"version":3,"updatedAtMs":-1,"appIds":[],"totalBytes":0,"perApp":{}})",
        R"({"version":3,"updatedAtMs":1,"appIds":[],"totalBytes":0,"perApp":{"a:dev":"1"}})",
    };
    for (const char* text : unreadable) {
        write_text(caches::cache_sizes_path(), text);
        EXPECT_FALSE(caches::load_persisted_cache_sizes()) << text;
    }
    // Shows where strictness ends: a missing version reads as 0, an unknown key is ignored and
    // trailing blanks are accepted. Loading therefore succeeds, and rejecting the version is left
    // to whoever uses the record.
    write_text(caches::cache_sizes_path(),
               R"({"updatedAtMs":1,"appIds":[],"totalBytes":5,"perApp":{},"extra":true}  )");
    auto versionless = caches::load_persisted_cache_sizes();
    ASSERT_TRUE(versionless);
    EXPECT_EQ(versionless->version, 0u);
    EXPECT_FALSE(caches::initial_cache_size_state().ready) << "only version 3 seeds the state";
}

TEST(CacheSizesFile, InitialStateComesFromAVersionThreeFileOnly) {
    TempHome home;
    EXPECT_FALSE(caches::initial_cache_size_state().ready);
    PersistedCacheSizes sizes{2, 1, {"a"}, 9, {{"a:total", 9}}};
    ASSERT_TRUE(caches::save_persisted_cache_sizes(sizes));
    EXPECT_FALSE(caches::initial_cache_size_state().ready);
    // Only the version differs from the save above, so the change from not ready to ready can come
    // from nothing else.
    sizes.version = 3;
    ASSERT_TRUE(caches::save_persisted_cache_sizes(sizes));
    auto state = caches::initial_cache_size_state();
    EXPECT_TRUE(state.ready);
    EXPECT_FALSE(state.refreshing);
    EXPECT_EQ(state.total_bytes, 9u);
    EXPECT_EQ(state.per_app, (caches::PerApp{{"a:total", 9}}));
}

TEST(CacheSizesFile, RemovingAppsTouchesTheFileOnlyForStoredIds) {
    TempHome home;
    // The key `ab:total` is there to catch loose matching: removing `a` must drop the keys that
    // start with `a:`, not all those that start with `a`.
    PersistedCacheSizes sizes{3,
                              5,
                              {"a", "b"},
                              30,
                              {{"a:dev", 1},
                               {"a:prod", 2},
                               {"a:total", 10},
                               {"b:dev", 3},
                               {"b:prod", 4},
                               {"b:total", 20},
                               {"ab:total", 1}}};
    ASSERT_TRUE(caches::save_persisted_cache_sizes(sizes));
    auto before = read_text(caches::cache_sizes_path());
    // Sets the file's time to the clock's epoch, so that even a rewrite with identical text would
    // show up as a changed time.
    fs::last_write_time(caches::cache_sizes_path(), fs::file_time_type{});
    caches::remove_app_ids_from_persisted_cache_sizes({"zzz"});
    caches::remove_app_ids_from_persisted_cache_sizes({});
    EXPECT_EQ(fs::last_write_time(caches::cache_sizes_path()), fs::file_time_type{});
    EXPECT_EQ(read_text(caches::cache_sizes_path()), before);

    caches::remove_app_ids_from_persisted_cache_sizes({"a", "zzz"});
    auto after = caches::load_persisted_cache_sizes();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->app_ids, (std::vector<std::string>{"b"}));
    EXPECT_EQ(after->per_app,
              (caches::PerApp{{"ab:total", 1}, {"b:dev", 3}, {"b:prod", 4}, {"b:total", 20}}));
    // Total and time stamp stay as they were: 30 is not lowered by a's 10, and 5 is not renewed.
    // Removal edits ids and per-app entries only; a new total needs a new measurement.
    EXPECT_EQ(after->total_bytes, 30u);
    EXPECT_EQ(after->updated_at_ms, 5u);
}

TEST(CacheSizesRead, AnswersOnlyOnceReady) {
    auto state = std::make_shared<caches::CacheState>();
    auto config = config_with({"a", "late"});
    // Before the state is ready, the readers must not pass off unknown sizes as zero: the map is
    // empty, the total comes with false, and a single project has no value.
    EXPECT_TRUE(caches::read_app_cache_bytes(*state, config).empty());
    EXPECT_EQ(caches::read_total_cache_bytes(*state), (std::pair<std::uint64_t, bool>{0, false}));
    EXPECT_FALSE(caches::read_project_cache_bytes(*state, "a", "dev"));

    state->cache_size.value = {{{"a:dev", 4}, {"a:total", 8}}, 8, true, false, false};
    // Once ready, each configured app gets an entry. `a` reports its total of 8, not its dev size
    // of 4, and `late`, which has no measurement, reports 0.
    EXPECT_EQ(caches::read_app_cache_bytes(*state, config),
              (std::map<std::string, std::uint64_t>{{"a", 8}, {"late", 0}}));
    EXPECT_EQ(caches::read_total_cache_bytes(*state), (std::pair<std::uint64_t, bool>{8, true}));
    EXPECT_EQ(caches::read_project_cache_bytes(*state, "a", "dev"), 4u);
    // Unlike the per-app map, a single lookup gives no value for a missing key instead of 0. The
    // mode is matched by exact case, so `Dev` finds nothing.
    EXPECT_FALSE(caches::read_project_cache_bytes(*state, "a", "prod"));
    EXPECT_FALSE(caches::read_project_cache_bytes(*state, "a", "Dev"));
}

TEST(CacheSizesRead, ClearFlagIsATestAndSet) {
    caches::CacheState state;
    EXPECT_TRUE(caches::try_begin_cache_clear(state));
    EXPECT_FALSE(caches::try_begin_cache_clear(state));
    // The flag is held until it is released explicitly; without this call the next attempt would
    // be refused too.
    caches::set_cache_clear_in_flight(state, false);
    EXPECT_TRUE(caches::try_begin_cache_clear(state));
}

// Two projects on disk, registered in config.json of the temp HOME.
struct RefreshRig {
    // Must stay the first member: `a` and `b` are initialised from it in declaration order, and it
    // is destroyed after them.
    TempHome home;
    fs::path a = home.path() / "projects" / "a";
    fs::path b = home.path() / "projects" / "b";

    // The string lengths are the sizes the tests expect: 1000 + 200 + 30 = 1230 bytes for the
    // first project and 7 for the second. `package.json` lies outside the measured folders and is
    // not counted.
    RefreshRig() {
        write_text(a / "package.json", R"({"scripts":{"dev":"vite","build":"vite build"}})");
        write_text(a / "node_modules" / "x" / "index.js", std::string(1000, 'a'));
        write_text(a / "dist" / "app.js", std::string(200, 'd'));
        write_text(a / ".turbo" / "t", std::string(30, 't'));
        write_text(b / "node_modules" / "y.js", std::string(7, 'b'));
        write_text(home.storage() / "config.json", config_text());
    }
    std::string app_json(const char* id, const fs::path& folder) {
        // Doubled braces are the formatter's escape for a literal brace; the single pairs take id,
        // name and folder.
        return fmt::format(R"({{"id":"{}","name":"{}","subfolder":"{}","devCommand":"npm run dev",)"
                           R"("buildCommand":"npm run build","startCommand":"vite preview"}})",
                           id, id, folder.string());
    }
    // Lists zeta before alpha, so a result in alphabetical order proves that the refresh sorted
    // it. The start test searches this text for the digits of the port; if they change here, its
    // search finds nothing and the replace throws.
    std::string config_text() {
        return R"({"apps":[)" + app_json("zeta", a) + "," + app_json("alpha", b) +
               R"(],"cursor":{"cliPath":"agent","autoBuildOnStop":true,"autoFixOnBuildFail":true,"httpPort":19420}})";
    }
};

TEST(CacheSizesRefresh, MeasuresEveryAppStoresTheFileAndAnnouncesIt) {
    RefreshRig rig;
    testing_support::RecordingApp app;
    // Not forced, but the new home has no size file, which counts as stale, so the run starts
    // anyway.
    caches::schedule_cache_size_refresh(app, app.state()->caches, false);
    ASSERT_TRUE(app.wait_for("cache-size-updated"));
    EXPECT_TRUE(app.events_named("cache-size-updated")[0].payload.is_null());

    auto& value = app.state()->caches->cache_size;
    std::lock_guard lock(value.mutex);
    EXPECT_TRUE(value.value.ready);
    EXPECT_FALSE(value.value.refreshing);
    // dev: .turbo + node_modules; prod (Vite): dist + .turbo + node_modules; total counts each
    // once.
    EXPECT_EQ(value.value.per_app, (caches::PerApp{{"alpha:dev", 7},
                                                   {"alpha:prod", 7},
                                                   {"alpha:total", 7},
                                                   {"zeta:dev", 1030},
                                                   {"zeta:prod", 1230},
                                                   {"zeta:total", 1230}}));
    // The sum of the two app totals, 7 + 1230. Adding the dev and prod entries would count shared
    // folders twice.
    EXPECT_EQ(value.value.total_bytes, 1237u);

    auto file = caches::load_persisted_cache_sizes();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->version, 3u);
    EXPECT_EQ(file->app_ids, (std::vector<std::string>{"alpha", "zeta"}));
    EXPECT_EQ(file->total_bytes, 1237u);
    EXPECT_FALSE(caches::needs_cache_size_refresh(config::load_config()));
}

// The desktop program measures the caches once its popover has painted: the measurement's end
// makes the page render its rows again. Until then nothing measures them; then they are measured.
TEST(CacheSizesAtStart,
     AStartThatLeavesThemOutMeasuresNothingUntilAskedAndTheDefaultMeasuresAtOnce) {
    // Each pass builds its own home, so a size file written in one cannot make the other look
    // fresh.
    for (bool at_once : {false, true}) {
        SCOPED_TRACE(at_once ? "at once" : "left for later");
        RefreshRig rig;
        auto text = rig.config_text();
        // Replaces the five digits of the fixed port with a free one, since the start may
        // otherwise meet a port already in use.
        text.replace(text.find("19420"), 5, std::to_string(testing_support::free_port()));
        write_text(rig.home.storage() / "config.json", text);
        testing_support::RecordingApp app;
        backend::start(app, app.state(), {.autostart = false, .cache_sizes = at_once});
        auto& value = app.state()->caches->cache_size;
        if (!at_once) {
            {
                // The inner block releases the mutex before the measurement is asked for; holding
                // it while waiting would block a run that has to write the state.
                std::lock_guard lock(value.mutex);
                EXPECT_FALSE(value.value.refreshing);
                EXPECT_FALSE(value.value.ready);
            }
            EXPECT_TRUE(caches::load_persisted_cache_sizes() == std::nullopt);
            backend::start_cache_sizes(app, app.state());
        }
        ASSERT_TRUE(app.wait_for("cache-size-updated"));
        std::lock_guard lock(value.mutex);
        EXPECT_TRUE(value.value.ready);
        EXPECT_EQ(value.value.total_bytes, 1237u);
    }
}

TEST(CacheSizesRefresh, FreshFileSparesTheWalkAndAForcedRequestDuringARunIsKept) {
    RefreshRig rig;
    testing_support::RecordingApp app;
    caches::schedule_cache_size_refresh(app, app.state()->caches, true);
    ASSERT_TRUE(app.wait_for("cache-size-updated"));
    caches::schedule_cache_size_refresh(app, app.state()->caches,
                                        false);  // fresh now: nothing starts
    {
        std::lock_guard lock(app.state()->caches->cache_size.mutex);
        EXPECT_FALSE(app.state()->caches->cache_size.value.refreshing);
    }

    // A clear deletes a folder while a refresh runs: the forced request must measure again.
    caches::schedule_cache_size_refresh(app, app.state()->caches, true);
    fs::remove_all(rig.a / "node_modules");
    caches::schedule_cache_size_refresh(app, app.state()->caches, true);
    // One event came from the first run and two more belong to the forced requests. The count
    // holds whether the second request arrives during the run or just after it.
    ASSERT_TRUE(app.wait_for("cache-size-updated", 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lock(app.state()->caches->cache_size.mutex);
    EXPECT_FALSE(app.state()->caches->cache_size.value.refreshing);
    // With `node_modules` gone only the 30 bytes of `.turbo` remain. A result of 1030 would mean
    // that the last walk took place before the deletion.
    EXPECT_EQ(app.state()->caches->cache_size.value.per_app.at("zeta:dev"), 30u);
}

}  // namespace
