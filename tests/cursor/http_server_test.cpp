#include "cursor/http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "caches/recording_app.h"
#include "config/store.h"
#include "cursor/cursor_fixture.h"
#include "cursor/hook_token.h"
#include "support/ports.h"

namespace {

using testing_support::RecordingApp;

config::AppEntry app_at(std::string id, std::string folder,
                        std::optional<std::string> editor = std::nullopt) {
    config::AppEntry app;
    app.id = id;
    app.name = "App " + id;
    app.subfolder = std::move(folder);
    app.cursor_project_path = std::move(editor);
    return app;
}

TEST(HookMatching, PicksTheAppOwningTheWorkspace) {
    struct Case {
        const char* name;
        std::vector<config::AppEntry> apps;
        std::vector<std::string> paths;
        std::optional<std::string> chosen;
    };
    const std::vector<Case> cases = {
        {"apps nested in the workspace: the first",
         {app_at("x", "/w/x"), app_at("y", "/w/y")},
         {"/w"},
         "x"},
        {"the deepest enclosing folder",
         {app_at("w", "/w"), app_at("x", "/w/x")},
         {"/w/x/src"},
         "x"},
        {"equal ranks keep the earlier path",
         {app_at("x", "/w/x"), app_at("y", "/w/y")},
         {"/w/x", "/w/y/z"},
         "x"},
        {"found through the editor folder only ranks 1",
         {app_at("e", "/elsewhere", "/w/p"), app_at("p", "/w/p/sub")},
         {"/w/p", "/w/p/sub"},
         "p"},
        {"a trailing slash is no different", {app_at("x", "/w/x")}, {"/w/x/"}, "x"},
        {"nothing matches", {app_at("x", "/w/x")}, {"/v", "/"}, std::nullopt},
        {"no apps", {}, {"/w"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::LauncherConfig config;
        config.apps = c.apps;
        auto found = cursor::match_app_for_paths(config, c.paths);
        EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.chosen);
    }
}

// A live endpoint on a free port whose pipeline runs are recorded instead of building.
class HookEndpoint : public testing_support::CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        token_ = cursor::hook_token().value();
        state_ = cursor::make_cursor_state(app_, nullptr);
        config::LauncherConfig config;
        config.apps.push_back(app_at("a1", "/w/shop"));
        ASSERT_TRUE(config::save_config(config));
        for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
            port_ = testing_support::free_port();
            server_ =
                cursor::start_http_server(state_, port_, [this](auto&, auto, auto entry, auto) {
                    std::lock_guard lock(mutex_);
                    runs_.push_back(entry.id);
                    ran_.notify_all();
                });
        }
        ASSERT_TRUE(server_);
    }

    httplib::Result post(const std::string& body, std::optional<std::string> auth = {},
                         const std::string& type = "application/json") {
        httplib::Client client("127.0.0.1", port_);
        httplib::Headers headers;
        headers.emplace("Authorization", auth ? *auth : "Bearer " + token_);
        return client.Post(std::string(cursor::HOOK_ROUTE), headers, body, type);
    }
    std::size_t stored() { return cursor::get_cursor_events(*state_).size(); }
    bool wait_for_runs(std::size_t n) {
        std::unique_lock lock(mutex_);
        return ran_.wait_for(lock, std::chrono::seconds(20), [&] { return runs_.size() >= n; });
    }

    RecordingApp app_;
    std::shared_ptr<cursor::CursorState> state_;
    std::string token_;
    std::uint16_t port_ = 0;
    std::unique_ptr<cursor::HookServer> server_;
    std::mutex mutex_;
    std::condition_variable ran_;
    std::vector<std::string> runs_;
};

TEST_F(HookEndpoint, RefusesCallsWithoutTheTokenBeforeAnythingHappens) {
    const std::string body = R"({"projectPaths":["/w/shop"]})";
    httplib::Client client("127.0.0.1", port_);
    auto bare = client.Post(std::string(cursor::HOOK_ROUTE), body, "application/json");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 401);
    EXPECT_EQ(bare->body, "");
    for (std::string auth : {"Bearer " + std::string(64, '0'), "Basic " + token_, token_,
                             "bearer " + token_, "Bearer " + token_.substr(1)}) {
        auto refused = post(body, auth);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401) << auth;
    }
    EXPECT_EQ(stored(), 0u);
    EXPECT_TRUE(app_.events().empty());
    EXPECT_TRUE(runs_.empty());
}

TEST_F(HookEndpoint, AnswersOnlyItsOneRouteAndGrantsNoCrossOriginAccess) {
    httplib::Client client("127.0.0.1", port_);
    httplib::Headers auth{{"Authorization", "Bearer " + token_}, {"Origin", "http://evil.test"}};
    auto get = client.Get(std::string(cursor::HOOK_ROUTE), auth);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
    auto options = client.Options(std::string(cursor::HOOK_ROUTE), auth);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->status, 405);
    auto other = client.Post("/other", auth, "{}", "application/json");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404);
    auto ok = post(R"({"status":"error"})");
    ASSERT_TRUE(ok);
    for (const auto* response : {&*get, &*options, &*ok})
        for (const auto& [name, value] : response->headers)
            EXPECT_FALSE(name.starts_with("Access-Control")) << name;
}

TEST_F(HookEndpoint, RejectsBodiesItCannotRead) {
    struct Case {
        const char* name;
        std::string body;
        std::string type;
        int status;
    };
    const std::vector<Case> cases = {
        {"no JSON content type", R"({"projectPaths":["/w/shop"]})", "text/plain", 415},
        {"not JSON", "{nope", "application/json", 400},
        {"nested too deeply", std::string(200, '[') + std::string(200, ']'), "application/json",
         400},
        {"not an object", "[]", "application/json", 422},
        {"paths of the wrong type", R"({"projectPaths":"/w/shop"})", "application/json", 422},
        {"status of the wrong type", R"({"status":3})", "application/json", 422},
        {"a key given twice", R"({"projectPath":"/a","projectPath":"/b"})", "application/json",
         422},
        {"too large", "{\"x\":\"" + std::string(cursor::HOOK_BODY_LIMIT, 'a') + "\"}",
         "application/json", 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = post(c.body, std::nullopt, c.type);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
    }
    EXPECT_EQ(stored(), 0u);
}

TEST_F(HookEndpoint, AnswersEachCaseAndStoresWhatItReceived) {
    struct Case {
        const char* name;
        std::string body;
        std::string answer;
        std::size_t stored_after;
    };
    const std::vector<Case> cases = {
        {"status other than completed", R"({"status":"error","projectPaths":["/w/shop"]})",
         R"({"ok":true,"reason":"status","skipped":true})", 0},
        {"blank paths only", R"({"projectPath":"  ","projectPaths":[""]})",
         R"({"error":"missing project path","ok":false})", 0},
        {"no app", R"({"projectPaths":["/v/other"]})", R"({"error":"app not found","ok":false})",
         2},
        {"no status counts as completed", R"({"projectPaths":["/w/shop/src"]})",
         R"({"appId":"a1","ok":true})", 3},
        {"null status too", R"({"projectPath":"/w/shop","status":null,"extra":1})",
         R"({"appId":"a1","ok":true})", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = post(c.body);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, c.answer);
        EXPECT_EQ(stored(), c.stored_after);
    }
    auto events = cursor::get_cursor_events(*state_);
    EXPECT_EQ(events[0].kind, "agent_stopped");
    EXPECT_EQ(events[0].message, "Agent iteration ended for /v/other");
    EXPECT_EQ(events[1].kind, "error");
    EXPECT_EQ(events[1].message, "No app registered for path(s) /v/other");
    EXPECT_EQ(events[1].app_id, std::nullopt);
    ASSERT_TRUE(wait_for_runs(2));
    EXPECT_EQ(runs_, (std::vector<std::string>{"a1", "a1"}));
}

TEST_F(HookEndpoint, JoinsThePathsInTheirOrderDroppingBlankOnes) {
    auto answer = post(R"({"projectPaths":["/w/a/","  "],"projectPath":"/w/b"})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(cursor::get_cursor_events(*state_).at(0).message,
              "Agent iteration ended for /w/a/, /w/b");
}

TEST_F(HookEndpoint, WithBuildingOnStopOffTheCallIsOnlyRecorded) {
    ASSERT_TRUE(config::update_config([](auto& c) { c.cursor.auto_build_on_stop = false; }));
    auto answer = post(R"({"projectPaths":["/w/shop"]})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, R"({"ok":true,"skipped":true})");
    EXPECT_EQ(stored(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(runs_.empty());
}

TEST_F(HookEndpoint, APortInUseDisablesTheEndpointWithOneLine) {
    testing::internal::CaptureStderr();
    auto second = cursor::start_http_server(state_, port_, {});
    auto text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(text, "cursor http: could not bind 127.0.0.1:" + std::to_string(port_) +
                        " (port in use?) \u2014 Cursor hooks disabled\n");
}

TEST_F(HookEndpoint, WithoutATokenEveryCallIsRefused) {
    server_.reset();
    store_->set_refuse(true);
    auto server = cursor::start_http_server(state_, port_, {});
    ASSERT_TRUE(server);
    auto answer = post(R"({"projectPaths":["/w/shop"]})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401);
}

}  // namespace
