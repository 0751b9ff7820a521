/*
 * Converts run keys to text and back, with from_job_name undoing what job_name writes.
 */
#include "process/run_table.h"

namespace process {

std::optional<RunKey> RunKey::from_job_name(std::string_view app_id, std::string_view name) {
    if (auto mode = parse_mode(name)) return of(app_id, *mode);
    if (name == "build") return build(app_id);
    constexpr std::string_view custom_prefix = "custom:";
    // Everything after the prefix is the id, so "a1:custom:x:y" parses to app "a1" and custom id
    // "x:y"; a bare "custom:" gives an empty id, not nullopt.
    if (name.starts_with(custom_prefix)) return custom(app_id, name.substr(custom_prefix.size()));
    return std::nullopt;
}

std::optional<RunKey> RunKey::parse(std::string_view text) {
    // App ids hold no colon of their own; a custom id may.
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return from_job_name(text.substr(0, colon), text.substr(colon + 1));
}

std::string RunKey::job_name() const {
    struct Name {
        std::string operator()(ProcessMode mode) const { return std::string(mode_name(mode)); }
        std::string operator()(const BuildRun&) const { return "build"; }
        std::string operator()(const CustomRun& run) const { return "custom:" + run.custom_id; }
    };
    // A job type added to the variant needs an overload in Name, or this does not compile.
    return std::visit(Name{}, job);
}

}  // namespace process
