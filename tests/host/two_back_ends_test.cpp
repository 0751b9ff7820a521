// Two back ends on one HOME (a second session, or the host beside the desktop program) change the
// one config.json: no change that either of them acknowledged may be lost, and one that cannot
// have the storage folder's lock saves nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <set>
#include <string>

#include "config/store.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/host.h"
#include "support/temp_home.h"
#include "util/spawn.h"

namespace {

namespace fs = std::filesystem;
using testing_support::HostProcess;
using testing_support::read_text;
using testing_support::TempHome;

const std::vector<std::string> kHostEnv = {"DBUS_SESSION_BUS_ADDRESS=disabled:"};

std::string add_app_line(int id, const std::string& name) {
    util::Json request = {{"id", id},
                          {"cmd", "add_app"},
                          {"args", {{"name", name}, {"subfolder", "/nowhere/" + name}}}};
    return util::to_compact_json(request);
}

// Sends `count` add_app calls at once, then reads their answers: the names acknowledged.
std::set<std::string> stream_apps(HostProcess& host, const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) host.send_line(add_app_line(i + 1, prefix + std::to_string(i)));
    std::set<std::string> acknowledged;
    for (int i = 0; i < count; ++i) {
        auto answer = host.next_answer();
        if (!answer) break;
        if ((*answer)["ok"] == true)
            acknowledged.insert(prefix + std::to_string((*answer)["id"].get<int>() - 1));
    }
    return acknowledged;
}

std::set<std::string> names_in_file(const fs::path& file) {
    std::set<std::string> names;
    if (auto config = config::read_config_file(file))
        for (const auto& app : config->apps) names.insert(app.name);
    return names;
}

TEST(TwoBackEnds, EveryAppEitherOfTwoStreamsAcknowledgedIsInTheFile) {
    TempHome home;
    HostProcess first(home.path(), kHostEnv);
    HostProcess second(home.path(), kHostEnv);
    constexpr int kEach = 50;
    // Each stream is read as it comes, so that neither host waits on a full pipe and their
    // changes interleave.
    auto from_first =
        std::async(std::launch::async, [&] { return stream_apps(first, "a", kEach); });
    auto from_second =
        std::async(std::launch::async, [&] { return stream_apps(second, "b", kEach); });
    auto acknowledged = from_first.get();
    acknowledged.merge(from_second.get());

    // Each waits its turn for the other's change, well within the lock's wait.
    EXPECT_EQ(acknowledged.size(), 2u * kEach);
    auto stored = names_in_file(home.storage() / "config.json");
    for (const auto& name : acknowledged) EXPECT_TRUE(stored.contains(name)) << name << " lost";
    EXPECT_EQ(first.finish(), 0);
    EXPECT_EQ(second.finish(), 0);
}

TEST(TwoBackEnds, AChangeThatCannotHaveTheLockSavesNothingAndSaysSo) {
    TempHome home;
    HostProcess host(home.path(), kHostEnv);
    auto first = host.call("add_app", {{"name", "kept"}, {"subfolder", "/nowhere/kept"}});
    ASSERT_EQ(first["ok"], true) << first.dump();
    const auto file = home.storage() / "config.json";
    const auto bytes = read_text(file);
    const auto backup = read_text(home.storage() / "config.json.bak");

    {
        // Another back end in the middle of a change that does not end.
        util::UniqueFd held(::open(config::config_lock_path().c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(held.valid()) << "no lock file beside config.json";
        // The host's own background work (its cache-size refresh) may hold it for a moment.
        ASSERT_TRUE(testing_support::eventually(
            [&] { return ::flock(held.get(), LOCK_EX | LOCK_NB) == 0; }));
        struct stat st {};
        ASSERT_EQ(::fstat(held.get(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        auto refused = host.call("add_app", {{"name", "lost"}, {"subfolder", "/nowhere/lost"}});
        ASSERT_EQ(refused["ok"], false) << refused.dump();
        EXPECT_NE(refused["error"].get<std::string>().find("was not saved"), std::string::npos)
            << refused.dump();
        EXPECT_EQ(read_text(file), bytes);
        EXPECT_EQ(read_text(home.storage() / "config.json.bak"), backup);
        // Reading needs no lock: the file is only ever replaced whole.
        auto read = host.call("get_config");
        ASSERT_EQ(read["ok"], true);
        EXPECT_EQ(read["value"]["apps"].size(), 1u);
    }

    auto after = host.call("add_app", {{"name", "later"}, {"subfolder", "/nowhere/later"}});
    ASSERT_EQ(after["ok"], true) << after.dump();
    EXPECT_EQ(names_in_file(file), (std::set<std::string>{"kept", "later"}));
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
