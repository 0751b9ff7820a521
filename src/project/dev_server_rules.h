// The development and preview servers the launcher knows: how each kind is recognised in a
// command, how it takes a port, and the port it uses by itself. One table, read by one detector.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace project {

enum class DevServerKind {
    Next,
    Vite,
    Astro,
    Nuxt,
    ReactScripts,
    Webpack,
    Serve,
    Uvicorn,
    Django,
    Tauri,
    Angular,
    Flask,
    PythonHttpServer,
    Generic
};

// Where a positional port argument stands in a command text: the byte offset and length of its
// digits, and the port they read as.
struct PortSpan {
    std::size_t at;
    std::size_t length;
    std::uint16_t port;
    bool operator==(const PortSpan&) const = default;
};

struct DevServerRule {
    bool (*detect)(std::string_view lowered);
    // "{port}" stands for the port number; empty when the kind takes no port argument.
    std::string_view port_args;
    std::optional<std::uint16_t> default_port;
    // The port goes in as "PORT={port} " in front of the command instead.
    bool port_via_env;
    bool accepts_port;
    DevServerKind kind;
    // The kind's positional port argument in a command (not lowercased), for servers that take
    // their port without a flag; null for the others.
    std::optional<PortSpan> (*positional_port)(std::string_view command) = nullptr;
};

// The rules in the order they are tried; the last accepts every text.
[[nodiscard]] std::span<const DevServerRule> rules();

[[nodiscard]] const DevServerRule& rule_for(DevServerKind kind);

// Lowercases the command and answers the kind of the first rule that accepts it.
[[nodiscard]] DevServerKind detect_dev_server_kind(std::string_view command);

// The kind's port arguments with the port written in; empty for a kind without a template.
[[nodiscard]] std::string port_args_for_kind(DevServerKind kind, std::uint16_t port);

// The predicates take an already lowercased text.
[[nodiscard]] bool detect_tauri(std::string_view lowered);
[[nodiscard]] bool detect_nextjs(std::string_view lowered);
[[nodiscard]] bool detect_react_scripts(std::string_view lowered);
[[nodiscard]] bool detect_vite(std::string_view lowered);
[[nodiscard]] bool detect_astro(std::string_view lowered);
[[nodiscard]] bool detect_nuxt(std::string_view lowered);
[[nodiscard]] bool detect_webpack_dev_server(std::string_view lowered);
[[nodiscard]] bool detect_uvicorn(std::string_view lowered);
[[nodiscard]] bool detect_django(std::string_view lowered);
[[nodiscard]] bool detect_angular(std::string_view lowered);
[[nodiscard]] bool detect_flask(std::string_view lowered);
[[nodiscard]] bool detect_python_http_server(std::string_view lowered);
[[nodiscard]] bool detect_serve(std::string_view lowered);
[[nodiscard]] bool always_true(std::string_view lowered);

// `runserver [addr:]port`: the digits of the port of the argument after the "runserver" word
// ("8000", "0.0.0.0:8000", "localhost:8000", "[::1]:8000").
[[nodiscard]] std::optional<PortSpan> runserver_port(std::string_view command);
// `-m http.server [options] [port]`: the positional port after "http.server".
[[nodiscard]] std::optional<PortSpan> http_server_port(std::string_view command);

// The positional port of a command whose server kind takes one.
[[nodiscard]] std::optional<PortSpan> positional_port(std::string_view command);

}  // namespace project
