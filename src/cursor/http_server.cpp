/*
 * Serves the hook call that reports an agent's stop and starts a build of the app it concerns. The
 * listener passes each request first through the check of path, method and token, then, with its
 * body, through the media type and JSON checks. What is left is matched by folder against the
 * configured apps, and the build is handed to a worker from the shared state's runs. Refusals
 * before that point are HTTP errors, while later outcomes are a 200 whose JSON carries "ok".
 */
#include "cursor/http_server.h"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/store.h"
#include "cursor/hook_token.h"
#include "cursor/http_listener.h"
#include "cursor/pipeline.h"
#include "seam/notify.h"
#include "util/text.h"

namespace cursor {
namespace {

// The largest depth the parse callback lets through: 64 passes, 65 throws.
constexpr int kMaxBodyDepth = 64;

// Thrown from the parse callback. It is a type of its own, not a std::exception, so it gets its
// own message and the general handler would not catch it.
struct TooDeep {};

// Compact, keys sorted: the form every answer of the endpoint takes.
std::string answer_text(const util::Json& answer) {
    // The replace handler puts a replacement character where a string is not valid UTF-8; the
    // default handler would throw instead.
    return nlohmann::json(answer).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Differences are gathered over the whole length, with no early exit, so the time taken does not
// tell where the first wrong byte is. Only a wrong length returns at once.
bool tokens_equal(std::string_view given, std::string_view expected) {
    if (given.size() != expected.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < given.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return diff == 0;
}

// Parameters and case do not count: "Application/JSON; charset=utf-8" passes, and so does a
// suffixed type such as "application/vnd.api+json".
bool is_json_content_type(std::string value) {
    value = value.substr(0, value.find(';'));
    std::string lower;
    for (char c : util::trim(value))
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lower == "application/json" ||
           (lower.starts_with("application/") && lower.ends_with("+json"));
}

// True only strictly below b. The slash check keeps "/w/app2" out of "/w/app", and the size check
// comes first so that a[b.size()] exists.
bool inside(const std::string& a, const std::string& b) {
    return a.size() > b.size() && a.starts_with(b) && a[b.size()] == '/';
}

std::string join(const std::vector<std::string>& paths) {
    std::string out;
    for (const auto& p : paths) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

}  // namespace

// Text that is not JSON, nests too deeply or lists too many paths gives 400; JSON of the wrong
// shape gives 422. Missing keys keep the defaults of AgentStoppedBody, and unknown keys are
// ignored.
std::expected<AgentStoppedBody, std::pair<int, std::string>> parse_agent_stopped_body(
    std::string_view text) {
    util::Json value;
    try {
        auto guard = [](int depth, util::Json::parse_event_t, util::Json&) {
            if (depth > kMaxBodyDepth) throw TooDeep{};
            return true;
        };
        // Checked first for syntax and depth, then strictly for repeated keys.
        value = util::Json::parse(text.begin(), text.end(), guard);
    } catch (const TooDeep&) {
        return std::unexpected(std::pair{400, std::string("JSON nests too deeply")});
    } catch (const std::exception&) {
        return std::unexpected(
            std::pair{400, std::string("Failed to parse the request body as JSON")});
    }
    // Runs only on text the guarded parse accepted, so a failure here is reported as 422 with the
    // strict parser's own text, and its result replaces the first one.
    auto strict = util::parse_json_strict(text);
    if (!strict) return std::unexpected(std::pair{422, strict.error()});
    value = std::move(*strict);
    if (!value.is_object())
        return std::unexpected(std::pair{422, std::string("the body must be a JSON object")});

    AgentStoppedBody body;
    auto wrong = [](std::string_view key, std::string_view expected) {
        return std::unexpected(std::pair{422, fmt::format("`{}` must be {}", key, expected)});
    };
    if (auto it = value.find("projectPath"); it != value.end()) {
        if (!it->is_string()) return wrong("projectPath", "a string");
        body.project_path = it->get<std::string>();
    }
    if (auto it = value.find("projectPaths"); it != value.end()) {
        if (!it->is_array()) return wrong("projectPaths", "a list of strings");
        // The count is checked before any entry is copied, and a list that is too long refuses the
        // whole call instead of being cut.
        if (it->size() > kHookMaxPaths)
            return std::unexpected(
                std::pair{400, fmt::format("at most {} project paths per call; this one lists {}",
                                           kHookMaxPaths, it->size())});
        for (const auto& entry : *it) {
            if (!entry.is_string()) return wrong("projectPaths", "a list of strings");
            body.project_paths.push_back(entry.get<std::string>());
        }
    }
    // A null status is treated like a missing one, and agent_stopped goes on in both cases.
    if (auto it = value.find("status"); it != value.end() && !it->is_null()) {
        if (!it->is_string()) return wrong("status", "a string or null");
        body.status = it->get<std::string>();
    }
    return body;
}

// Picks the app whose folder shares the longest path with any of those given. For the folder
// "/w/app", the path "/w/app/src" ranks 6, the folder's length, while its parent "/w" ranks only
// 2. None when no path leads to an app.
std::optional<config::AppEntry> match_app_for_paths(const config::LauncherConfig& config,
                                                    const std::vector<std::string>& paths) {
    // The apps' folders are canonicalised once for the call, not again for every path.
    auto roots = config::app_roots(config);
    std::optional<std::size_t> chosen;
    std::size_t best_rank = 0;
    for (const auto& path : paths) {
        auto c = config::canonical_project_path(path);
        if (c.empty()) continue;
        auto found = config::find_app_in_roots(roots, c);
        if (!found) continue;
        const auto& s = roots[*found].subfolder;
        // The rank for a match that none of the comparisons below explains: it still beats having
        // no match, but loses to a longer one.
        std::size_t rank = 1;
        if (c == s)
            rank = c.size();
        else if (inside(c, s))
            rank = s.size();
        else if (inside(s, c))
            rank = c.size();
        // Strictly greater, so on a tie the earlier path keeps its app.
        if (rank > best_rank) {
            best_rank = rank;
            chosen = *found;
        }
    }
    if (!chosen) return std::nullopt;
    // The index was found in `roots` but is used on config.apps, so the two must list the apps in
    // the same order.
    return config.apps[*chosen];
}

util::Json agent_stopped(CursorState& state, const AgentStoppedBody& body,
                         const PipelineRunner& runner) {
    util::Json answer = util::Json::object();
    // Only a missing status or exactly "completed" goes on; any other is skipped with ok true and
    // leaves no event.
    if (body.status && *body.status != "completed") {
        answer["ok"] = true;
        answer["reason"] = "status";
        answer["skipped"] = true;
        return answer;
    }
    // Blank entries are dropped, and the single path goes last, so the listed paths win a tie in
    // match_app_for_paths.
    std::vector<std::string> paths;
    for (const auto& p : body.project_paths)
        if (!util::trim(p).empty()) paths.push_back(p);
    if (!util::trim(body.project_path).empty()) paths.push_back(body.project_path);
    if (paths.empty()) {
        answer["error"] = "missing project path";
        answer["ok"] = false;
        return answer;
    }
    auto joined = join(paths);
    // Recorded before the config is read, so the stop shows up even when building on stop is
    // turned off or no app matches.
    push_event(state, "agent_stopped", "Agent iteration ended for " + joined, std::nullopt,
               "received");

    auto config = config::load_config();
    if (!config.cursor.auto_build_on_stop) {
        answer["ok"] = true;
        answer["skipped"] = true;
        return answer;
    }
    auto app = match_app_for_paths(config, paths);
    if (!app) {
        push_event(state, "error", "No app registered for path(s) " + joined, std::nullopt,
                   "error");
        answer["error"] = "app not found";
        answer["ok"] = false;
        return answer;
    }
    // An empty runner stands for the real pipeline; a caller can pass its own to replace it.
    auto run = runner ? runner : PipelineRunner(run_build_restart_pipeline);
    bool spawned = false;
    // The entry and the settings are copied into the worker because `app` and `config` end with
    // this call. The handle and the runs are references into the state, which must therefore
    // outlive the worker. An exception from spawn is handled like a refusal to start.
    try {
        // The worker holds no share of the state: the state's owner joins it.
        spawned = state.runs.spawn([run, &handle = state.app, &runs = state.runs,
                                    pm = state.process_manager, entry = *app,
                                    settings = config.cursor](std::stop_token stop) {
            run(handle, pm, entry, settings, runs, stop);
        });
    } catch (...) {
        spawned = false;
    }
    if (!spawned)
        std::fprintf(stderr, "cursor http: could not start the build for %s\n", app->name.c_str());
    // Names the app that matched; the outcome of the build is no part of the answer.
    answer["appId"] = app->id;
    answer["ok"] = true;
    return answer;
}

struct HookServer::Impl {
    std::unique_ptr<http::Listener> listener;
};

HookServer::HookServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
// Deleting it destroys the listener, which stops the serving.
HookServer::~HookServer() = default;

namespace {

http::Response plain(int status, std::string reason) {
    return {
        .status = status, .content_type = "text/plain; charset=utf-8", .body = std::move(reason)};
}

// Path, method and token, before a byte of the body is read.
std::optional<http::Response> check_head(const http::Request& req,
                                         const std::optional<std::string>& expected) {
    // The order decides the answer: a wrong path gets 404 whatever its method or token, and a
    // wrong method gets 405 even without a token.
    if (req.path != kHookRoute) return http::Response{.status = 404};
    if (req.method != "POST") return http::Response{.status = 405, .headers = {{"Allow", "POST"}}};
    // Exactly one Authorization header is accepted. The tests before tokens_equal also guard the
    // access to given[0] and *expected. The whole value is compared, "Bearer " included, so case
    // counts.
    auto given = req.header_values("Authorization");
    if (!expected || given.size() != 1 || !tokens_equal(given[0], *expected))
        return http::Response{.status = 401};
    return std::nullopt;
}

// The media type is checked before the body is parsed. Whatever agent_stopped returns goes out as
// 200, "app not found" included, so a caller has to read "ok".
http::Response handle_call(CursorState& state, const http::Request& req,
                           const PipelineRunner& runner) {
    if (!is_json_content_type(std::string(req.header("Content-Type"))))
        return plain(415, "Expected request with `Content-Type: application/json`");
    auto body = parse_agent_stopped_body(req.body);
    if (!body) return plain(body.error().first, body.error().second);
    return {.status = 200,
            .content_type = "application/json",
            .body = answer_text(agent_stopped(state, *body, runner))};
}

}  // namespace

std::unique_ptr<HookServer> start_http_server(std::shared_ptr<CursorState> state,
                                              std::uint16_t port, PipelineRunner runner,
                                              const http::ServeLimits& limits) {
    // Read once: the handler below keeps its own copy, so a token that changes later counts only
    // after the server is started again.
    auto token = hook_token();
    // Without a token nobody can be let in; the endpoint still listens so the port stays ours.
    std::optional<std::string> expected;
    if (token && is_valid_hook_token(*token)) expected = "Bearer " + *token;

    // Both closures hold what they need by value, and the second shares ownership of the state, so
    // the state lives at least as long as the listener keeps its handlers.
    http::Handlers handlers{
        .head = [expected](const http::Request& req) { return check_head(req, expected); },
        .request = [state,
                    runner](const http::Request& req) { return handle_call(*state, req, runner); }};
    auto listener = http::Listener::start(port, std::move(handlers), limits);
    if (!listener) {
        std::fprintf(stderr,
                     "cursor http: could not bind 127.0.0.1:%u (port in use?) \u2014 Cursor hooks "
                     "disabled\n",
                     static_cast<unsigned>(port));
        // Standard error is seen by nobody who started the program from the desktop.
        seam::send_notification(
            state->app, seam::kTitle,
            fmt::format("{}{} on 127.0.0.1 could not be opened (is another program using it?), "
                        "so an agent's stop builds nothing until the launcher starts again with "
                        "the port free.",
                        kHookPortNotice, port));
        // Null tells the caller that there is no endpoint; the failure has been reported by now.
        return nullptr;
    }
    auto impl = std::make_unique<HookServer::Impl>();
    // The listener has been serving since start returned, so a call may be handled before the
    // caller has the HookServer. From here on that object's lifetime decides how long the port is
    // served.
    impl->listener = std::move(*listener);
    return std::make_unique<HookServer>(std::move(impl));
}

}  // namespace cursor
