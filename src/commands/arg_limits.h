// What no command accepts in its arguments, whatever its rows decode: text holding a NUL
// character (a path or command would silently end there) or text too large for any field.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "util/json.h"

namespace commands {

inline constexpr std::size_t kMaxArgTextBytes = std::size_t{1} << 20;

struct ArgProblem {
    std::string key;     // the top-level argument holding the text
    std::string reason;  // "text contains a NUL character" ...
};

// The first text (a key or a string value, at any depth) that breaks a limit, or none.
[[nodiscard]] std::optional<ArgProblem> find_arg_problem(const util::Json& args);

}  // namespace commands
