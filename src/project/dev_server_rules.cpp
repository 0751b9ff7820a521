#include "project/dev_server_rules.h"

#include <array>
#include <vector>

#include "project/project.h"

namespace project {
namespace {

// Words that end one shell command: what follows them belongs to another program.
bool ends_command(std::string_view word) {
    return word == "&&" || word == "||" || word == ";" || word == "|" || word == "&";
}

bool has(std::string_view text, std::string_view piece) {
    return text.find(piece) != std::string_view::npos;
}

// The index of the module word of `-m http.server` (or `-mhttp.server`); the count when none.
std::size_t http_server_word(const std::vector<std::string_view>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "-mhttp.server" ||
            (i > 0 && words[i] == "http.server" && words[i - 1] == "-m"))
            return i;
    }
    return words.size();
}

using K = DevServerKind;

// The order of trial decides between kinds whose pieces can occur together: `ng serve` holds the
// word "serve" and so comes before the static server.
constexpr std::array<DevServerRule, 14> kRules{{
    {detect_tauri, "", std::nullopt, false, false, K::Tauri},
    {detect_nextjs, "-p {port}", 3000, false, true, K::Next},
    {detect_react_scripts, "", 3000, true, true, K::ReactScripts},
    {detect_vite, "--port {port} --strictPort", 5173, false, true, K::Vite},
    {detect_astro, "--port {port}", 4321, false, true, K::Astro},
    {detect_nuxt, "--port {port}", 3000, false, true, K::Nuxt},
    {detect_webpack_dev_server, "--port {port}", 8080, false, true, K::Webpack},
    {detect_uvicorn, "--port {port}", 8000, false, true, K::Uvicorn},
    // Without an address runserver listens on 127.0.0.1 only; the launcher keeps it that way.
    {detect_django, "127.0.0.1:{port}", 8000, false, true, K::Django, runserver_port},
    // `flask run` reads neither PORT nor a port of its own beyond --port.
    {detect_flask, "--port {port}", 5000, false, true, K::Flask},
    {detect_python_http_server, "{port}", 8000, false, true, K::PythonHttpServer, http_server_port},
    {detect_angular, "--port {port}", 4200, false, true, K::Angular},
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
bool detect_angular(std::string_view t) {
    const auto words = project::split_words(t);
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == "ng" && words[i + 1] == "serve") return true;
    }
    return false;
}
// `flask run`, `flask --debug run`, `python -m flask --app app run`.
bool detect_flask(std::string_view t) {
    bool flask = false;
    for (std::string_view word : project::split_words(t)) {
        if (word == "flask") flask = true;
        if (flask && word == "run") return true;
    }
    return false;
}
bool detect_python_http_server(std::string_view t) {
    const auto words = project::split_words(t);
    return http_server_word(words) < words.size();
}
// The `serve` program itself: the program word of one of the text's commands, after leading
// variable assignments and a package runner. Another tool's `serve` subcommand (Vue CLI's,
// Docusaurus's, Gatsby's) takes none of its options and is left to the rows after this one.
bool detect_serve(std::string_view t) {
    const auto words = project::split_words(t);
    std::size_t i = 0;
    while (i < words.size()) {
        while (i < words.size() && words[i].find('=') != std::string_view::npos &&
               !words[i].starts_with('-') && !words[i].starts_with('='))
            ++i;
        std::size_t runner = 0;
        if (i < words.size() && (words[i] == "npx" || words[i] == "bunx")) {
            runner = 1;
        } else if (i + 1 < words.size() && (words[i] == "pnpm" || words[i] == "yarn") &&
                   words[i + 1] == "dlx") {
            runner = 2;
        }
        if (runner > 0) {
            i += runner;
            // The runner's own options ("npx --yes serve").
            while (i < words.size() && words[i].starts_with('-')) ++i;
        }
        if (i < words.size() && (words[i] == "serve" || words[i].starts_with("serve@")))
            return true;
        while (i < words.size() && !ends_command(words[i])) ++i;
        ++i;  // past the separator
    }
    return false;
}
bool always_true(std::string_view) {
    return true;
}

namespace {

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::optional<PortSpan> span_of(std::string_view command, std::string_view digits) {
    if (!all_digits(digits)) return std::nullopt;
    auto port = project::parse_port_number(digits);
    if (!port) return std::nullopt;
    return PortSpan{static_cast<std::size_t>(digits.data() - command.data()), digits.size(), *port};
}

bool host_chars(std::string_view text, std::string_view extra) {
    if (text.empty()) return false;
    for (char c : text) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

// Django's own reading of the argument: "port", "host:port" or "[v6]:port".
std::optional<PortSpan> addrport(std::string_view command, std::string_view word) {
    if (word.starts_with('[')) {
        auto close = word.find("]:");
        if (close == std::string_view::npos || !host_chars(word.substr(1, close - 1), ":"))
            return std::nullopt;
        return span_of(command, word.substr(close + 2));
    }
    auto colon = word.rfind(':');
    if (colon == std::string_view::npos) return span_of(command, word);
    if (!host_chars(word.substr(0, colon), ".-")) return std::nullopt;
    return span_of(command, word.substr(colon + 1));
}

}  // namespace

std::optional<PortSpan> runserver_port(std::string_view command) {
    const auto words = project::split_words(command);
    std::size_t i = 0;
    while (i < words.size() && words[i] != "runserver") ++i;
    for (++i; i < words.size() && !ends_command(words[i]); ++i) {
        // Options stand before or after the one positional argument; a word that is no
        // address-and-port form (an option's value, such as a settings module) is passed over.
        if (words[i].starts_with('-')) continue;
        if (auto span = addrport(command, words[i])) return span;
    }
    return std::nullopt;
}

std::optional<PortSpan> http_server_port(std::string_view command) {
    const auto words = project::split_words(command);
    for (std::size_t i = http_server_word(words) + 1; i < words.size() && !ends_command(words[i]);
         ++i) {
        std::string_view word = words[i];
        if (word == "-b" || word == "--bind" || word == "-d" || word == "--directory" ||
            word == "-p" || word == "--protocol") {
            ++i;  // the option's value
            continue;
        }
        if (word.starts_with('-')) continue;
        return span_of(command, word);
    }
    return std::nullopt;
}

std::optional<PortSpan> positional_port(std::string_view command) {
    const auto& rule = rule_for(detect_dev_server_kind(command));
    if (!rule.positional_port) return std::nullopt;
    return rule.positional_port(command);
}

}  // namespace project
