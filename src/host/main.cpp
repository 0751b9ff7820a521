// orvel-host: the backend without any window. It reads one JSON request per line on standard
// input, answers each on standard output, and prints every event and notification the backend
// produces meanwhile. Used by the integration tests and for diagnostics; not installed.
//
//   in:  {"id":1,"cmd":"get_config","args":{}}        {"cmd":"host.sleep","args":{"ms":500}}
//   out: {"id":1,"ok":true,"value":...}  {"id":1,"ok":false,"error":"..."}
//        {"event":"log-line","payload":{...}}  {"notify":"body"}
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "seam/app_handle.h"
#include "backend/app_state.h"
#include "backend/start.h"
#include "commands/table.h"
#include "apps/recovery.h"
#include "secrets/credentials.h"
#include "platform/secret_store.h"
#include "util/json.h"

namespace {

using util::Json;
using Clock = std::chrono::steady_clock;

class HostApp final : public seam::AppHandle {
public:
    void emit(std::string_view event, const Json& payload) override {
        Json line = Json::object();
        line["event"] = event;
        line["payload"] = payload;
        write_line(line);
    }

    void post_to_main(std::function<void()> work) override {
        {
            std::lock_guard lock(mutex_);
            posted_.push_back(std::move(work));
        }
        wake_.notify_all();
    }

    void notify(std::string_view body) override {
        Json line = Json::object();
        line["notify"] = body;
        write_line(line);
    }

    void notify_with_action(std::string body, std::string action_label,
                            std::function<void()> /*on_action*/) override {
        Json line = Json::object();
        line["notify"] = body;
        line["action"] = action_label;
        write_line(line);
    }

    bool popover_focused_and_visible() override { return false; }

    std::shared_ptr<backend::AppState> state() override { return state_; }
    void set_state(std::shared_ptr<backend::AppState> state) { state_ = std::move(state); }

    void write_line(const Json& line) {
        auto text = util::to_compact_json(line);
        std::lock_guard lock(out_mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    void push_input(std::optional<std::string> line) {
        {
            std::lock_guard lock(mutex_);
            if (line) input_.push_back(std::move(*line));
            else input_closed_ = true;
        }
        wake_.notify_all();
    }

    // Runs posted work until `deadline` (or, without one, until an input line is ready); answers
    // the next line, or none at end of input.
    std::optional<std::string> next_line() {
        std::unique_lock lock(mutex_);
        for (;;) {
            run_posted(lock);
            if (!input_.empty()) {
                auto line = std::move(input_.front());
                input_.pop_front();
                return line;
            }
            if (input_closed_) return std::nullopt;
            wake_.wait(lock, [&] { return !posted_.empty() || !input_.empty() || input_closed_; });
        }
    }

    void sleep_running_posted(std::chrono::milliseconds ms) {
        auto deadline = Clock::now() + ms;
        std::unique_lock lock(mutex_);
        for (;;) {
            run_posted(lock);
            if (Clock::now() >= deadline) return;
            wake_.wait_until(lock, deadline, [&] { return !posted_.empty(); });
        }
    }

private:
    void run_posted(std::unique_lock<std::mutex>& lock) {
        while (!posted_.empty()) {
            auto work = std::move(posted_.front());
            posted_.pop_front();
            lock.unlock();
            try {
                work();
            } catch (...) {
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> posted_;
    std::deque<std::string> input_;
    bool input_closed_ = false;
    std::mutex out_mutex_;
    std::shared_ptr<backend::AppState> state_;
};

Json answer_line(const Json& id, const commands::Answer& answer) {
    Json line = Json::object();
    line["id"] = id;
    line["ok"] = answer.has_value();
    if (answer) line["value"] = *answer;
    else line["error"] = answer.error();
    return line;
}

void serve(HostApp& app, const std::string& text) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) return;
    auto request = util::parse_json_strict(text);
    if (!request || !request->is_object()) {
        app.write_line(answer_line(nullptr, std::unexpected(request ? std::string("request is not an object")
                                                                    : request.error())));
        return;
    }
    Json id = request->contains("id") ? (*request)["id"] : Json(nullptr);
    auto cmd = request->value("cmd", std::string());
    Json args = request->contains("args") ? (*request)["args"] : Json::object();
    if (cmd == "host.sleep") {
        auto ms = args.is_object() && args.contains("ms") && args["ms"].is_number_unsigned()
                      ? args["ms"].get<std::uint64_t>()
                      : 0;
        app.sleep_running_posted(std::chrono::milliseconds(ms));
        app.write_line(answer_line(id, Json(nullptr)));
        return;
    }
    app.write_line(answer_line(id, commands::command_table().handle(cmd, args, app)));
}

}  // namespace

int main() {
    secrets::set_credential_store(platform::make_secret_service_store());
    apps::install_lost_app_recovery();
    static HostApp app;
    app.set_state(backend::make_app_state());
    try {
        backend::start(app, app.state());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
        return 1;
    }

    std::thread reader([] {
        std::string line;
        while (std::getline(std::cin, line)) app.push_input(line);
        app.push_input(std::nullopt);
    });
    reader.detach();

    while (auto line = app.next_line()) serve(app, *line);
    std::fflush(stdout);
    // Workers may still run; end without tearing down what they use.
    ::_exit(0);
}
