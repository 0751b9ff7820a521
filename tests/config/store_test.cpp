/*
 * Checks loading, repairing, merging and saving the config against real files in a temporary home.
 * Tests write their starting files as raw text, call into config and then often read the disk
 * again, because backups, renamed legacy files and saved repairs show up there and not in the
 * returned record. One fixture supplies the storage folder and two legacy folders. A second one
 * builds on it and swaps in an in-memory credential store, since reading a config file can move an
 * API key out of it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <time.h>

#include <fstream>
#include <functional>
#include <thread>

#include "config/store.h"
#include "secrets/credentials.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using config::LauncherConfig;
using testing_support::read_text;
using testing_support::TempHome;
using testing_support::write_text;

// `apps` is pasted between the brackets, so several records need their own commas, and `extra`
// must start with a comma. The text has no ui or portRegistry unless `extra` brings them, which
// lets tests see how absent sections are filled.
std::string config_text(std::string_view apps, std::string_view extra = "") {
    return "{\"apps\":[" + std::string(apps) +
           "],\"cursor\":{\"cliPath\":\"agent\",\"autoBuildOnStop\":true,\"autoFixOnBuildFail\":"
           "true,\"httpPort\":19420}" +
           std::string(extra) + "}";
}

// The id doubles as the name. Nothing is escaped, so a raw byte such as 0xff in the subfolder
// reaches the file as it is.
std::string app_json(std::string_view id, std::string_view subfolder, std::string_view extra = "") {
    return "{\"id\":\"" + std::string(id) + "\",\"name\":\"" + std::string(id) +
           "\",\"subfolder\":\"" + std::string(subfolder) +
           "\",\"devCommand\":\"d\",\"buildCommand\":\"b\",\"startCommand\":\"s\"" +
           std::string(extra) + "}";
}

std::vector<std::string> ids(const LauncherConfig& cfg) {
    std::vector<std::string> out;
    for (const auto& app : cfg.apps) out.push_back(app.id);
    return out;
}

// Members are initialised in the order they are declared, so home has to stay first: the three
// paths are computed from it. GoogleTest builds a new fixture for each test, which gives each its
// own home.
class ConfigStore : public ::testing::Test {
  protected:
    TempHome home;
    fs::path storage = home.storage();
    fs::path legacy1 = home.path() / ".config/kelvane";
    fs::path legacy2 = home.path() / ".config/orvel-launcher";
};

TEST_F(ConfigStore, NoFileAnywhereAnswersBrandNewWithoutCreatingOne) {
    // Loading without a file answers the built-in defaults, and the last check shows that it
    // leaves the disk alone. The file appears with a save.
    auto cfg = config::load_config();
    EXPECT_EQ(cfg, LauncherConfig{});
    EXPECT_EQ(cfg.cursor.cli_path, "agent");
    EXPECT_EQ(cfg.port_registry.min, 30000);
    EXPECT_FALSE(fs::exists(storage / "config.json"));
}

TEST_F(ConfigStore, FileWithoutUiGainsEmptyUiAndDefaultsOnNextSave) {
    // A file without a ui key gets the empty form, with view mode "" and groups hidden, yet the
    // log panel width still becomes 480. The save then writes these values out.
    write_text(storage / "config.json", config_text(""));
    auto cfg = config::load_config();
    ASSERT_TRUE(config::save_config(cfg));
    auto saved = util::parse_json_strict(read_text(storage / "config.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["ui"]["viewMode"], "");
    EXPECT_EQ((*saved)["ui"]["showGroup"], false);
    EXPECT_EQ((*saved)["ui"]["logPanelWidth"], 480);
    EXPECT_EQ(util::to_compact_json((*saved)["portRegistry"]),
              R"({"min":30000,"max":39999,"reserved":[],"enabled":true})");

    // With `"ui":{}` the key is present, so the decoding defaults apply instead: "list" and true.
    // Absent and empty must not be treated alike.
    write_text(storage / "config.json", config_text("", ",\"ui\":{}"));
    cfg = config::load_config();
    EXPECT_EQ(cfg.ui.view_mode, "list");
    EXPECT_TRUE(cfg.ui.show_group);
    EXPECT_EQ(cfg.ui.log_panel_width, 480u);
}

TEST_F(ConfigStore, ReadFixupsFoldLegacyKeys) {
    struct Case {
        const char* name;
        std::string file;
        std::function<void(const LauncherConfig&)> check;
    };
    // The root folder is trimmed before joining, so " /base " and "web" give "/base/web", and an
    // absent editor path follows the subfolder. The mode is compared exactly: "Prod" starts dev,
    // not prod. Old keys act only where the new ones say nothing: autoStartDev already set blocks
    // the old flag, and a mainPanelWidth of 300 beats a popoverWidth of 420.
    const std::vector<Case> cases = {
        {"root folder joins relative paths",
         config_text(app_json("a", "web"), ",\"rootFolder\":\" /base \""),
         [](const LauncherConfig& c) {
             EXPECT_EQ(c.apps[0].subfolder, "/base/web");
             EXPECT_EQ(c.apps[0].cursor_project_path, "/base/web");
         }},
        {"absolute subfolder kept, relative editor path joined",
         config_text(app_json("a", "/work/app", ",\"cursorProjectPath\":\"editor\""),
                     ",\"rootFolder\":\"/base\""),
         [](const LauncherConfig& c) {
             EXPECT_EQ(c.apps[0].subfolder, "/work/app");
             EXPECT_EQ(c.apps[0].cursor_project_path, "/base/editor");
         }},
        {"autostart Prod is not prod",
         config_text(app_json("a", "/x", ",\"autoStart\":true,\"autoStartMode\":\"Prod\"")),
         [](const LauncherConfig& c) {
             EXPECT_TRUE(c.apps[0].auto_start_dev);
             EXPECT_FALSE(c.apps[0].auto_start_prod);
         }},
        {"autostart prod",
         config_text(app_json("a", "/x", ",\"autoStart\":true,\"autoStartMode\":\"prod\"")),
         [](const LauncherConfig& c) {
             EXPECT_FALSE(c.apps[0].auto_start_dev);
             EXPECT_TRUE(c.apps[0].auto_start_prod);
         }},
        {"autostart already set adds nothing",
         config_text(app_json(
             "a", "/x", ",\"autoStart\":true,\"autoStartMode\":\"prod\",\"autoStartDev\":true")),
         [](const LauncherConfig& c) { EXPECT_FALSE(c.apps[0].auto_start_prod); }},
        {"legacy popover width moves",
         config_text("", ",\"ui\":{\"popoverWidth\":420,\"popoverHeight\":700}"),
         [](const LauncherConfig& c) {
             EXPECT_EQ(c.ui.main_panel_width, 420u);
             EXPECT_EQ(c.ui.window_height, 700u);
         }},
        {"present width wins",
         config_text("", ",\"ui\":{\"popoverWidth\":420,\"mainPanelWidth\":300}"),
         [](const LauncherConfig& c) { EXPECT_EQ(c.ui.main_panel_width, 300u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case file lies outside the storage folder and is read by path, so backup and legacy
        // handling cannot affect the result.
        write_text(home.path() / "case.json", c.file);
        auto cfg = config::read_config_file(home.path() / "case.json");
        ASSERT_TRUE(cfg);
        c.check(*cfg);
        ASSERT_TRUE(config::write_config_file(home.path() / "out.json", *cfg));
        auto written = read_text(home.path() / "out.json");
        // The closing quote in `autoStart\"` matters: without it the search would also match
        // autoStartDev and autoStartProd, which are written on purpose.
        for (const char* legacy :
             {"rootFolder", "autoStart\"", "autoStartMode", "popoverWidth", "popoverHeight"})
            EXPECT_EQ(written.find(legacy), std::string::npos) << legacy;
    }
}

TEST_F(ConfigStore, UnreadableFilesFallThroughToTheBackup) {
    // The main file cannot be parsed and the backup can, so the backup answers. The load must
    // leave that backup alone, because copying the broken file over it would destroy the last good
    // config.
    write_text(storage / "config.json", "{not json");
    write_text(storage / "config.json.bak", config_text(app_json("from-backup", "/x")));
    EXPECT_EQ(ids(config::load_config()), std::vector<std::string>{"from-backup"});
    EXPECT_EQ(read_text(storage / "config.json.bak").find("from-backup") != std::string::npos, true)
        << "consolidation must not overwrite the good backup";

    // A save does move the current file's content into the backup, and does so without parsing it,
    // so the broken text replaces the good backup at this point.
    LauncherConfig next;
    ASSERT_TRUE(config::save_config(next));
    EXPECT_EQ(read_text(storage / "config.json.bak"), "{not json");
}

TEST_F(ConfigStore, UnreadableFileCases) {
    // One bad record makes the whole file unreadable; it is not skipped. In the duplicate case,
    // substr(10) cuts the ten characters `{"apps":[]` from the front, so the joined text continues
    // with `,"cursor"` after the second apps key. The byte 0xff cannot occur in UTF-8.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not UTF-8", config_text(app_json("a", "/\xff"))},
        {"duplicate apps key", "{\"apps\":[],\"apps\":[]" + config_text("").substr(10)},
        {"app repeated key", config_text(app_json("a", "/x", ",\"name\":\"a\""))},
        {"custom command without label",
         config_text(
             app_json("a", "/x", ",\"customCommands\":[{\"id\":\"c\",\"command\":\"x\"}]"))},
        {"trailing garbage", config_text("") + "x"},
        {"empty", ""},
    };
    for (const auto& [name, text] : cases) {
        write_text(home.path() / "bad.json", text);
        EXPECT_FALSE(config::read_config_file(home.path() / "bad.json")) << name;
    }
    // An absent file and a folder in its place give the same answer as bad content: no config, and
    // no exception.
    EXPECT_FALSE(config::read_config_file(home.path() / "missing.json"));
    EXPECT_FALSE(config::read_config_file(home.path()));
}

TEST_F(ConfigStore, ConsolidatesLegacyLocationsOnce) {
    // Both legacy files hold three apps, so the number of apps cannot decide which one supplies
    // the other settings. The differing port minimum shows which was picked.
    write_text(
        legacy1 / "config.json",
        config_text(app_json("a", "/1") + "," + app_json("b", "/1") + "," + app_json("c", "/1"),
                    ",\"portRegistry\":{\"min\":1000}"));
    write_text(
        legacy2 / "config.json",
        config_text(app_json("b", "/2") + "," + app_json("d", "/2") + "," + app_json("e", "/2"),
                    ",\"portRegistry\":{\"min\":2000}"));
    write_text(legacy1 / "cache-sizes.json", "{\"first\":1}");
    write_text(legacy2 / "cache-sizes.json", "{\"second\":1}");

    // b stands second in the first file and first in the second. It keeps index 1 in the result
    // but takes the later record, hence "/2".
    auto cfg = config::load_config();
    EXPECT_EQ(ids(cfg), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(cfg.apps[1].subfolder, "/2") << "an id keeps its first place and its last record";
    EXPECT_EQ(cfg.port_registry.min, 2000) << "later configuration wins the tie for base";
    EXPECT_TRUE(fs::exists(storage / "config.json"));
    // The sources are renamed, not deleted. With no config.json left there, a later load does not
    // merge them again, and the old content can still be recovered.
    EXPECT_TRUE(fs::exists(legacy1 / "config.json.migrated"));
    EXPECT_TRUE(fs::exists(legacy2 / "config.json.migrated"));
    EXPECT_FALSE(fs::exists(legacy1 / "config.json"));
    // The cache file is handled differently from the config: the first folder's copy is kept, and
    // the second neither replaces it nor is merged in.
    EXPECT_EQ(read_text(storage / "cache-sizes.json"), "{\"first\":1}");
}

TEST_F(ConfigStore, EmptyStorageFileMergesWithLegacyAndItsUiWins) {
    // A valid storage file without apps does not stop the merge. Its ui still wins over the legacy
    // one, although the legacy file is the one that has an app.
    write_text(storage / "config.json", config_text("", ",\"ui\":{\"sectionOrder\":[\"app:x\"]}"));
    write_text(legacy2 / "config.json",
               config_text(app_json("a", "/1"), ",\"ui\":{\"sectionOrder\":[\"legacy\"]}"));
    auto cfg = config::load_config();
    EXPECT_EQ(ids(cfg), std::vector<std::string>{"a"});
    EXPECT_EQ(cfg.ui.section_order, std::vector<std::string>{"app:x"});
}

TEST_F(ConfigStore, BrokenStorageFilesWithLegacyAppsConsolidate) {
    // There is no usable backup here, so the legacy app is taken. The unreadable storage text is
    // kept as the backup before the merged config takes its place.
    write_text(storage / "config.json", "garbage");
    write_text(legacy1 / "config.json", config_text(app_json("legacy", "/1")));
    EXPECT_EQ(ids(config::load_config()), std::vector<std::string>{"legacy"});
    EXPECT_EQ(read_text(storage / "config.json.bak"), "garbage");
    EXPECT_TRUE(fs::exists(legacy1 / "config.json.migrated"));
}

TEST_F(ConfigStore, MergeKeepsFirstPositionAndLastRecord) {
    auto make = [](std::vector<std::pair<std::string, std::string>> apps) {
        LauncherConfig cfg;
        for (auto& [id, name] : apps) {
            config::AppEntry app;
            app.id = id;
            app.name = name;
            cfg.apps.push_back(app);
        }
        return cfg;
    };
    // x is first seen at index 0 and stays there, while its record comes from the third config. w
    // is new in that config and goes to the end.
    auto merged = config::merge_configs({make({{"x", "first"}, {"y", "y"}}), make({{"z", "z"}}),
                                         make({{"w", "w"}, {"x", "third"}})});
    EXPECT_EQ(ids(merged), (std::vector<std::string>{"x", "y", "z", "w"}));
    EXPECT_EQ(merged.apps[0].name, "third");
    EXPECT_EQ(config::merge_configs({}), LauncherConfig{});
}

TEST_F(ConfigStore, StalePathsRelocateToTheShortestExistingCandidate) {
    // Both folder names in the stale path differ from the existing one, so a match needs both
    // replaced together.
    auto base = home.path().string();
    fs::create_directories(base + "/productions/orvel-launcher/app");
    fs::create_directories(base + "/trailing");
    EXPECT_EQ(config::relocate_stale_path(base + "/pilots/kelvane/app"),
              base + "/productions/orvel-launcher/app");
    // No value means there is nothing to change: the path exists once trimmed, is blank, or has no
    // existing candidate. Callers keep the path they have in these cases.
    EXPECT_EQ(config::relocate_stale_path(base + "/trailing  "), std::nullopt)
        << "exists once trimmed";
    EXPECT_EQ(config::relocate_stale_path("   "), std::nullopt);
    EXPECT_EQ(config::relocate_stale_path(base + "/nothing/here"), std::nullopt);
    // Now two candidates exist. "pilots" is five characters shorter than "productions", so this
    // path wins although the other folder was created first.
    fs::create_directories(base + "/pilots/orvel-launcher/app");
    EXPECT_EQ(config::relocate_stale_path(base + "/pilots/kelvane/app"),
              base + "/pilots/orvel-launcher/app")
        << "shorter candidate first";

    // The two trailing blanks must not hinder the repair. The search in the saved file includes
    // the closing quote, so a path written with its blanks would not match. The load does the
    // saving; the test calls no save.
    write_text(storage / "config.json", config_text(app_json("a", base + "/pilots/kelvane/app  ")));
    auto cfg = config::load_config();
    EXPECT_EQ(cfg.apps[0].subfolder, base + "/pilots/orvel-launcher/app");
    EXPECT_NE(read_text(storage / "config.json").find("/pilots/orvel-launcher/app\""),
              std::string::npos)
        << "the repair is saved";
}

TEST_F(ConfigStore, FindsTheAppOwningAPath) {
    auto base = home.path().string();
    fs::create_directories(base + "/work/app/src");
    fs::create_directories(base + "/work/other");
    fs::create_directories(base + "/mono/pkgs/a");
    LauncherConfig cfg;
    auto add = [&](std::string id, std::string sub) {
        config::AppEntry app;
        app.id = id;
        app.subfolder = sub;
        cfg.apps.push_back(app);
    };
    // "other" comes first on purpose, so answering with the first entry would fail the cases for
    // "app".
    add("other", base + "/work/other");
    add("app", base + "/work/app");
    add("pkg", base + "/mono/pkgs/a");
    struct Case {
        std::string path;
        std::optional<std::string> id;
    };
    // Ownership works in both directions: a file below an app's folder belongs to that app, and a
    // folder above one, like /mono, leads to the app inside it. A trailing slash and `..` are
    // resolved before comparing, and main.ts need not exist.
    const std::vector<Case> cases = {
        {base + "/work/app/", "app"},        {base + "/work/app/src/main.ts", "app"},
        {base + "/work/app/../app", "app"},  {base + "/mono", "pkg"},
        {base + "/elsewhere", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto found = config::find_app_by_project_path(cfg, c.path);
        EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.id) << c.path;
    }
    // Slashes alone reduce to an empty path. A path that does not exist still loses its trailing
    // slash instead of failing.
    EXPECT_EQ(config::canonical_project_path("///"), "");
    EXPECT_EQ(config::canonical_project_path("/does/not/exist/"), "/does/not/exist");
}

TEST_F(ConfigStore, UpdateConfigOnUnwritableStorageAnswersTheOsError) {
    if (::geteuid() == 0) {
        // Root ignores directory permissions; a file where the folder should be fails for anyone.
        write_text(storage / "config.json" / "x", "");
        fs::remove_all(storage);
        write_text(storage, "not a folder");
    } else {
        fs::create_directories(storage);
        // Read and execute without write: the folder can be entered and read, but no file can be
        // created in it.
        fs::permissions(storage, fs::perms::owner_read | fs::perms::owner_exec);
    }
    auto result = config::update_config([](LauncherConfig& c) { c.ui.view_mode = "grid"; });
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("(os error "), std::string::npos) << result.error();
    // The failed change must not linger in memory either, or later loads would report a setting
    // that was not saved.
    EXPECT_NE(config::load_config().ui.view_mode, "grid");
}

TEST_F(ConfigStore, ConcurrentUpdatesLoseNoChange) {
    // 8 threads with 25 updates make 200 entries. If reading, changing and writing were not one
    // unit, two threads could start from the same list and the later write would drop the other's
    // entry, leaving fewer than 200.
    constexpr int kThreads = 8, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run. A
        // failed assertion inside ends that thread's work, not the test.
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                auto r = config::update_config([&](LauncherConfig& c) {
                    c.ui.section_order.push_back(std::to_string(t) + ":" + std::to_string(i));
                });
                ASSERT_TRUE(r) << r.error();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(config::load_config().ui.section_order.size(), std::size_t{kThreads * kEach});
}

// Writes `text` over the file's own bytes (same inode) and gives it back the times it had, as an
// editor saving in place within one tick of the clock would leave it.
void rewrite_in_place(const std::filesystem::path& path, const std::string& text, bool keep_times) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    {
        // Opening for both reading and writing does not truncate, so the inode and the old length
        // stay. The new text must be at least as long as the old one, or the old tail remains. The
        // block closes the stream before the times are restored; a later flush would set a new
        // modification time.
        std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    if (keep_times) {
        // This restores the access and modification times. The inode's change time cannot be set
        // this way and moves to the present, which leaves one trace of the rewrite.
        timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
}

// Moves the access and modification times back one hour, while the change time becomes now.
void age(const std::filesystem::path& path) {
    timespec old{::time(nullptr) - 3600, 0};
    timespec times[2] = {old, old};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Names of equal length give files of equal size, which the cases below depend on.
std::string one_app(std::string_view name) {
    return config_text(
        R"({"id":"a","name":")" + std::string(name) +
        R"(","subfolder":"/tmp","devCommand":"d","buildCommand":"b","startCommand":"s"})");
}

// Loads answer what the file holds now, however it changed since the load before: also when the
// change left the size and the modification time as they were.
TEST_F(ConfigStore, EveryChangeOfTheFileIsSeenByTheNextLoad) {
    auto file = storage / "config.json";
    struct Case {
        const char* name;
        bool settled;  // the first version is older than the file system's clock can tell apart
        std::function<void()> change;
    };
    const Case cases[] = {
        {"rewritten in place within the same tick, same size", false,
         [&] { rewrite_in_place(file, one_app("second"), false); }},
        {"rewritten in place, same size, its old times put back", true,
         [&] { rewrite_in_place(file, one_app("second"), true); }},
        {"replaced by a rename", true,
         [&] {
             // The new file is aged like the one it replaces and has the same size, so the
             // difference lies mainly in the inode that the rename brings in.
             write_text(home.path() / "next.json", one_app("second"));
             age(home.path() / "next.json");
             std::filesystem::rename(home.path() / "next.json", file);
         }},
        {"saved by us", true,
         [&] {
             auto config = config::load_config();
             config.apps[0].name = "second";
             ASSERT_TRUE(config::save_config(config));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "first-" carries a dash to reach the six characters of "second", so the size gives
        // nothing away.
        write_text(file, one_app("first-"));
        if (c.settled) {
            age(file);
            // The change time cannot be set back: let it grow old enough to be trusted.
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        // Two loads come before the change, so anything the first one remembers has already been
        // used once when the file changes. A stale answer would then show as "first-" below.
        ASSERT_EQ(config::load_config().apps.at(0).name, "first-");
        ASSERT_EQ(config::load_config().apps.at(0).name, "first-");
        c.change();
        EXPECT_EQ(config::load_config().apps.at(0).name, "second");
    }
}

// Puts an in-memory credential store in place for the length of a test. The fixture keeps its own
// pointer, so tests can make the store refuse writes and look at its contents.
class ConfigApiKey : public ConfigStore {
  protected:
    void SetUp() override {
        store = std::make_shared<secrets::MemoryCredentialStore>();
        secrets::set_credential_store(store);
    }
    // The setting is global to the process, so it is reset here; otherwise this test's store and
    // its keys would reach the tests that follow.
    void TearDown() override { secrets::set_credential_store(nullptr); }
    std::shared_ptr<secrets::MemoryCredentialStore> store;
    std::string with_key(std::string_view key) {
        return "{\"apps\":[],\"cursor\":{\"cliPath\":\"agent\",\"apiKey\":\"" + std::string(key) +
               "\",\"autoBuildOnStop\":true,\"autoFixOnBuildFail\":true,\"httpPort\":19420}}";
    }
};

TEST_F(ConfigApiKey, KeyInAFileMovesToTheStoreAndLeavesTheFile) {
    // The load is what moves the key into the store. The file is checked after the save, which
    // writes the config without it.
    write_text(storage / "config.json", with_key("sk-secret-1"));
    auto cfg = config::load_config();
    EXPECT_EQ(secrets::read_api_key(), "sk-secret-1");
    EXPECT_EQ(util::to_compact_json(config::config_to_page(cfg, true)).find("sk-secret"),
              std::string::npos);
    ASSERT_TRUE(config::save_config(cfg));
    EXPECT_EQ(read_text(storage / "config.json").find("sk-secret"), std::string::npos);
}

TEST_F(ConfigApiKey, StoredKeyIsNotReplacedAndEmptyKeyChangesNothing) {
    // Reading a file is enough to trigger the move, but a key already in the store wins over the
    // one in the file.
    ASSERT_TRUE(secrets::store_api_key("already"));
    write_text(home.path() / "a.json", with_key("other"));
    ASSERT_TRUE(config::read_config_file(home.path() / "a.json"));
    EXPECT_EQ(secrets::read_api_key(), "already");
    // The store is emptied first, so that an empty key in the file would show up as a new entry if
    // it were stored.
    ASSERT_TRUE(secrets::remove_api_key());
    write_text(home.path() / "b.json", with_key(""));
    ASSERT_TRUE(config::read_config_file(home.path() / "b.json"));
    EXPECT_TRUE(store->contents().empty());
}

TEST_F(ConfigApiKey, RefusedKeyStaysInTheFileUntilTheStoreTakesIt) {
    // A refusing store must not make the update fail or lose the key: the file remains its one
    // home, so the rewritten text has to carry it along.
    store->set_refuse(true);
    write_text(storage / "config.json", with_key("sk-keep"));
    ASSERT_TRUE(config::update_config([](LauncherConfig& c) { c.ui.view_mode = "grid"; }));
    EXPECT_NE(read_text(storage / "config.json").find("\"apiKey\": \"sk-keep\""),
              std::string::npos);
    // A page save carries no key; the one in the file must survive it too.
    ASSERT_TRUE(config::save_config(LauncherConfig{}));
    EXPECT_NE(read_text(storage / "config.json").find("sk-keep"), std::string::npos);

    store->set_refuse(false);
    // An update that changes nothing still reads and rewrites the file. That gives the key another
    // try at the store and, once it is accepted, removes it from the file.
    ASSERT_TRUE(config::update_config([](LauncherConfig&) {}));
    EXPECT_EQ(secrets::read_api_key(), "sk-keep");
    EXPECT_EQ(read_text(storage / "config.json").find("sk-keep"), std::string::npos);
}

// The page polls the key's presence; the store is asked once and our own writes keep the answer.
TEST_F(ConfigApiKey, KeyPresenceFollowsOurWritesAndTheMigration) {
    // Asking while the store is empty comes first on purpose: the answer "no" is then already
    // known, and the move during the load has to correct it.
    EXPECT_FALSE(secrets::api_key_present());
    write_text(storage / "config.json", with_key("sk-old"));
    (void)config::load_config();
    EXPECT_TRUE(secrets::api_key_present()) << "the key moved from the file into the store";
    ASSERT_TRUE(secrets::remove_api_key());
    EXPECT_FALSE(secrets::api_key_present());
    store->set_refuse(true);
    EXPECT_FALSE(secrets::store_api_key("sk-refused"));
    EXPECT_FALSE(secrets::api_key_present()) << "a refused write changes nothing";
    store->set_refuse(false);
    ASSERT_TRUE(secrets::store_api_key("sk-new"));
    EXPECT_TRUE(secrets::api_key_present());

    // A new store is asked afresh.
    auto other = std::make_shared<secrets::MemoryCredentialStore>();
    secrets::set_credential_store(other);
    EXPECT_FALSE(secrets::api_key_present());
}

}  // namespace
