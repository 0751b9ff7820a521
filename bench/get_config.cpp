// Times `get_config` with 20, 50 and 200 apps as the popover calls it, against loading config.json
// and dumping it again with the JSON library in this process, in the same rounds. The figures come
// once with no credential store and, when a session bus is there, once more through the Secret
// Service with a key stored (200 apps).
//
//   bench-get_config [rounds]
//   dbus-run-session -- sh -c 'echo -n pw | gnome-keyring-daemon --unlock
//       --components=secrets >/dev/null; bench-get_config'   (one line)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/recovery.h"
#include "backend/app_state.h"
#include "bench_app.h"
#include "commands/table.h"
#include "config/store.h"
#include "platform/secret_store.h"
#include "seam/app_handle.h"
#include "secrets/credentials.h"
#include "util/codec.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Writes a configuration of `count` apps and the matching cache-sizes.json, replacing those of the
// previous call. save_config takes no path, so HOME must already point at `home`; the
// .orvel-launcher folder must exist too, since an ofstream doesn't create folders.
void write_fixture(const fs::path& home, int count) {
    config::LauncherConfig config;
    config::CacheSizesRecoveryHint hint;
    hint.version = 3;
    for (int i = 0; i < count; ++i) {
        config::AppEntry app;
        app.id = "app-" + std::to_string(i);
        app.name = "App " + std::to_string(i);
        auto folder = home / "projects" / app.id;
        fs::create_directories(folder);
        app.subfolder = folder.string();
        // 200 apps use ports 30000 to 30199, well within 16 bits.
        app.port = static_cast<std::uint16_t>(30000 + i);
        app.dev_command = "npm run dev";
        app.build_command = "npm run build";
        app.start_command = "npm run start";
        app.custom_commands.push_back({"lint", "Lint", "npm run lint"});
        app.custom_commands.push_back({"test", "Test", "npm test"});
        app.icon = (folder / "public" / "favicon.png").string();
        app.cursor_project_path = app.subfolder;
        // Spreads the apps over seven groups; app-9 lands in group-2.
        app.group_id = "group-" + std::to_string(i % 7);
        app.group_label = "Group " + std::to_string(i % 7);
        app.preferred_mode = "dev";
        config.apps.push_back(app);
        hint.app_ids.push_back(app.id);
        // As the size refresh writes them: three figures per app.
        auto size = 1'000'000u + static_cast<std::uint64_t>(i);
        // The integer divisions round down: app-10 has a total of 1,000,010, so dev gets 500,005
        // and prod 250,002.
        hint.per_app[app.id + ":dev"] = size / 2;
        hint.per_app[app.id + ":prod"] = size / 4;
        hint.per_app[app.id + ":total"] = size;
    }
    // Sorts as text, which differs from the order the loop adds them in: app-10 comes before
    // app-2.
    std::sort(hint.app_ids.begin(), hint.app_ids.end());
    if (!config::save_config(config)) std::exit(1);
    std::ofstream(home / ".orvel-launcher" / "cache-sizes.json")
        << util::to_pretty_json(util::encode_json(hint));
}

// The goal for get_config's median at 200 apps, in milliseconds.
constexpr double kGoalMs = 3;

// Times `rounds` calls of get_config and, in the same rounds, its separate steps and the plain
// JSON peer, then prints a row for each. The configuration on disk must hold exactly `count` apps,
// and `rounds` must be at least 1 because the median reads an element.
void run(const char* label, bench::BenchApp& handle, const fs::path& file, int rounds,
         std::size_t count) {
    const auto& table = commands::command_table();
    // One full command call, answering whether an API key is set. Checking the app count ends the
    // program on a failed or short answer, which would otherwise pass as a fast round.
    auto call = [&] {
        auto answer = table.handle("get_config", util::Json::object(), handle);
        if (!answer || (*answer)["apps"].size() != count) {
            std::fprintf(stderr, "get_config failed\n");
            std::exit(1);
        }
        return (*answer)["cursor"]["apiKeySet"].get<bool>();
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // This first call is not timed; it takes the cost of a first run and supplies the key state
    // for the heading.
    bool key_set = call();
    std::vector<double> ours, peer, loads, encodes, dumps;
    std::size_t sink = 0;
    auto ms_since = [](Clock::time_point start) {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        (void)call();
        ours.push_back(ms_since(start));
        // Its pieces, and the text the page receives.
        start = Clock::now();
        // The steps are run again on their own, each feeding the next: file to config, config to
        // page, page to text. They are not slices of the call timed above, so their times need not
        // add up to it.
        auto config = config::load_config();
        loads.push_back(ms_since(start));
        start = Clock::now();
        auto page = config::config_to_page(config, false);
        encodes.push_back(ms_since(start));
        start = Clock::now();
        sink += util::to_compact_json(page).size();
        dumps.push_back(ms_since(start));
        start = Clock::now();
        // The peer's time includes opening and reading config.json, as load_config's does, before
        // the parse and dump.
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        sink += nlohmann::json::parse(text.str()).dump().size();
        peer.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    // Reading `sink` here keeps the serialised texts in use; the question mark would appear only
    // if they had all been empty.
    auto heading = std::string(label) + ", " + std::to_string(count) + " apps (apiKeySet " +
                   (key_set ? "true" : "false") + ")" + (sink == 0 ? "?" : "");
    bench::print_rounds(heading.c_str(), "get_config", ours, "JSON load + dump", peer);
    // The goal is a time in milliseconds, not a ratio to the peer, and the runs with 20 and 50
    // apps are printed without being judged.
    if (count >= 200) bench::check_goal(heading.c_str(), bench::median(ours), kGoalMs);
    bench::print_rounds("  of which load_config", "load_config", loads, "JSON load + dump", peer);
    bench::print_rounds("  of which config_to_page", "config_to_page", encodes, "JSON load + dump",
                        peer);
    bench::print_rounds("  then the answer's text", "to_compact_json", dumps, "JSON load + dump",
                        peer);
}

}  // namespace

int main(int argc, char** argv) {
    // An odd default gives a true middle: of 201 sorted times, the median is the 101st.
    int rounds = argc > 1 ? std::atoi(argv[1]) : 201;
    char pattern[] = "/tmp/orvel-bench-config-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    // HOME is switched to this folder before any configuration is written or loaded, so the
    // fixtures don't land in the user's own.
    fs::path home(pattern);
    ::setenv("HOME", pattern, 1);
    fs::create_directories(home / ".orvel-launcher");
    apps::install_lost_app_recovery();
    auto file = home / ".orvel-launcher" / "config.json";

    bench::BenchApp handle;
    // 200 has to stay last: the Secret Service run below writes no fixture of its own and measures
    // the one this loop leaves behind.
    for (int count : {20, 50, 200}) {
        write_fixture(home, count);
        run("no credential store", handle, file, rounds, static_cast<std::size_t>(count));
    }
    std::printf("goal: get_config <= %g ms at 200 apps\n", kGoalMs);
    // The variable only shows that a session bus is configured. Whether the service answers is
    // learned from storing the key.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        // Set only after the loop, so the rows above are measured without a credential store. The
        // key is removed again whether or not storing it succeeded.
        secrets::set_credential_store(platform::make_secret_service_store());
        if (secrets::store_api_key("sk-bench-key"))
            run("Secret Service", handle, file, rounds, 200);
        else
            std::printf("Secret Service: not reachable, skipped\n");
        (void)secrets::remove_api_key();
    } else {
        std::printf("Secret Service: no session bus, skipped\n");
    }
    // The state shared by all runs is shut down once, while its home folder still exists; the
    // folder is removed afterwards.
    handle.state()->shutdown();
    std::error_code ec;
    fs::remove_all(home, ec);
    return bench::goal_status();
}
