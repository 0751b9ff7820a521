// Glob patterns of the permission list and the scopes: window labels, URLs and file paths.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace context {

enum class GlobMode {
    // "*" matches any run of characters, "/" included (URL patterns, window labels).
    Text,
    // "*" stops at "/", "**" crosses it (file-system paths). Names that begin with "." match like
    // any other name: the scopes admit hidden files.
    Path,
};

// Checks that a pattern is well formed ("[" classes closed, no trailing escape).
[[nodiscard]] std::expected<void, std::string> validate_glob(std::string_view pattern);

// Whole-text match; "?" is one character (not "/" in Path mode), "[abc]"/"[!a-z]" a class, "\"
// escapes the next character.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text, GlobMode mode);

}  // namespace context
