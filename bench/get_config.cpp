// Times `get_config` with 50 apps as the popover calls it, against loading config.json and dumping
// it again with the JSON library in this process, in the same rounds. The figures come once with
// no credential store and, when a session bus is there, once more through the Secret Service with
// a key stored.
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

namespace {

using bench::load_average;
using bench::median;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void write_fixture(const fs::path& home) {
    config::LauncherConfig config;
    config::CacheSizesRecoveryHint hint;
    hint.version = 3;
    for (int i = 0; i < 50; ++i) {
        config::AppEntry app;
        app.id = "app-" + std::to_string(i);
        app.name = "App " + std::to_string(i);
        auto folder = home / "projects" / app.id;
        fs::create_directories(folder);
        app.subfolder = folder.string();
        app.port = static_cast<std::uint16_t>(30000 + i);
        app.dev_command = "npm run dev";
        app.build_command = "npm run build";
        app.start_command = "npm run start";
        app.custom_commands.push_back({"lint", "Lint", "npm run lint"});
        config.apps.push_back(app);
        hint.app_ids.push_back(app.id);
        hint.per_app[app.id + ":total"] = 1'000'000u + static_cast<std::uint64_t>(i);
    }
    std::sort(hint.app_ids.begin(), hint.app_ids.end());
    if (!config::save_config(config)) std::exit(1);
    std::ofstream(home / ".orvel-launcher" / "cache-sizes.json")
        << util::to_pretty_json(util::encode_json(hint));
}

void run(const char* label, bench::BenchApp& handle, const fs::path& file, int rounds) {
    const auto& table = commands::command_table();
    auto call = [&] {
        auto answer = table.handle("get_config", util::Json::object(), handle);
        if (!answer || (*answer)["apps"].size() != 50) {
            std::fprintf(stderr, "get_config failed\n");
            std::exit(1);
        }
        return (*answer)["cursor"]["apiKeySet"].get<bool>();
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    bool key_set = call();
    std::vector<double> ours, peer;
    std::size_t sink = 0;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        (void)call();
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        start = Clock::now();
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        sink += nlohmann::json::parse(text.str()).dump().size();
        peer.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    double a = median(ours), b = median(peer);
    std::printf(
        "%s (apiKeySet %s): get_config %.3f ms (goal <= 1 ms), JSON load + dump %.3f ms, "
        "ratio %.2f, load %.1f%s\n",
        label, key_set ? "true" : "false", a, b, a / b, load_average(), sink == 0 ? "?" : "");
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 201;
    char pattern[] = "/tmp/orvel-bench-config-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    fs::path home(pattern);
    ::setenv("HOME", pattern, 1);
    fs::create_directories(home / ".orvel-launcher");
    apps::install_lost_app_recovery();
    write_fixture(home);
    auto file = home / ".orvel-launcher" / "config.json";

    bench::BenchApp handle;
    run("no credential store", handle, file, rounds);
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        secrets::set_credential_store(platform::make_secret_service_store());
        if (secrets::store_api_key("sk-bench-key"))
            run("Secret Service", handle, file, rounds);
        else
            std::printf("Secret Service: not reachable, skipped\n");
        (void)secrets::remove_api_key();
    } else {
        std::printf("Secret Service: no session bus, skipped\n");
    }
    handle.state()->shutdown();
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
