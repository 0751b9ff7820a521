#include "commands/table.h"
#include "config/store.h"
#include "secrets/credentials.h"
#include "util/try.h"

#include <fmt/format.h>

#include "commands/arg_limits.h"
#include "seam/app_handle.h"

namespace commands {
namespace {

struct DecodeFailure {
    std::string text;
};

CommandTable build_command_table() {
    CommandTable table;
    register_config_commands(table);
    register_project_commands(table);
    register_apps_commands(table);
    register_ports_commands(table);
    register_cache_commands(table);
    register_logs_commands(table);
    register_process_commands(table);
    register_monitoring_commands(table);
    register_windows_commands(table);
    register_cursor_commands(table);
    return table;
}

}  // namespace

Call::Call(std::string_view name, const util::Json& args, seam::AppHandle& app,
           std::stop_token stop)
    : name_(name), args_(args), app_(app), stop_(std::move(stop)) {}

void Call::fail(std::string_view key, std::string_view reason) const {
    throw DecodeFailure{fmt::format("invalid args `{}` for command `{}`: {}", key, name_, reason)};
}

const util::Json* Call::optional(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return nullptr;
    return &*it;
}

const util::Json& Call::required(std::string_view key) const {
    if (args_.is_object()) {
        if (auto it = args_.find(key); it != args_.end()) return *it;
    }
    fail(key, fmt::format("command {} missing required key {}", name_, key));
}

template <class T>
T Call::decode(std::string_view key, const util::Json& value) const {
    auto decoded = util::decode_json<T>(value);
    if (!decoded) fail(key, decoded.error());
    return std::move(*decoded);
}

std::string Call::text(std::string_view key) const {
    return decode<std::string>(key, required(key));
}

std::optional<std::string> Call::optional_text(std::string_view key) const {
    const auto* value = optional(key);
    if (!value) return std::nullopt;
    return decode<std::string>(key, *value);
}

bool Call::boolean(std::string_view key) const {
    return decode<bool>(key, required(key));
}

std::uint16_t Call::u16(std::string_view key) const {
    return decode<std::uint16_t>(key, required(key));
}

std::optional<std::uint16_t> Call::optional_u16(std::string_view key) const {
    const auto* value = optional(key);
    if (!value) return std::nullopt;
    return decode<std::uint16_t>(key, *value);
}

std::uint32_t Call::u32(std::string_view key) const {
    return decode<std::uint32_t>(key, required(key));
}

std::vector<std::string> Call::text_list(std::string_view key) const {
    return decode<std::vector<std::string>>(key, required(key));
}

std::optional<std::vector<std::string>> Call::optional_text_list(std::string_view key) const {
    const auto* value = optional(key);
    if (!value) return std::nullopt;
    return decode<std::vector<std::string>>(key, *value);
}

Answer nothing_or(const std::expected<void, std::string>& done) {
    TRY(done);
    return nothing();
}

Answer page_config(const std::expected<config::LauncherConfig, std::string>& saved) {
    return config::config_to_page(TRY(saved), secrets::read_api_key().has_value());
}

std::expected<config::AppEntry, std::string> Call::app(std::string_view key) const {
    return config::load_app(text(key));
}

std::expected<process::ProcessMode, std::string> Call::mode(std::string_view key) const {
    return process::mode_or_error(text(key));
}

std::shared_ptr<backend::AppState> Call::shared_state() const {
    auto state = app_.state();
    if (!state)
        fail("state", fmt::format("state not managed for field `state` on command `{}`", name_));
    return state;
}

backend::AppState& Call::state() const {
    return *shared_state();
}

void CommandTable::add(std::string name, Runs runs, Body body) {
    rows_.insert_or_assign(std::move(name), Row{std::move(body), runs});
}

Runs CommandTable::runs(std::string_view name) const {
    auto it = rows_.find(name);
    return it == rows_.end() ? Runs::OnMain : it->second.runs;
}

std::optional<Answer> CommandTable::dispatch(std::string_view name, const util::Json& args,
                                             seam::AppHandle& app, std::stop_token stop) const {
    auto it = rows_.find(name);
    if (it == rows_.end()) return std::nullopt;
    Call call(it->first, args, app, std::move(stop));
    try {
        if (auto problem = find_arg_problem(args)) call.fail(problem->key, problem->reason);
        return it->second.body(call);
    } catch (const DecodeFailure& failure) {
        return std::unexpected(failure.text);
    } catch (const std::exception& e) {
        // A body must answer with a text, not throw; this keeps a stray exception from ending
        // the program while still answering the call once.
        return std::unexpected(std::string(e.what()));
    }
}

Answer CommandTable::handle(std::string_view name, const util::Json& args, seam::AppHandle& app,
                            std::stop_token stop) const {
    if (auto answer = dispatch(name, args, app, std::move(stop))) return std::move(*answer);
    return std::unexpected(fmt::format("Command {} not found", name));
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    for (const auto& [name, row] : rows_) out.push_back(name);
    return out;
}

const CommandTable& command_table() {
    static const CommandTable table = build_command_table();
    return table;
}

}  // namespace commands
