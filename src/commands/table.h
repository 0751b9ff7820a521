// The command table: the page's only way into the backend. A row decodes its arguments from one
// JSON object (camelCase keys), calls the owning module and answers JSON or an English error text.
// Rows hold no logic of their own beyond that; each area registers its rows from its own file.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"
#include "process/resolve_command.h"
#include "util/codec.h"
#include "util/json.h"

namespace seam {
class AppHandle;
}
namespace backend {
struct AppState;
}

namespace commands {

using Answer = std::expected<util::Json, std::string>;

// The decoding side of one call. A getter that cannot decode its key ends the call with the
// table's "invalid args" text before the body has done anything.
class Call {
  public:
    Call(std::string_view name, const util::Json& args, seam::AppHandle& app,
         std::stop_token stop = {});

    [[nodiscard]] std::string text(std::string_view key) const;
    [[nodiscard]] std::optional<std::string> optional_text(std::string_view key) const;
    [[nodiscard]] bool boolean(std::string_view key) const;
    [[nodiscard]] std::uint16_t u16(std::string_view key) const;
    [[nodiscard]] std::optional<std::uint16_t> optional_u16(std::string_view key) const;
    [[nodiscard]] std::uint32_t u32(std::string_view key) const;
    [[nodiscard]] std::vector<std::string> text_list(std::string_view key) const;
    [[nodiscard]] std::optional<std::vector<std::string>> optional_text_list(
        std::string_view key) const;

    // The app the key's id names, as config.json holds it now; "App not found" when none has it.
    // Like every getter it decodes the key at once; the lookup's failure is only an answer, so a
    // row can decode all its keys before it reports which lookup failed.
    [[nodiscard]] std::expected<config::AppEntry, std::string> app(std::string_view key) const;
    // The mode the key's text names ("dev" or "prod"); "Invalid mode" for any other text.
    [[nodiscard]] std::expected<process::ProcessMode, std::string> mode(std::string_view key) const;

    // A record read by its own strict reader (LauncherConfig, AppEntry, PortRegistry ...).
    template <class T>
    [[nodiscard]] T record(std::string_view key) const {
        const util::Json& value = required(key);
        auto decoded = util::decode_json<T>(value);
        if (!decoded) fail(key, decoded.error());
        return std::move(*decoded);
    }

    // The injected values: the managed state (fails before the set-up step) and the handle.
    [[nodiscard]] backend::AppState& state() const;
    [[nodiscard]] std::shared_ptr<backend::AppState> shared_state() const;
    [[nodiscard]] seam::AppHandle& app() const { return app_; }
    [[nodiscard]] std::string_view name() const { return name_; }
    // Asked for when the program quits while a body runs off the main thread; a body that walks
    // or waits may end early, its answer is dropped anyway.
    [[nodiscard]] const std::stop_token& stop_token() const { return stop_; }

    [[noreturn]] void fail(std::string_view key, std::string_view reason) const;

  private:
    const util::Json& required(std::string_view key) const;
    const util::Json* optional(std::string_view key) const;
    template <class T>
    T decode(std::string_view key, const util::Json& value) const;

    std::string_view name_;
    const util::Json& args_;
    seam::AppHandle& app_;
    std::stop_token stop_;
};

using Body = std::function<Answer(const Call&)>;

// Where the desktop shell runs a row's body. A body that walks folders or waits on a child or on
// the keyring (every answer of the configuration asks it) runs on a worker so the main loop keeps
// turning; such a body never touches a window (it may emit,
// notify and post to the main loop, which the handle takes from any thread). Every other body
// runs on the main thread. The headless host runs all of them in turn on its one thread.
enum class Runs { OnMain, OffMain };

class CommandTable {
  public:
    void add(std::string name, Body body) { add(std::move(name), Runs::OnMain, std::move(body)); }
    void add(std::string name, Runs runs, Body body);

    // None when the name is unknown (exact, case-sensitive); else exactly one answer.
    [[nodiscard]] std::optional<Answer> dispatch(std::string_view name, const util::Json& args,
                                                 seam::AppHandle& app,
                                                 std::stop_token stop = {}) const;
    // Like dispatch, with "Command {name} not found" for an unknown name.
    [[nodiscard]] Answer handle(std::string_view name, const util::Json& args, seam::AppHandle& app,
                                std::stop_token stop = {}) const;

    // OnMain for an unknown name: its "not found" answer needs no worker.
    [[nodiscard]] Runs runs(std::string_view name) const;

    [[nodiscard]] std::vector<std::string> names() const;

  private:
    struct Row {
        Body body;
        Runs runs;
    };
    std::map<std::string, Row, std::less<>> rows_;
};

// The table of the program, built once.
[[nodiscard]] const CommandTable& command_table();

// Each command area adds its rows.
void register_config_commands(CommandTable& table);
void register_project_commands(CommandTable& table);
void register_apps_commands(CommandTable& table);
void register_ports_commands(CommandTable& table);
void register_cache_commands(CommandTable& table);
void register_logs_commands(CommandTable& table);
void register_process_commands(CommandTable& table);
void register_monitoring_commands(CommandTable& table);
void register_windows_commands(CommandTable& table);
void register_cursor_commands(CommandTable& table);

// Answers nothing: the page receives `null`.
[[nodiscard]] inline Answer nothing() {
    return util::Json(nullptr);
}

// Nothing once `done` succeeded, else its error.
[[nodiscard]] Answer nothing_or(const std::expected<void, std::string>& done);
// A saved configuration in the form the page receives, else the save's error.
[[nodiscard]] Answer page_config(const std::expected<config::LauncherConfig, std::string>& saved);

}  // namespace commands
