// A configuration the user cannot read (left owned by root after one run under sudo, say): the
// real host, run as an unprivileged user, never replaces it or renames over it, every save says
// why, and the one notice tells what was really loaded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.h"
#include "support/host.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::HostProcess;
using testing_support::read_text;
using testing_support::TempHome;
using testing_support::write_text;

// The unprivileged account the host runs as; root reads every file whatever its mode.
constexpr uid_t kNobody = 65534;

std::string config_with(const std::vector<std::string>& ids) {
    std::string apps;
    for (const auto& id : ids) {
        if (!apps.empty()) apps += ",";
        apps += R"({"id":")" + id + R"(","name":")" + id + R"(","subfolder":"/tmp/)" + id +
                R"(","port":3000,"devCommand":"d","buildCommand":"b","startCommand":"s"})";
    }
    return R"({"apps":[)" + apps +
           R"(],"cursor":{"cliPath":"agent","autoBuildOnStop":true,"autoFixOnBuildFail":true,)"
           R"("httpPort":19420}})";
}

uid_t owner_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

TEST(UnreadableConfig, IsNeverReplacedAndTheNoticeSaysWhatWasLoaded) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to leave files behind that the host's user cannot read";
    TempHome home;
    auto storage = home.storage();
    auto config = storage / "config.json";
    auto backup = storage / "config.json.bak";
    // As a run under sudo leaves them: root's files, 0600, in the user's own folder.
    write_text(config, config_with({"web", "api"}));
    write_text(backup, config_with({"web"}));
    fs::permissions(config, fs::perms(0600));
    fs::permissions(backup, fs::perms(0600));
    const auto config_bytes = read_text(config);
    const auto backup_bytes = read_text(backup);
    for (const auto& folder : {home.path(), storage}) {
        ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
        fs::permissions(folder, fs::perms(0700));
    }
    fs::create_directories(home.path() / "work/site");
    ASSERT_EQ(::chown((home.path() / "work").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown((home.path() / "work/site").c_str(), kNobody, kNobody), 0);

    auto as_nobody = std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups", "--"};
    HostProcess host(home.path(), {"DBUS_SESSION_BUS_ADDRESS=disabled:"}, as_nobody);
    auto loaded = host.call("get_config");
    ASSERT_EQ(loaded["ok"], true) << loaded.dump();
    EXPECT_TRUE(loaded["value"]["apps"].empty());

    // Three saves, the page's own copy of the empty configuration among them.
    const std::pair<const char*, util::Json> saves[] = {
        {"save_view_mode", {{"viewMode", "grid"}}},
        {"add_app", {{"name", "site"}, {"subfolder", (home.path() / "work/site").string()}}},
        {"save_launcher_config", {{"config", loaded["value"]}}},
    };
    for (const auto& [command, args] : saves) {
        SCOPED_TRACE(command);
        auto saved = host.call(command, args);
        EXPECT_EQ(saved["ok"], false) << saved.dump();
        EXPECT_EQ(saved["error"], "Permission denied (os error 13)") << saved.dump();
        EXPECT_EQ(read_text(config), config_bytes) << "an app is lost";
        EXPECT_EQ(read_text(backup), backup_bytes) << "an app is lost";
        EXPECT_EQ(owner_of(config), 0u) << "renamed over";
        EXPECT_EQ(owner_of(backup), 0u) << "renamed over";
    }
    ASSERT_EQ(host.notifications().size(), 1u) << util::Json(host.notifications()).dump();
    EXPECT_EQ(host.notifications()[0],
              "config.json could not be read (Permission denied (os error 13)), so a new, empty "
              "configuration was loaded. The file is left as it is, and changes are not saved "
              "until it can be read.");

    // The user takes config.json back: it loads and saves again, and the backup they still
    // cannot read stays as it is rather than being renamed over.
    ASSERT_EQ(::chown(config.c_str(), kNobody, kNobody), 0);
    auto saved = host.call("save_view_mode", {{"viewMode", "grid"}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    EXPECT_EQ(saved["value"]["apps"].size(), 2u);
    EXPECT_EQ(saved["value"]["ui"]["viewMode"], "grid");
    EXPECT_EQ(read_text(backup), backup_bytes);
    EXPECT_EQ(owner_of(backup), 0u);
    EXPECT_EQ(host.notifications().size(), 1u) << util::Json(host.notifications()).dump();
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
