#include "cursor/http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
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

// {"projectPaths": [...]} listing `count` paths inside the endpoint fixture's app.
std::string paths_body(std::size_t count) {
    std::string body = R"({"projectPaths":[)";
    for (std::size_t i = 0; i < count; ++i)
        body += (i ? ",\"" : "\"") + std::string("/w/shop/src/module-") + std::to_string(i) + "\"";
    return body + "]}";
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
        start(cursor::kHookServeLimits);
    }

    // The endpoint on a free port, with the given limits, in place of the one running.
    void start(const cursor::http::ServeLimits& limits) {
        server_.reset();
        for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
            port_ = testing_support::free_port();
            server_ = cursor::start_http_server(
                state_, port_,
                [this](auto&, auto, auto entry, auto, auto&, auto) {
                    std::lock_guard lock(mutex_);
                    runs_.push_back(entry.id);
                    ran_.notify_all();
                },
                limits);
        }
        ASSERT_TRUE(server_);
    }

    httplib::Result post(const std::string& body, std::optional<std::string> auth = {},
                         const std::string& type = "application/json") {
        httplib::Client client("127.0.0.1", port_);
        httplib::Headers headers;
        headers.emplace("Authorization", auth ? *auth : "Bearer " + token_);
        return client.Post(std::string(cursor::kHookRoute), headers, body, type);
    }
    std::size_t stored() { return cursor::get_cursor_events(*state_).size(); }
    // Sends `request` as it stands on a connection of its own and answers the head of the reply
    // (empty when the server only closed). With `half_close` the sending side is shut at once, so
    // that a body shorter than announced ends there; the server then drops the call unanswered.
    // Fails the test instead of waiting for ever.
    std::string raw(const std::string& request, bool half_close = false) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string reply;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            ADD_FAILURE() << "the endpoint took no connection";
            return reply;
        }
        std::size_t sent = 0;
        while (sent < request.size()) {
            auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;  // the server may refuse before reading everything
            sent += static_cast<std::size_t>(n);
        }
        if (half_close) ::shutdown(fd, SHUT_WR);
        char buffer[4096];
        while (reply.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) {
                ADD_FAILURE() << "no reply for: " << request.substr(0, 120);
                break;
            }
            auto got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
        return reply;
    }
    // The status of the first reply in `reply`, 0 when there is none.
    static int status_of(const std::string& reply) {
        if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) return 0;
        return std::stoi(reply.substr(9, 3));
    }
    // Nothing happened: no event stored or sent, no pipeline started.
    void expect_nothing_happened() {
        EXPECT_EQ(stored(), 0u);
        EXPECT_TRUE(app_.events().empty());
        std::lock_guard lock(mutex_);
        EXPECT_TRUE(runs_.empty());
    }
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
    auto bare = client.Post(std::string(cursor::kHookRoute), body, "application/json");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 401);
    EXPECT_EQ(bare->body, "");
    for (const std::string& auth : std::vector<std::string>{
             "Bearer " + std::string(64, '0'), "Basic " + token_, token_, "bearer " + token_,
             "Bearer " + token_.substr(1), "Bearer  " + token_, "Bearer " + token_ + "0",
             "Bearer " + token_.substr(0, 63) + "G", "Bearer "}) {
        auto refused = post(body, auth);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401) << auth;
        EXPECT_EQ(refused->body, "");
    }
    // The right token twice, or beside a wrong one, is no answer to the check either.
    auto head = "POST " + std::string(cursor::kHookRoute) +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    auto tail = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (const auto& twice :
         {"Authorization: Bearer " + token_ + "\r\nAuthorization: Bearer " + token_ + "\r\n",
          "Authorization: Bearer x\r\nAuthorization: Bearer " + token_ + "\r\n"})
        EXPECT_EQ(status_of(raw(head + twice + tail)), 401);
    // A body the endpoint could not read is not even looked at without the token.
    EXPECT_EQ(status_of(raw(head + "Content-Length: 3000000\r\n\r\n{")), 401);
    expect_nothing_happened();
}

TEST_F(HookEndpoint, RefusesOtherMethodsAndPathsWithTheTokenToo) {
    const std::string body = R"({"projectPaths":["/w/shop"]})";
    struct Case {
        std::string method;
        std::string path;
        int status;
    };
    const std::string route(cursor::kHookRoute);
    const std::vector<Case> cases = {
        {"GET", route, 405},          {"PUT", route, 405},
        {"DELETE", route, 405},       {"PATCH", route, 405},
        {"OPTIONS", route, 405},      {"HEAD", route, 405},
        {"POST", "/", 404},           {"POST", route + "/", 404},
        {"POST", "/cursor", 404},     {"POST", "/Cursor/agent-stopped", 404},
        {"GET", "/favicon.ico", 404}, {"POST", "/cursor/agent-stopped/../x", 404},
    };
    for (bool with_token : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.method + " " + c.path + (with_token ? " with" : " without"));
            auto request = c.method + " " + c.path +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                           (with_token ? "Authorization: Bearer " + token_ + "\r\n" : "") +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            auto reply = raw(request);
            EXPECT_EQ(status_of(reply), c.status);
            if (c.status == 405) {
                EXPECT_NE(reply.find("Allow: POST\r\n"), std::string::npos);
            }
        }
    }
    expect_nothing_happened();
}

TEST_F(HookEndpoint, AnswersOnlyItsOneRouteAndGrantsNoCrossOriginAccess) {
    httplib::Client client("127.0.0.1", port_);
    httplib::Headers auth{{"Authorization", "Bearer " + token_}, {"Origin", "http://evil.test"}};
    auto get = client.Get(std::string(cursor::kHookRoute), auth);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
    auto options = client.Options(std::string(cursor::kHookRoute), auth);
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
        {"the same key twice with the same value",
         R"({"projectPaths":["/w/shop"],"status":"completed","status":"completed"})",
         "application/json", 422},
        {"a form", "projectPath=%2Fw%2Fshop", "application/x-www-form-urlencoded", 415},
        {"JSON as text", R"({"projectPaths":["/w/shop"]})", "text/json", 415},
        {"an empty body", "", "application/json", 400},
        {"trailing text", R"({"projectPaths":["/w/shop"]} x)", "application/json", 400},
        {"two bodies", R"({"projectPaths":["/w/shop"]}{})", "application/json", 400},
        {"too large", "{\"x\":\"" + std::string(cursor::kHookBodyLimit, 'a') + "\"}",
         "application/json", 413},
        {"more paths than a call may list", paths_body(cursor::kHookMaxPaths + 1),
         "application/json", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = post(c.body, std::nullopt, c.type);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
    }
    // No content type at all.
    auto bare = "POST " + std::string(cursor::kHookRoute) +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
                "\r\nContent-Length: 2\r\n\r\n{}";
    EXPECT_EQ(status_of(raw(bare)), 415);
    expect_nothing_happened();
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
    EXPECT_TRUE(runs_.empty());
}

TEST_F(HookEndpoint, ACallListingMorePathsThanAnEditorHasIsRefusedAndHoldsNoOneUp) {
    // A deadline no test outlives: the big call stays held, its body all but whole, while the
    // real one is made, so that only a listener that goes on with others answers the real one.
    start({.request = {.body_bytes = cursor::kHookBodyLimit},
           .max_connections = cursor::kHookMaxConnections,
           .deadline = std::chrono::minutes(10)});
    // 60,000 paths, 1.4 MB: within the body's limit, far past what a call may list.
    auto flood = paths_body(60000);
    ASSERT_LT(flood.size(), cursor::kHookBodyLimit);
    auto request =
        "POST " + std::string(cursor::kHookRoute) + " HTTP/1.1\r\nAuthorization: Bearer " + token_ +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(flood.size()) +
        "\r\n\r\n" + flood;
    int big = testing_support::connect_loopback(port_);
    ASSERT_GE(big, 0);
    auto send_all = [&](std::string_view bytes) {
        while (!bytes.empty()) {
            auto n = ::send(big, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    };
    ASSERT_TRUE(send_all(std::string_view(request).substr(0, request.size() - 1)));

    // The bound only tells answered from never.
    auto call = [this](const std::string& body) {
        httplib::Client client("127.0.0.1", port_);
        client.set_connection_timeout(30);
        client.set_read_timeout(30);
        client.set_write_timeout(30);
        return client.Post(std::string(cursor::kHookRoute),
                           httplib::Headers{{"Authorization", "Bearer " + token_}}, body,
                           "application/json");
    };
    // Two, one after the other: the listener may take the first in together with the big one,
    // but by the second it has surely taken the big one in.
    for (int i = 0; i < 2; ++i) {
        auto real = call(R"({"projectPaths":["/w/shop"]})");
        ASSERT_TRUE(real) << i << ": " << httplib::to_string(real.error());
        EXPECT_EQ(real->body, R"({"appId":"a1","ok":true})");
    }

    // The big one was still held, unanswered, while the real ones were answered.
    pollfd held{big, POLLIN, 0};
    EXPECT_EQ(::poll(&held, 1, 0), 0) << "the big call was answered before it was whole";
    ASSERT_TRUE(send_all(std::string_view(request).substr(request.size() - 1)));
    std::string refused;
    char buffer[4096];
    for (pollfd p{big, POLLIN, 0}; ::poll(&p, 1, 30000) > 0;) {
        auto got = ::read(big, buffer, sizeof buffer);
        if (got <= 0) break;
        refused.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(big);
    EXPECT_EQ(status_of(refused), 400) << refused;
    EXPECT_NE(refused.find("at most 64 project paths"), std::string::npos) << refused;
    // Only the real calls were recorded; as many paths as the bound allows are still served.
    EXPECT_EQ(stored(), 2u);
    auto most = call(paths_body(cursor::kHookMaxPaths));
    ASSERT_TRUE(most);
    EXPECT_EQ(most->body, R"({"appId":"a1","ok":true})");
    ASSERT_TRUE(wait_for_runs(3));
}

// The listening sockets of this machine on `port`, as "address:port" in the kernel's hex form, from
// /proc/net/tcp (IPv4) or /proc/net/tcp6.
std::vector<std::string> listeners_on(const char* table, std::uint16_t port) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    std::vector<std::string> out;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.ends_with(wanted)) out.push_back(local);
    }
    return out;
}

TEST_F(HookEndpoint, ListensOnTheLoopbackAddressOnly) {
    char loopback[16];
    std::snprintf(loopback, sizeof loopback, "0100007F:%04X", port_);
    EXPECT_EQ(listeners_on("/proc/net/tcp", port_), std::vector<std::string>{loopback});
    EXPECT_TRUE(listeners_on("/proc/net/tcp6", port_).empty());
}

TEST_F(HookEndpoint, ASecondServerOnThePortIsDisabledAndTheFirstGoesOn) {
    auto state = cursor::make_cursor_state(app_, nullptr);
    testing::internal::CaptureStderr();
    auto second = cursor::start_http_server(state, port_, {});
    auto text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(text, "cursor http: could not bind 127.0.0.1:" + std::to_string(port_) +
                        " (port in use?) \u2014 Cursor hooks disabled\n");
    // The user learns it too, once, not only a terminal nobody reads.
    auto notices = app_.notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].body.starts_with(std::string(cursor::kHookPortNotice) +
                                            std::to_string(port_) + " "))
        << notices[0].body;
    auto answer = post(R"({"projectPaths":["/w/shop"]})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, R"({"appId":"a1","ok":true})");
    ASSERT_TRUE(wait_for_runs(1));
    EXPECT_TRUE(cursor::get_cursor_events(*state).empty());
}

// Random calls that each break at least one of the endpoint's rules, from a fixed seed so that a
// failure can be replayed: none may bring the server down, and none may cause anything.
TEST_F(HookEndpoint, RandomBrokenCallsCauseNothing) {
    std::mt19937 random(20261216);
    auto pick = [&](const auto& list) -> const auto& {
        return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(random)];
    };
    auto chance = [&](int percent) {
        return std::uniform_int_distribution<int>(0, 99)(random) < percent;
    };
    auto junk = [&](std::size_t max) {
        std::string out(std::uniform_int_distribution<std::size_t>(0, max)(random), '\0');
        for (auto& c : out) c = static_cast<char>(random());
        return out;
    };
    const std::string route(cursor::kHookRoute);
    const std::string good_body = R"({"projectPaths":["/w/shop"],"status":"completed"})";
    const std::vector<std::string> methods = {"GET",  "PUT",  "DELETE", "PATCH",  "OPTIONS",
                                              "HEAD", "P0ST", "post",   "CONNECT"};
    const std::vector<std::string> paths = {"/",
                                            route + "/",
                                            "/cursor",
                                            "/CURSOR/agent-stopped",
                                            route + "%00",
                                            "*",
                                            "//cursor/agent-stopped"};
    const std::vector<std::string> types = {"text/plain",
                                            "",
                                            "application/x-www-form-urlencoded",
                                            "multipart/form-data; boundary=x",
                                            "json",
                                            "application/jsonx"};
    auto wrong_token = [&] {
        auto bad = token_;
        bad[std::uniform_int_distribution<std::size_t>(0, bad.size() - 1)(random)] ^= 1;
        const std::vector<std::string> forms = {
            "Bearer " + bad, "Basic " + token_, token_, "Bearer " + token_.substr(0, 32), "",
            "Bearer"};
        return pick(forms);
    };
    auto broken_body = [&]() -> std::string {
        switch (std::uniform_int_distribution<int>(0, 4)(random)) {
            case 0:  // a strict prefix of an object is never a whole one
                return good_body.substr(
                    0, std::uniform_int_distribution<std::size_t>(0, good_body.size() - 1)(random));
            case 1:
                return R"({"projectPaths":["/w/shop"],"projectPaths":["/w/shop"]})";
            case 2:
                return std::string(std::uniform_int_distribution<std::size_t>(65, 3000)(random),
                                   '[');
            case 3:
                return R"({"projectPaths":"/w/shop","status":"completed"})";
            default:
                return "\x80" + junk(300);
        }
    };

    std::set<int> statuses;
    constexpr int kCalls = 1500;
    for (int i = 0; i < kCalls; ++i) {
        // The one rule broken for sure; the rest of the call may be right or wrong too.
        int broken = std::uniform_int_distribution<int>(0, 5)(random);
        std::string method = broken == 0 ? pick(methods) : "POST";
        std::string path = broken == 1 ? pick(paths) : route;
        std::string auth = broken == 2 ? wrong_token() : "Bearer " + token_;
        std::string type = broken == 3 ? pick(types) : "application/json";
        std::string body = broken == 4 ? broken_body() : good_body;
        if (chance(30)) body = broken_body();
        std::string request;
        if (broken == 5) {
            // Broken framing: junk in the request line or headers, or lengths that lie.
            switch (std::uniform_int_distribution<int>(0, 4)(random)) {
                case 0:
                    request = junk(200);
                    break;
                case 1:
                    request = "POST " + route + " HTTP/1.1\r\n" + junk(120) + "\r\n\r\n" + body;
                    break;
                case 2:
                    request = "POST " + route + " HTTP/1.1\r\nAuthorization: " + auth +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size() + 1 +
                                             std::uniform_int_distribution<int>(0, 5000)(random)) +
                              "\r\n\r\n" + body;
                    break;
                case 3:
                    request = "POST " + route + " HTTP/1.1\r\nAuthorization: " + auth +
                              "\r\nContent-Type: application/json\r\nTransfer-Encoding: "
                              "chunked\r\n\r\n" +
                              junk(64) + "\r\n";
                    break;
                default:
                    request =
                        "POST " + route + " HTTP/1.1\r\nX-Long: " +
                        std::string(std::uniform_int_distribution<int>(4000, 20000)(random), 'a') +
                        "\r\nAuthorization: Bearer " + token_ +
                        "\r\nContent-Type: application/json\r\nContent-Length: -" +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
                    break;
            }
        } else {
            request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
            if (!auth.empty()) request += "Authorization: " + auth + "\r\n";
            if (!type.empty()) request += "Content-Type: " + type + "\r\n";
            request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        }
        auto reply = raw(request, broken == 5);
        int status = status_of(reply);
        statuses.insert(status);
        ASSERT_NE(status, 200) << "call " << i << ": " << request.substr(0, 200);
        if (HasFailure()) break;
    }
    // Every kind of refusal was met on the way, and the server still answers.
    for (int status : {400, 401, 404, 405, 415, 422})
        EXPECT_TRUE(statuses.contains(status)) << status;
    auto alive = post(R"({"status":"aborted"})");
    ASSERT_TRUE(alive);
    EXPECT_EQ(alive->status, 200);
    expect_nothing_happened();
}

// Loopback connections to the endpoint that the test holds open: each sends `prefix` at once, and
// the trickling ones then send one byte of `trickled` after another from a thread of their own.
class Flood {
  public:
    Flood(std::uint16_t port, std::string prefix, std::string trickled)
        : port_(port), prefix_(std::move(prefix)), head_(std::move(trickled)) {}
    ~Flood() {
        stop();
        for (int fd : idle_) ::close(fd);
        for (auto& t : trickling_) ::close(t.fd);
    }
    bool open(std::size_t idle, std::size_t trickling) {
        for (std::size_t i = 0; i < idle + trickling; ++i) {
            int fd = connect_to(port_);
            if (fd < 0) return false;
            if (!prefix_.empty() && ::send(fd, prefix_.data(), prefix_.size(), MSG_NOSIGNAL) !=
                                        static_cast<ssize_t>(prefix_.size())) {
                ::close(fd);
                return false;
            }
            if (i < idle)
                idle_.push_back(fd);
            else
                trickling_.push_back({fd, 0});
        }
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (!stopping_) {
                for (auto& t : trickling_) {
                    char byte = head_[t.sent++ % head_.size()];
                    (void)::send(t.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                woken_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopping_; });
            }
        });
        return true;
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        woken_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // Whether the server has closed every one of them, waiting up to `within` for each.
    bool all_closed(std::chrono::seconds within) {
        auto deadline = std::chrono::steady_clock::now() + within;
        std::vector<int> fds = idle_;
        for (auto& t : trickling_) fds.push_back(t.fd);
        for (int fd : fds) {
            for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                pollfd p{fd, POLLIN, 0};
                if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                    return false;
                char buffer[512];
                auto got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got <= 0) break;  // closed (an answer before it, such as 408, is read past)
            }
        }
        return true;
    }
    static int connect_to(std::uint16_t port) { return testing_support::connect_loopback(port); }

  private:
    struct Trickle {
        int fd;
        std::size_t sent;
    };
    std::uint16_t port_;
    std::string prefix_;
    std::string head_;
    std::vector<int> idle_;
    std::vector<Trickle> trickling_;
    std::mutex mutex_;
    std::condition_variable woken_;
    bool stopping_ = false;
    std::thread thread_;
};

TEST_F(HookEndpoint, AFloodOfSlowOrIdleConnectionsCannotStarveARealCall) {
    // Some sit idle; some trickle a head that never ends; some, with the token, a body.
    Flood heads(port_, "",
                "POST /cursor/agent-stopped HTTP/1.1\r\nX-Slow: " + std::string(64, 'a'));
    ASSERT_TRUE(heads.open(150, 75));
    Flood bodies(port_,
                 "POST " + std::string(cursor::kHookRoute) + " HTTP/1.1\r\nAuthorization: Bearer " +
                     token_ +
                     "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n",
                 " ");
    ASSERT_TRUE(bodies.open(0, 75));

    // A real call is answered while they hold on. The bound only tells answered from never: far
    // past the endpoint's own deadline, so that a loaded machine is not taken for a starved call.
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(30);
    client.set_read_timeout(30);
    client.set_write_timeout(30);
    auto answer = client.Post(std::string(cursor::kHookRoute),
                              httplib::Headers{{"Authorization", "Bearer " + token_}},
                              R"({"projectPaths":["/w/shop"]})", "application/json");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->body, R"({"appId":"a1","ok":true})");

    // None of them outlives its deadline, however it trickles.
    EXPECT_TRUE(heads.all_closed(std::chrono::seconds(20)));
    EXPECT_TRUE(bodies.all_closed(std::chrono::seconds(20)));
    ASSERT_TRUE(wait_for_runs(1));
}

// At its bound the listener drops its oldest connection for a newcomer. With a deadline no test
// outlives, nothing else can make room for the real call in time: a listener that refused
// newcomers at its bound, or left them waiting, would not answer it.
TEST(HookListener, ANewcomerPastTheBoundPushesOutTheOldestConnection) {
    namespace http = cursor::http;
    constexpr std::size_t kBound = 4;
    http::Handlers handlers{
        .head = [](const http::Request&) { return std::optional<http::Response>(); },
        .request =
            [](const http::Request&) {
                return http::Response{.status = 200, .content_type = "text/plain", .body = "ok"};
            }};
    std::unique_ptr<http::Listener> listener;
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 5 && !listener; ++attempt) {
        port = testing_support::free_port();
        if (auto started = http::Listener::start(port, handlers,
                                                 {.request = {.body_bytes = 64},
                                                  .max_connections = kBound,
                                                  .deadline = std::chrono::minutes(10)}))
            listener = std::move(*started);
    }
    ASSERT_TRUE(listener);

    // Held idle, oldest first: the kernel hands them to the listener in this order.
    std::vector<int> idle;
    for (std::size_t i = 0; i < kBound; ++i) {
        idle.push_back(testing_support::connect_loopback(port));
        ASSERT_GE(idle.back(), 0);
    }
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(30);
    client.set_read_timeout(30);
    auto answer = client.Post("/", "{}", "application/json");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->body, "ok");

    // The oldest was closed for it, the others are still held.
    auto closed = [](int fd, int within_ms) {
        pollfd p{fd, POLLIN, 0};
        char byte;
        return ::poll(&p, 1, within_ms) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    };
    EXPECT_TRUE(closed(idle[0], 10000));
    for (std::size_t i = 1; i < kBound; ++i) EXPECT_FALSE(closed(idle[i], 0)) << i;
    for (int fd : idle) ::close(fd);
}

TEST_F(HookEndpoint, StoppingWaitsForNoConnectionItHolds) {
    Flood flood(port_, "",
                "POST /cursor/agent-stopped HTTP/1.1\r\nX-Slow: " + std::string(64, 'a'));
    ASSERT_TRUE(flood.open(4, 4));
    auto stopped = std::async(std::launch::async, [&] { server_.reset(); });
    bool at_once = stopped.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(at_once) << "the server waited for its connections";
    EXPECT_TRUE(flood.all_closed(std::chrono::seconds(10)));
    flood.stop();
}

TEST_F(HookEndpoint, ChunkedBodiesAreReadAndCountTowardTheLimit) {
    auto head = "POST " + std::string(cursor::kHookRoute) + " HTTP/1.1\r\nAuthorization: Bearer " +
                token_ + "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    auto chunked = [](std::string_view body, std::size_t size) {
        std::string out;
        for (std::size_t at = 0; at < body.size(); at += size) {
            auto part = body.substr(at, size);
            char line[32];
            std::snprintf(line, sizeof line, "%zx\r\n", part.size());
            out += line;
            out += part;
            out += "\r\n";
        }
        return out + "0\r\n\r\n";
    };
    // Past the limit whatever the chunks' sizes: refused before the body is all there.
    auto big = "{\"x\":\"" + std::string(cursor::kHookBodyLimit, 'a') + "\"}";
    for (std::size_t size : {std::size_t{65536}, cursor::kHookBodyLimit + 16}) {
        auto reply = raw(head + chunked(big, size));
        EXPECT_EQ(status_of(reply), 413) << size;
    }
    expect_nothing_happened();
    // Within it, read as the body it carries, with extensions and trailers skipped.
    auto good = chunked(R"({"projectPaths":["/w/shop"]})", 5);
    good.insert(good.find("\r\n"), ";ext=1");
    good.insert(good.size() - 2, "X-Trailer: 1\r\n");
    auto reply = raw(head + good);
    EXPECT_EQ(status_of(reply), 200) << reply;
    EXPECT_NE(reply.find(R"({"appId":"a1","ok":true})"), std::string::npos) << reply;
    ASSERT_TRUE(wait_for_runs(1));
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
