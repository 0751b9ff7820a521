#include "project/dev_server_rules.h"

#include <array>

#include "project/project.h"

namespace project {
namespace {

bool has(std::string_view text, std::string_view piece) {
    return text.find(piece) != std::string_view::npos;
}

using K = DevServerKind;

// The order of trial decides between kinds whose pieces can occur together.
constexpr std::array<DevServerRule, 11> kRules{{
    {detect_tauri, "", std::nullopt, false, false, K::Tauri},
    {detect_nextjs, "-p {port}", 3000, false, true, K::Next},
    {detect_react_scripts, "", 3000, true, true, K::ReactScripts},
    {detect_vite, "--port {port} --strictPort", 5173, false, true, K::Vite},
    {detect_astro, "--port {port}", 4321, false, true, K::Astro},
    {detect_nuxt, "--port {port}", 3000, false, true, K::Nuxt},
    {detect_webpack_dev_server, "--port {port}", 8080, false, true, K::Webpack},
    {detect_uvicorn, "--port {port}", 8000, false, true, K::Uvicorn},
    {detect_django, "0.0.0.0:{port}", 8000, false, true, K::Django},
    {detect_serve, "-l {port}", 3000, false, true, K::Serve},
    {always_true, "", std::nullopt, true, true, K::Generic},
}};

constexpr std::size_t kKindCount = static_cast<std::size_t>(K::Generic) + 1;

// Row of each kind, by the kind's value.
constexpr std::array<const DevServerRule*, kKindCount> kByKind = [] {
    std::array<const DevServerRule*, kKindCount> index{};
    for (const auto& rule : kRules) index[static_cast<std::size_t>(rule.kind)] = &rule;
    return index;
}();

static_assert(kRules.size() == kKindCount, "each kind has exactly one rule");
static_assert(kRules.back().kind == K::Generic, "the catch-all rule is tried last");

}  // namespace

std::span<const DevServerRule> rules() {
    return kRules;
}

const DevServerRule& rule_for(DevServerKind kind) {
    return *kByKind[static_cast<std::size_t>(kind)];
}

DevServerKind detect_dev_server_kind(std::string_view command) {
    const std::string lowered = project::unicode_lowercase(command);
    for (const auto& rule : kRules) {
        if (rule.detect(lowered)) return rule.kind;
    }
    return K::Generic;
}

std::string port_args_for_kind(DevServerKind kind, std::uint16_t port) {
    std::string_view tpl = rule_for(kind).port_args;
    const std::string number = std::to_string(port);
    constexpr std::string_view kPlaceholder = "{port}";
    std::string out;
    for (std::size_t i = 0; i < tpl.size();) {
        if (tpl.substr(i, kPlaceholder.size()) == kPlaceholder) {
            out += number;
            i += kPlaceholder.size();
        } else {
            out += tpl[i++];
        }
    }
    return out;
}

bool detect_tauri(std::string_view t) {
    return has(t, "tauri dev") || has(t, "tauri start");
}
bool detect_nextjs(std::string_view t) {
    return has(t, "next dev") || has(t, "next start");
}
bool detect_react_scripts(std::string_view t) {
    return has(t, "react-scripts start");
}
// "vite build && vite preview" still previews.
bool detect_vite(std::string_view t) {
    return has(t, "vite preview") || (has(t, "vite") && !has(t, "vite build"));
}
bool detect_astro(std::string_view t) {
    return has(t, "astro dev") || has(t, "astro preview");
}
bool detect_nuxt(std::string_view t) {
    return has(t, "nuxt dev") || has(t, "nuxt preview");
}
bool detect_webpack_dev_server(std::string_view t) {
    return has(t, "webpack serve") || has(t, "webpack-dev-server");
}
bool detect_uvicorn(std::string_view t) {
    return has(t, "uvicorn") || has(t, "fastapi dev") || has(t, "fastapi run") ||
           has(t, "gunicorn");
}
bool detect_django(std::string_view t) {
    return has(t, "manage.py runserver") || has(t, "runserver");
}
// A whole word, so "reserve" and "preserve-cache" are not the static server.
bool detect_serve(std::string_view t) {
    for (std::string_view word : project::split_words(t)) {
        if (word == "serve" || word.starts_with("serve@")) return true;
    }
    return false;
}
bool always_true(std::string_view) {
    return true;
}

}  // namespace project
