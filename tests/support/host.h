// Drives a real orvel-host child: requests in, answers, events and notifications out.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cursor/http_server.h"
#include "util/json.h"

extern char** environ;

namespace testing_support {

class HostProcess {
  public:
    // Starts the host with HOME set to `home`; `extra_env` adds or replaces variables.
    // `launcher`, when given, is the start of the command line that runs the host (a program
    // that changes its user, say), the host's path following it.
    explicit HostProcess(const std::filesystem::path& home, std::vector<std::string> extra_env = {},
                         std::vector<std::string> launcher = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v(*e);
            if (!v.starts_with("HOME=")) env.push_back(v);
        }
        env.push_back("HOME=" + home.string());
        for (auto& e : extra_env) env.push_back(e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        launcher.push_back(ORVEL_HOST_PATH);
        std::vector<char*> argv;
        for (auto& a : launcher) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            throw std::runtime_error("spawn orvel-host");
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_host_ = in[1];
        from_host_ = out[0];
    }

    ~HostProcess() {
        close_input();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (from_host_ >= 0) ::close(from_host_);
    }

    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    void send_line(const std::string& line) {
        std::string text = line + "\n";
        if (::write(to_host_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("write to host");
    }

    // Sends one command and waits for its answer; events that arrive meanwhile are kept.
    util::Json call(const std::string& cmd, const util::Json& args = util::Json::object(),
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        int id = ++next_id_;
        util::Json request = {{"id", id}, {"cmd", cmd}, {"args", args}};
        send_line(util::to_compact_json(request));
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (auto line = next_line(deadline)) {
            if (line->contains("id") && (*line)["id"] == id) return *line;
            record(*line);
        }
        throw std::runtime_error("no answer from host for " + cmd);
    }

    // Lets background work run in the host for `ms`, collecting what it prints.
    void sleep(int ms) { call("host.sleep", {{"ms", ms}}, std::chrono::milliseconds(ms + 30000)); }

    // Waits until an event named `name` has arrived (or the timeout passes).
    std::optional<util::Json> wait_event(
        const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (std::size_t i = consumed_; i < events_.size(); ++i)
                if (events_[i]["event"] == name) {
                    consumed_ = i + 1;
                    return events_[i]["payload"];
                }
            auto line = next_line(deadline);
            if (!line) return std::nullopt;
            record(*line);
        }
    }

    // Closes the host's input: it ends once its answers are written. Answers its exit status.
    int finish() {
        close_input();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (auto line = next_line(deadline)) record(*line);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The next answer line, whatever its id; events and notifications meanwhile are kept.
    std::optional<util::Json> next_answer(
        std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (auto line = next_line(deadline)) {
            if (!line->contains("event") && !line->contains("notify")) return line;
            record(*line);
        }
        return std::nullopt;
    }

    const std::vector<util::Json>& events() const { return events_; }
    const std::vector<std::string>& notifications() const { return notifications_; }
    // Every event line read so far, as the host wrote it.
    const std::vector<std::string>& event_texts() const { return event_texts_; }

  private:
    void close_input() {
        if (to_host_ >= 0) ::close(to_host_);
        to_host_ = -1;
    }

    void record(const util::Json& line) {
        if (line.contains("event")) {
            events_.push_back(line);
        } else if (line.contains("notify")) {
            // Hosts of tests run side by side on the configured hook port, and which of them
            // gets it is chance: the notice of the others is no part of what a test checks here
            // (the endpoint's own tests check it).
            auto text = line["notify"].get<std::string>();
            if (!text.starts_with(cursor::kHookPortNotice))
                notifications_.push_back(std::move(text));
        }
    }

    std::optional<util::Json> next_line(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                auto text = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                auto parsed = util::parse_json_strict(text);
                if (!parsed)
                    throw std::runtime_error("host printed a line that is not JSON: " + text);
                if (parsed->contains("event")) event_texts_.push_back(text);
                return *parsed;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd pfd{from_host_, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            ssize_t n = ::read(from_host_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int to_host_ = -1;
    int from_host_ = -1;
    int next_id_ = 0;
    std::string buffer_;
    std::vector<util::Json> events_;
    std::size_t consumed_ = 0;
    std::vector<std::string> notifications_;
    std::vector<std::string> event_texts_;
};

}  // namespace testing_support
