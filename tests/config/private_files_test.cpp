// The configuration folder's files on disk: private modes, writes through links, whole backups,
// no leftovers of a killed writer, unreadable files kept aside, keys from commands never written.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "apps/registry.h"
#include "caches/cache_sizes.h"
#include "config/private_files.h"
#include "config/store.h"
#include "secrets/credentials.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "util/fs.h"

// The kill test copies this list to build the environment of its child.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using config::LauncherConfig;
using testing_support::read_text;
using testing_support::TempHome;
using testing_support::write_text;

// Looks at the path itself and not at a link's target. The mask drops the file type and keeps the
// permission bits with setuid, setgid and sticky; a path that cannot be examined gives 0, which
// matches none of the expected modes.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// cursor_extra is pasted straight after the cliPath value, so it must be empty or begin with a
// comma, and apps must already be a comma-separated list of objects.
std::string config_with(std::string_view apps, std::string_view cursor_extra = "") {
    return "{\"apps\":[" + std::string(apps) + "],\"cursor\":{\"cliPath\":\"agent\"" +
           std::string(cursor_extra) +
           ",\"autoBuildOnStop\":true,\"autoFixOnBuildFail\":true,\"httpPort\":19420}}";
}

// port is pasted as raw JSON and not quoted here, so a caller can pass a quoted word to get a port
// of the wrong type.
std::string app_json(std::string_view id, std::string_view port = "3000") {
    return "{\"id\":\"" + std::string(id) + "\",\"name\":\"n\",\"subfolder\":\"/tmp/" +
           std::string(id) + "\",\"port\":" + std::string(port) +
           ",\"devCommand\":\"d\",\"buildCommand\":\"b\",\"startCommand\":\"s\"}";
}

bool cache_sizes_saved() {
    caches::PersistedCacheSizes sizes;
    sizes.version = 1;
    return caches::save_persisted_cache_sizes(sizes).has_value();
}

// The order of the result is whatever the directory iteration gives, so a caller that needs one
// must sort. The iterator leaves out the entries for the folder itself and its parent, so the
// prefix "." finds real hidden files only.
std::vector<fs::path> names_starting(const fs::path& dir, std::string_view prefix) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
    return out;
}

// Gives each test its own home, a credential store in memory in place of the system's keyring, and
// a list of the notices meant for the user. Store and sink are global to the process, so TearDown
// has to take both out again.
class ConfigFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        store = std::make_shared<secrets::MemoryCredentialStore>();
        secrets::set_credential_store(store);
        notices.clear();
        // The sink holds this, so it must be removed before the fixture and its notices are
        // destroyed.
        config::set_notice_sink([this](std::string body) { notices.push_back(std::move(body)); });
    }
    void TearDown() override {
        config::set_notice_sink(nullptr);
        secrets::set_credential_store(nullptr);
    }
    TempHome home;
    // Initialised from home, which therefore has to stay declared before it.
    fs::path storage = home.storage();
    std::shared_ptr<secrets::MemoryCredentialStore> store;
    std::vector<std::string> notices;
};

TEST_F(ConfigFiles, EveryWrittenFileIsPrivateAndTheFolderTightened) {
    fs::create_directories(storage);
    ::chmod(storage.c_str(), 0755);
    // Writing the file first gives the save below something to back up, so config.json.bak exists
    // when its mode is checked.
    write_text(storage / "config.json", config_with(app_json("a")));
    ::chmod((storage / "config.json").c_str(), 0644);

    ASSERT_TRUE(config::update_config([](LauncherConfig& c) { c.ui.view_mode = "grid"; }));
    ASSERT_TRUE(cache_sizes_saved());
    EXPECT_EQ(mode_of(storage), 0700u);
    for (const char* name : {"config.json", "config.json.bak", "cache-sizes.json"})
        EXPECT_EQ(mode_of(storage / name), 0600u) << name;
}

TEST_F(ConfigFiles, KeyGivenByACommandNeverReachesAFile) {
    write_text(storage / "config.json", config_with(app_json("a")));
    auto given = config::load_config();
    given.cursor.api_key = "sk-from-page";
    given.ui.view_mode = "grid";

    // With the store refusing, the save has to answer an error and still keep the other change,
    // without falling back to writing the key into the file.
    store->set_refuse(true);
    auto refused = apps::save_launcher_config(given);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("keyring is unavailable"), std::string::npos) << refused.error();
    // The rest of the change is saved; the key is nowhere on disk and not reported as set.
    EXPECT_EQ(config::load_config().ui.view_mode, "grid");
    for (const char* name : {"config.json", "config.json.bak"})
        EXPECT_EQ(read_text(storage / name).find("sk-from-page"), std::string::npos) << name;
    store->set_refuse(false);
    // The store works again here, so an empty answer shows that the refused key was not kept for a
    // later attempt.
    EXPECT_FALSE(secrets::read_api_key());

    ASSERT_TRUE(apps::save_launcher_config(given));
    EXPECT_EQ(secrets::read_api_key(), "sk-from-page");
    EXPECT_EQ(read_text(storage / "config.json").find("sk-from-page"), std::string::npos);
}

TEST_F(ConfigFiles, OldKeyLeavesTheBackupOnceTheStoreTakesIt) {
    store->set_refuse(true);
    write_text(storage / "config.json", config_with(app_json("a"), ",\"apiKey\":\"sk-old\""));
    // An empty change still saves, which gives the program a chance to move the key. While the
    // store refuses, the file holds the only copy, so the key must stay there.
    ASSERT_TRUE(config::update_config([](LauncherConfig&) {}));
    EXPECT_NE(read_text(storage / "config.json").find("sk-old"), std::string::npos);

    store->set_refuse(false);
    ASSERT_TRUE(config::update_config([](LauncherConfig&) {}));
    EXPECT_EQ(secrets::read_api_key(), "sk-old");
    // A backup made by merely copying the previous config.json would still hold the key, so both
    // files are searched.
    for (const char* name : {"config.json", "config.json.bak"})
        EXPECT_EQ(read_text(storage / name).find("sk-old"), std::string::npos) << name;
    EXPECT_TRUE(config::read_config_file(storage / "config.json.bak"));
}

TEST_F(ConfigFiles, SavesGoThroughSymbolicLinksToTheirTargets) {
    fs::create_directories(storage);
    auto dotfiles = home.path() / "dotfiles";
    write_text(dotfiles / "config.json", config_with(app_json("a")));
    write_text(dotfiles / "sizes.json", "{}");
    fs::create_symlink(dotfiles / "config.json", storage / "config.json");
    // A relative link, as dotfile managers often make.
    fs::create_symlink("../dotfiles/sizes.json", storage / "cache-sizes.json");

    ASSERT_TRUE(config::update_config([](LauncherConfig& c) { c.ui.view_mode = "grid"; }));
    ASSERT_TRUE(cache_sizes_saved());
    // Renaming a new file over the link would replace it with a regular file and leave the target
    // stale. So the links must survive and the new content must show up in dotfiles.
    EXPECT_TRUE(fs::is_symlink(storage / "config.json"));
    EXPECT_TRUE(fs::is_symlink(storage / "cache-sizes.json"));
    EXPECT_NE(read_text(dotfiles / "config.json").find("\"grid\""), std::string::npos);
    EXPECT_NE(read_text(dotfiles / "sizes.json"), "{}");
    // Searched in the folder of the targets, where a writer that renames a temp file over the real
    // file would have put it.
    EXPECT_TRUE(names_starting(dotfiles, ".").empty()) << "a temp file stayed behind";
}

TEST_F(ConfigFiles, LeftoverTempFilesOfDeadWritersGoAtStart) {
    fs::create_directories(storage);
    // pid 0x7fffffff is beyond any pid the kernel hands out.
    write_text(storage / ".config.json.tmp-2147483647-3", "{\"apps\":[");
    write_text(storage / ".cache-sizes.json.tmp-2147483647-0", "");
    // Carries the pid of this running process, so it must count as a write in progress and stay.
    auto own = storage / (".config.json.tmp-" + std::to_string(::getpid()) + "-99");
    write_text(own, "in flight");
    write_text(storage / ".notes.tmp-x", "not ours");

    (void)config::load_config();
    EXPECT_FALSE(fs::exists(storage / ".config.json.tmp-2147483647-3"));
    EXPECT_FALSE(fs::exists(storage / ".cache-sizes.json.tmp-2147483647-0"));
    EXPECT_TRUE(fs::exists(own)) << "a live writer's temp file was removed";
    EXPECT_TRUE(fs::exists(storage / ".notes.tmp-x"));
}

TEST_F(ConfigFiles, UnreadableFileIsKeptAsideOnceAndTheUserTold) {
    write_text(storage / "config.json.bak", config_with(app_json("old")));
    // The port of the second app is a string, which makes the whole file unreadable and not just
    // that app. The backup lacks this app, so the broken file is its only record.
    write_text(storage / "config.json",
               config_with(app_json("old") + "," + app_json("newest", "\"abc\"")));
    auto broken = read_text(storage / "config.json");

    EXPECT_EQ(config::load_config().apps.size(), 1u);  // the backup
    // The first save sets the broken file aside and writes a readable one. The second then finds
    // nothing wrong, so there must still be one copy and one notice.
    ASSERT_TRUE(config::update_config([](LauncherConfig& c) { c.ui.view_mode = "grid"; }));
    ASSERT_TRUE(config::update_config([](LauncherConfig& c) { c.ui.view_mode = "list"; }));

    auto kept = names_starting(storage, "config.json.unreadable-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_text(kept[0]), broken) << "the newest app is lost";
    EXPECT_EQ(mode_of(kept[0]), 0600u);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(kept[0].string()), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find("backup was loaded"), std::string::npos) << notices[0];
}

TEST_F(ConfigFiles, TheNoticeAboutABrokenFileSaysWhatWasReallyLoaded) {
    // An absent backup or legacy file is nullopt and is not created at all; told is the part of
    // the notice that names what was loaded, and apps is how many apps that source holds.
    struct Case {
        const char* name;
        std::optional<std::string> backup;
        std::optional<std::string> legacy;
        const char* told;
        std::size_t apps;
    };
    const Case cases[] = {
        {"readable backup", config_with(app_json("old")), std::nullopt, "so its backup was loaded",
         1},
        {"unreadable backup too", std::string("{broken"), std::nullopt,
         "so a new, empty configuration was loaded", 0},
        {"nothing else", std::nullopt, std::nullopt, "so a new, empty configuration was loaded", 0},
        {"a legacy file", std::nullopt, config_with(app_json("legacy")),
         "so the configuration files of earlier versions were loaded", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The config functions take no path, so each case gets a new home to keep files of earlier
        // cases out of its load.
        TempHome fresh;
        auto dir = fresh.storage();
        write_text(dir / "config.json", "{\"apps\":[");
        if (c.backup) write_text(dir / "config.json.bak", *c.backup);
        if (c.legacy) write_text(fresh.path() / ".config/orvel-launcher/config.json", *c.legacy);
        // The fixture's sink serves every case, so notices of the previous one would spoil the
        // count below.
        notices.clear();

        EXPECT_EQ(config::load_config().apps.size(), c.apps);
        ASSERT_TRUE(config::update_config([](LauncherConfig& cfg) { cfg.ui.view_mode = "grid"; }));
        ASSERT_TRUE(config::update_config([](LauncherConfig& cfg) { cfg.ui.view_mode = "list"; }));
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_NE(notices[0].find(std::string("config.json could not be read, ") + c.told),
                  std::string::npos)
            << notices[0];
        EXPECT_EQ(names_starting(dir, "config.json.unreadable-").size(), 1u);
    }
}

TEST_F(ConfigFiles, OnlyAFewUnreadableCopiesAreKept) {
    write_text(storage / "config.json.bak", config_with(""));
    for (int round = 0; round < 5; ++round) {
        // Each round breaks the file again with its own text, from 0 to 4, so the surviving copies
        // can be told apart.
        write_text(storage / "config.json", "{broken " + std::to_string(round));
        ASSERT_TRUE(config::update_config([](LauncherConfig&) {}));
    }
    auto kept = names_starting(storage, "config.json.unreadable-");
    ASSERT_EQ(kept.size(), config::kMaxUnreadableCopies);
    // Relies on the names of the copies sorting by age: the last one must be that of round 4,
    // which shows that older copies are dropped and not the newest.
    std::ranges::sort(kept);
    EXPECT_EQ(read_text(kept.back()), "{broken 4");
}

TEST_F(ConfigFiles, AFifoAtTheConfigPathNeitherBlocksNorSurvivesUnseen) {
    fs::create_directories(storage);
    write_text(storage / "config.json.bak", config_with(app_json("a")));
    ASSERT_EQ(::mkfifo((storage / "config.json").c_str(), 0600), 0);

    // Opening a FIFO for reading normally waits for a writer, and none ever comes here. Loading on
    // another thread lets the test notice that after 20 seconds.
    auto loaded = std::async(std::launch::async, [] { return config::load_config(); });
    ASSERT_EQ(loaded.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the load blocks on the FIFO";
    EXPECT_EQ(loaded.get().apps.size(), 1u);
    ASSERT_TRUE(config::update_config([](LauncherConfig&) {}));
    // symlink_status does not follow links, so the path itself must now be a regular file, with
    // the FIFO moved aside and not written into.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(storage / "config.json")));
    EXPECT_EQ(names_starting(storage, "config.json.unreadable-").size(), 1u);
}

// Run by the child of the kill test below: saves for ever, until it is killed.
TEST(ConfigKill, SaverChild) {
    // Without the variable the test skips itself, since an ordinary run of the whole suite would
    // never get past the endless loop below.
    if (!std::getenv("ORVEL_BACKUP_SAVER_CHILD")) GTEST_SKIP() << "only runs as a child";
    for (int round = 0;; ++round) {
        (void)config::update_config([&](LauncherConfig& c) {
            config::AppEntry app;
            app.id = std::to_string(round);
            // Names of 0 to 2999 characters make the file's length change from save to save, while
            // the cap of 30 apps keeps it from growing without end.
            app.name = std::string(static_cast<std::size_t>(round % 3000), 'x');
            c.apps.push_back(app);
            if (c.apps.size() > 30) c.apps.erase(c.apps.begin());
        });
    }
}

TEST(ConfigKill, KillDuringSavesLeavesAWholeBackupAndNoTempFilesAfterStart) {
    TempHome home;
    auto storage = home.storage();
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::string filter = "--gtest_filter=ConfigKill.SaverChild";
        char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
        // All strings are in place before pointers to them are taken below, since a growing vector
        // may move them. Both pointer lists end in a null pointer, as posix_spawn requires.
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        env_text.push_back("ORVEL_BACKUP_SAVER_CHILD=1");
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The backup first appears with the second save. In later attempts it is there already, so
        // the wait ends at once and only the delay below counts.
        while (!fs::exists(storage / "config.json.bak") &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // The delay grows from 5 ms in the first attempt to 68 ms in the tenth, to hit different
        // moments of a save.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + attempt * 7));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ASSERT_TRUE(fs::exists(storage / "config.json.bak")) << "the saver never saved twice";
        EXPECT_TRUE(config::read_config_file(storage / "config.json.bak")) << "attempt " << attempt;

        // Makes the next load act like the first one after a start, which is when temp files of
        // dead writers go. The child was already waited for, so its pid no longer counts as alive.
        config::reset_storage_consolidated_for_tests();
        (void)config::load_config();
        EXPECT_TRUE(names_starting(storage, ".").empty()) << "attempt " << attempt;
    }
}

}  // namespace
