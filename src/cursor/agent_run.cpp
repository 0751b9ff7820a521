/*
 * Runs the command-line agent on a worker thread and reports its course to the page as log lines
 * and events. Both public launchers build a Run, a self-contained copy of what the worker needs,
 * and pass it to launch, which announces the run and starts the worker. The worker finds the
 * program, spawns it, collects its output until it ends, and then replays that output to the log.
 * A RunForm holds the differences between the two kinds of run, so they share every step. Once the
 * start has been announced, the paths through launch and worker lead to a finished event, so the
 * page is not left waiting.
 */
#include "cursor/agent_run.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stop_token>

#include <fmt/format.h>

#include "config/store.h"
#include "cursor/cli.h"
#include "cursor/events.h"
#include "process/manager.h"
#include "seam/app_handle.h"
#include "seam/notify.h"
#include "secrets/credentials.h"
#include "util/fs.h"
#include "util/spawn.h"
#include "util/text.h"

namespace cursor {
namespace {

// The constants in which the two forms differ.
struct RunForm {
    // Also forms the run's log mode, so it ties the log lines to the started and finished events.
    std::string_view custom_id;
    std::string_view start_kind;
    std::string_view start_message;  // {} is the app's name
    std::string_view first_line;
    std::string_view command;
    std::string_view spawn_failure;  // {} is the system's error text
    std::string_view done_kind;
    // Drops a stream that holds nothing but white space instead of logging its empty lines.
    bool skip_blank_streams;
    // Sends a desktop notification when the run ends with a nonzero code, except when it was
    // stopped.
    bool notify_failure;
};

constexpr RunForm kAgentForm{
    kAgentCustomId,
    "agent_launch",
    "Launched agent for {}",
    "Running Cursor agent\u2026",
    "cursor agent",
    "cursor agent failed: {}. Open Setup Cursor and set the full path from `which agent`.",
    "agent_done",
    false,
    false};

constexpr RunForm kFixForm{
    kFixCustomId,
    "cursor_fix",
    "Launching cursor agent fix for {}",
    "Running Cursor agent fix\u2026",
    "cursor agent fix",
    "cursor agent CLI failed: {}. Open Setup Cursor and set the full path from `which agent`.",
    "cursor_fix_done",
    true,
    true};

// Everything a run carries to its worker, copied at launch. The key lives only here and in the
// agent's environment.
struct Run {
    // Points at one of the static constants above, so it stays valid on the worker thread.
    const RunForm* form;
    // Not owned: the app handle must outlive the worker. The log store below is shared and kept
    // alive by the run itself.
    seam::AppHandle* app;
    std::shared_ptr<logs::LogStore> logs;
    std::string app_id;
    std::string app_name;
    std::string cli_path;
    std::optional<std::string> api_key;
    std::string prompt;
    std::string mode;
    std::string log_key;
    std::string folder;
};

void system_line(const Run& run, const std::string& text) {
    logs::push_log_and_emit(*run.logs, *run.app, run.app_id, run.mode, "system", text);
}

// The page matches this event to its started event by app id and custom id, so both must carry the
// same values.
void emit_finished(const Run& run, int exit_code) {
    util::Json payload = util::Json::object();
    payload["appId"] = run.app_id;
    payload["customId"] = run.form->custom_id;
    payload["exitCode"] = exit_code;
    seam::emit_safely(*run.app, "custom-command-finished", payload);
}

// Raw bytes, decoded only after capture ends, so a character split between two reads is not
// damaged.
struct Captured {
    std::string out;
    std::string err;
};

// Reads both pipes until both end, or until the agent has ended and the grace has passed, or
// until a stop is asked for.
Captured capture_until_exit(util::Child& child, const std::stop_token& stop) {
    Captured captured;
    std::string* sinks[2] = {&captured.out, &captured.err};
    util::UniqueFd* fds[2] = {&child.out, &child.err};
    // Unset while the agent runs, so output has no time limit until then. It is set once, when the
    // exit is first seen, and later output does not extend it.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    char buffer[65536];
    for (;;) {
        // The poll list is rebuilt each round from the pipes still open, and `index` maps its
        // slots back. With stdout closed, stderr sits in slot 0 and index[0] is 1, so its bytes
        // still reach captured.err.
        pollfd polled[2];
        int open = 0;
        int index[2];
        for (int i = 0; i < 2; ++i) {
            if (!fds[i]->valid()) continue;
            polled[open] = {fds[i]->get(), POLLIN, 0};
            index[open++] = i;
        }
        if (open == 0 || stop.stop_requested()) break;
        if (!deadline && child.has_exited())
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOutputGraceMs);
        if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
        // The 200 ms limit lets the loop notice a stop request or the agent's exit even while both
        // pipes are silent.
        int ready = ::poll(polled, static_cast<nfds_t>(open), 200);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < open; ++k) {
            // A hang-up also leads to a read, because data may still be waiting in the pipe. The
            // pipe is closed only when read reports the end or a lasting error; an interrupted or
            // empty read is tried again next round.
            if (!(polled[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int i = index[k];
            ssize_t got = ::read(fds[i]->get(), buffer, sizeof buffer);
            if (got > 0)
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                fds[i]->reset();
        }
    }
    // After a stop or the grace period the pipes may still be open; closing them here means a
    // process left behind cannot tie up these descriptors.
    child.out.reset();
    child.err.reset();
    return captured;
}

void replay_stream(const Run& run, const std::string& text, std::string_view stream) {
    if (run.form->skip_blank_streams && util::trim(text).empty()) return;
    for (const auto& line : split_output_lines(text)) {
        logs::push_log_and_emit(*run.logs, *run.app, run.app_id, run.mode, stream, line);
    }
}

// Counts decoded characters, not bytes, so the cut never falls inside a multi-byte sequence.
std::string first_chars(const std::string& text, std::size_t count) {
    auto decoded = util::decode_utf8(text);
    if (decoded.size() > count) decoded.resize(count);
    return util::encode_utf8(decoded);
}

// Waits for the agent to end; false (the agent killed with its tree and reaped elsewhere) when a
// stop is asked for first. An agent that closed its pipes may still run for ever.
bool wait_unless_stopped(util::Child& child, const std::stop_token& stop) {
    while (!child.has_exited()) {
        if (!util::sleep_for(stop, std::chrono::milliseconds(50))) {
            process::kill_child(std::move(child));
            return false;
        }
    }
    return true;
}

// The worker's steps; answers the exit code for the end event, none when the run was stopped.
std::optional<int> work(const Run& run, const std::stop_token& stop) {
    // A missing program is treated as a failed run with code 1: the user gets the reason in the
    // log and as an event, and the worker then sends the finished event.
    auto resolved = resolve_cursor_cli(run.cli_path);
    if (!resolved) {
        system_line(run, resolved.error());
        push_event_static(*run.app, "error", resolved.error(), run.app_id, "error");
        return 1;
    }
    system_line(run, "Using Cursor CLI: " + util::utf8_lossy(resolved->string()));

    auto options = build_cursor_agent_command(*resolved, run.prompt, run.folder);
    // The key travels in the environment and not as an argument, since arguments show up in
    // process listings. Without a stored key nothing is added.
    if (run.api_key) options.env.emplace_back("CURSOR_API_KEY", *run.api_key);
    auto spawned = util::spawn(options);
    if (!spawned) {
        // The template comes from a field, so fmt cannot check it at compile time; each form's
        // text must keep exactly one placeholder.
        auto text = fmt::format(fmt::runtime(run.form->spawn_failure), spawned.error());
        system_line(run, text);
        push_event_static(*run.app, "error", text, run.app_id, "error");
        return 1;
    }
    util::Child child = std::move(*spawned);
    Captured captured;
    try {
        // Output must be drained before waiting for the exit: an agent that fills a pipe nobody
        // reads would block and never end.
        captured = capture_until_exit(child, stop);
    } catch (...) {
        // Whatever the agent started goes with it.
        process::kill_child(std::move(child));
        throw;
    }
    if (!wait_unless_stopped(child, stop)) return std::nullopt;
    auto status = child.wait();
    // A failed wait, or an end without an exit code, counts as failure 1, so it cannot pass for
    // success.
    int exit_code = status && status->code ? *status->code : 1;

    auto out = util::utf8_lossy(captured.out);
    auto err = util::utf8_lossy(captured.err);
    // All of stdout is logged before all of stderr, so the order in which the agent mixed the two
    // is not kept.
    replay_stream(run, out, "stdout");
    replay_stream(run, err, "stderr");
    push_event_static(*run.app, run.form->done_kind, first_chars(out, 500), run.app_id,
                      exit_code == 0 ? "success" : "error");
    return exit_code;
}

void worker(const Run& run, const std::stop_token& stop) {
    // Starts as failure, so an exception anywhere in the work is reported as code 1.
    int exit_code = 1;
    try {
        auto ended = work(run, stop);
        if (!ended) {
            // The program is quitting: the run ends for the page, but is no failure to report.
            emit_finished(run, 1);
            // Returning here skips the failure notification below.
            return;
        }
        exit_code = *ended;
    } catch (...) {
        // No exception may end the program; the run still ends for the page.
    }
    emit_finished(run, exit_code);
    if (run.form->notify_failure && exit_code != 0)
        seam::send_notification(*run.app, seam::kTitle, run.app_name + " Cursor fix failed");
}

// Steps 3 to 7 of a launch, shared by both forms. Answers false when no worker could be started
// (the run is then reported as failed).
bool launch(Run run, util::Workers& workers) {
    // Old lines go first, before this run writes its own; clearing later would erase the opening
    // line.
    logs::clear_logs(*run.logs, run.log_key);
    push_event_static(*run.app, run.form->start_kind,
                      fmt::format(fmt::runtime(run.form->start_message), run.app_name), run.app_id,
                      "running");
    system_line(run, std::string(run.form->first_line));
    util::Json started = util::Json::object();
    started["appId"] = run.app_id;
    started["command"] = run.form->command;
    started["customId"] = run.form->custom_id;
    // Sent before the worker exists, because a run that fails at once could otherwise send its
    // finished event ahead of this one.
    seam::emit_safely(*run.app, "custom-command-started", started);
    bool spawned = false;
    try {
        // The run is copied into the task, not moved, because the failure path below still needs
        // it.
        spawned = workers.spawn([run](std::stop_token stop) { worker(run, stop); });
    } catch (...) {
        spawned = false;
    }
    if (spawned) return true;
    system_line(run, "Could not start a worker for the agent run");
    // No worker will send the end event in this case, so it is sent here to close the started one.
    emit_finished(run, 1);
    return false;
}

Run make_run(const RunForm& form, seam::AppHandle& app, std::shared_ptr<logs::LogStore> logs,
             const config::AppEntry& entry, std::string cli_path, std::string prompt) {
    std::string mode = "custom:" + std::string(form.custom_id);
    // Values must follow the field order of Run. Strings are copied out of the entry, so the
    // caller may let its configuration go while the worker runs. For an app with id "blog", the
    // fix form gives mode "custom:cursor-fix" and log key "blog:custom:cursor-fix".
    return Run{&form,
               &app,
               std::move(logs),
               entry.id,
               entry.name,
               std::move(cli_path),
               secrets::read_api_key(),
               std::move(prompt),
               mode,
               entry.id + ":" + mode,
               entry.cursor_path()};
}

}  // namespace

std::string fix_prompt(std::string_view recent_output) {
    // The output is passed as an argument, so braces inside it are plain text and not
    // placeholders.
    return fmt::format(
        "The build failed for this project. Fix the errors and ensure `build` succeeds.\n\n"
        "Recent build output:\n{}",
        recent_output);
}

// "a\r\n\nb" gives "a", "" and "b": the blank line in the middle is kept. "a\n" gives just "a",
// because the loop ends once start reaches the end of the text. Empty text gives no lines.
std::vector<std::string> split_output_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto feed = text.find('\n', start);
        if (feed == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        auto line = text.substr(start, feed - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        start = feed + 1;
    }
    return lines;
}

std::string recent_log_text(const logs::LogStore& logs, std::string_view key, std::size_t count) {
    auto lines = logs::get_logs(logs, key);
    std::size_t first = lines.size() > count ? lines.size() - count : 0;
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) out += '\n';
        out += lines[i].text;
    }
    return out;
}

std::expected<std::string, std::string> launch_cursor_agent_cli(
    std::string_view app_id, std::string_view prompt, std::shared_ptr<logs::LogStore> logs,
    seam::AppHandle& app, util::Workers& workers) {
    auto config = config::load_config();
    // The entry points into the local `config`, so it is valid only within this function; make_run
    // copies what the worker needs.
    const auto* entry = config.find_app(app_id);
    if (!entry) return std::unexpected(std::string("App not found"));
    auto folder = entry->cursor_path();
    // Checked before launch, so a wrong folder leaves the old log in place and sends no events.
    if (!util::path_exists(folder))
        return std::unexpected(fmt::format("Project path not found: {}", folder));
    if (!launch(make_run(kAgentForm, app, std::move(logs), *entry, config.cursor.cli_path,
                         std::string(prompt)),
                workers))
        return std::unexpected(std::string("Could not start a worker for the agent run"));
    return std::string("Cursor agent started");
}

// The launch result is dropped because launch has already logged a failed start and sent the
// finished event. Unlike the agent run, this does not check the project folder first.
void run_cursor_fix_cli(seam::AppHandle& app, std::shared_ptr<logs::LogStore> logs,
                        const config::AppEntry& entry, const config::CursorSettings& settings,
                        std::string_view recent_output, util::Workers& workers) {
    (void)launch(make_run(kFixForm, app, std::move(logs), entry, settings.cli_path,
                          fix_prompt(recent_output)),
                 workers);
}

}  // namespace cursor
