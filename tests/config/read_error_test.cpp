// A read of config.json that fails, for a moment (the descriptor table full, as a busy program
// near its limit meets it) or for good (a link loop in its place), must not turn into a save of
// "nothing + the change": every load-change-save answers the read's error and leaves config.json
// and its backup as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "apps/ports.h"
#include "apps/registry.h"
#include "config/private_files.h"
#include "config/store.h"
#include "secrets/credentials.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_text;
using testing_support::TempHome;
using testing_support::write_text;

// Every free descriptor of this process taken, under a soft limit lowered for the purpose;
// release() hands them back at once.
class FullDescriptorTable {
  public:
    FullDescriptorTable() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
        full_ = errno == EMFILE;
    }
    ~FullDescriptorTable() {
        release();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    FullDescriptorTable(const FullDescriptorTable&) = delete;
    FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;

    [[nodiscard]] bool full() const { return full_; }
    void release() {
        for (int fd : taken_) ::close(fd);
        taken_.clear();
    }

  private:
    rlimit saved_{};
    std::vector<int> taken_;
    bool full_ = false;
};

std::string app_json(std::string_view id, int port) {
    return "{\"id\":\"" + std::string(id) + "\",\"name\":\"" + std::string(id) +
           "\",\"subfolder\":\"/tmp/" + std::string(id) + "\",\"port\":" + std::to_string(port) +
           ",\"autoPort\":true,\"devCommand\":\"d\",\"buildCommand\":\"b\",\"startCommand\":\"s\"}";
}

std::string config_with(std::string_view apps) {
    return "{\"apps\":[" + std::string(apps) +
           "],\"cursor\":{\"cliPath\":\"agent\",\"autoBuildOnStop\":true,"
           "\"autoFixOnBuildFail\":true,\"httpPort\":19420}}";
}

// Whether the file reads and lists an app of that name.
bool holds(const fs::path& file, std::string_view name) {
    auto config = config::read_config_file(file);
    return config &&
           std::ranges::any_of(config->apps, [&](const auto& app) { return app.name == name; });
}

class PassingReadError : public ::testing::Test {
  protected:
    void SetUp() override {
        secrets::set_credential_store(std::make_shared<secrets::MemoryCredentialStore>());
        // Acknowledged apps: a and b in config.json, a in its backup.
        write_text(storage / "config.json",
                   config_with(app_json("a", 30001) + "," + app_json("b", 30002)));
        write_text(storage / "config.json.bak", config_with(app_json("a", 30001)));
    }
    void TearDown() override {
        config::set_notice_sink(nullptr);
        secrets::set_credential_store(nullptr);
    }
    TempHome home;
    fs::path storage = home.storage();
};

using Change = std::function<apps::ConfigResult()>;

// Every kind of load-change-save, on the apps the fixture wrote.
std::vector<std::pair<const char*, Change>> every_change() {
    return {
        {"update_config",
         [] { return config::update_config([](auto& c) { c.ui.view_mode = "grid"; }); }},
        {"add_app", [] { return apps::add_app("c", "/tmp/c"); }},
        {"reorder_apps",
         [] {
             return apps::reorder_apps({"b", "a"});
         }},
        {"reassign_app_port", [] { return apps::reassign_app_port("b", 30009); }},
        {"auto_assign_port", [] { return apps::auto_assign_port("a"); }},
        {"save_port_allocation_enabled", [] { return apps::save_port_allocation_enabled(true); }},
    };
}

TEST_F(PassingReadError, NoLoadChangeSaveSavesOverAFileItCouldNotRead) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP()
        << "the sanitizers' runtime opens files of its own, which a full descriptor table denies";
#endif
    const auto config_bytes = read_text(storage / "config.json");
    const auto backup_bytes = read_text(storage / "config.json.bak");
    for (const auto& [name, change] : every_change()) {
        SCOPED_TRACE(name);
        config::reset_storage_consolidated_for_tests();
        std::vector<std::string> notices;
        // The lock of the storage folder is had before the table fills: the read is what fails.
        auto guard = config::lock_config();
        std::optional<FullDescriptorTable> table(std::in_place);
        ASSERT_TRUE(table->full());
        // The error passes while the load tells about it, before anything is saved: the save's
        // own look at the file finds it readable again.
        config::set_notice_sink([&](std::string body) {
            notices.push_back(std::move(body));
            table->release();
        });
        auto saved = change();
        table.reset();
        config::set_notice_sink(nullptr);

        ASSERT_FALSE(saved) << "saved over a file it could not read";
        EXPECT_EQ(saved.error(), "Too many open files (os error 24)");
        EXPECT_EQ(read_text(storage / "config.json"), config_bytes);
        EXPECT_EQ(read_text(storage / "config.json.bak"), backup_bytes);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_NE(notices[0].find("config.json could not be read (Too many open files (os error "
                                  "24)), so a new, empty configuration was loaded. The file is "
                                  "left as it is, and changes are not saved until it can be read."),
                  std::string::npos)
            << notices[0];
    }

    // Once it reads, the next change saves, and both files still hold every acknowledged app.
    auto saved = apps::add_app("c", "/tmp/c");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->apps.size(), 3u);
    for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(holds(storage / "config.json", id)) << id;
    for (const char* id : {"a", "b"}) EXPECT_TRUE(holds(storage / "config.json.bak", id)) << id;
}

// The same rule with a read that fails under the sanitizers too: config.json a link that leads
// back to itself does not open (ELOOP). The save's own look takes such a link for nothing there
// and would replace it, so only the load's error keeps the change from landing on the backup's
// older apps. (A folder in its place is no failed read: it is read as no file, and set aside.)
TEST_F(PassingReadError, ALinkLoopInPlaceOfTheFileIsAFailedReadToo) {
    const auto config_bytes = read_text(storage / "config.json");
    const auto backup_bytes = read_text(storage / "config.json.bak");
    fs::remove(storage / "config.json");
    fs::create_symlink("config.json", storage / "config.json");
    for (const auto& [name, change] : every_change()) {
        SCOPED_TRACE(name);
        config::reset_storage_consolidated_for_tests();
        auto saved = change();
        ASSERT_FALSE(saved) << "saved over a file it could not read";
        EXPECT_EQ(saved.error(), "Too many levels of symbolic links (os error 40)");
        EXPECT_EQ(fs::read_symlink(storage / "config.json"), "config.json");
        EXPECT_EQ(read_text(storage / "config.json.bak"), backup_bytes);
    }
    EXPECT_EQ(config::load_config().apps.size(), 1u) << "the load itself answers the backup";

    fs::remove(storage / "config.json");
    write_text(storage / "config.json", config_bytes);
    auto saved = apps::add_app("c", "/tmp/c");
    ASSERT_TRUE(saved) << saved.error();
    for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(holds(storage / "config.json", id)) << id;
}

TEST_F(PassingReadError, AReadOnlyLoadStillAnswersAndAMissingFileIsNoError) {
    // The sanitizers' runtime opens files of its own, which a full descriptor table denies.
#if !defined(__SANITIZE_ADDRESS__)
    {
        FullDescriptorTable table;
        ASSERT_TRUE(table.full());
        EXPECT_TRUE(config::load_config().apps.empty()) << "the load itself never fails";
    }
#endif
    EXPECT_EQ(config::load_config().apps.size(), 2u);

    // "No such file" is a file that is not there: a change saves the brand-new configuration.
    fs::remove(storage / "config.json");
    fs::remove(storage / "config.json.bak");
    auto saved = config::update_config([](auto& c) { c.ui.view_mode = "grid"; });
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(config::load_config().ui.view_mode, "grid");
}

}  // namespace
