// JSON text in and out, with the strictness the stored files need: duplicate keys refused at any
// depth, UTF-8 written as is, the pretty file layout and the compact page layout.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace util {

using Json = nlohmann::ordered_json;

// How deep arrays and objects may nest in JSON from outside. Copying, printing and destroying a
// value recurse once per level, so a value any deeper could exhaust the stack.
inline constexpr int kMaxJsonDepth = 256;

// Parses one JSON value. Invalid UTF-8, trailing garbage, nesting beyond kMaxJsonDepth and a
// key repeated within one object (at any depth) are errors; the last one reads
// "duplicate field `{key}`".
[[nodiscard]] std::expected<Json, std::string> parse_json_strict(std::string_view text);

// The value, or none when the text is no JSON or nests beyond kMaxJsonDepth; repeated keys keep
// the last. For the tolerant readers of files that other programs write.
template <class J>
[[nodiscard]] std::optional<J> parse_json_bounded(std::string_view text) {
    struct TooDeep {};
    auto guard = [](int depth, typename J::parse_event_t event, J&) {
        if ((event == J::parse_event_t::object_start || event == J::parse_event_t::array_start) &&
            depth >= kMaxJsonDepth)
            throw TooDeep{};
        return true;
    };
    try {
        auto value = J::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

// Two blanks per level, ": " between key and value, no final newline, UTF-8 kept as is.
[[nodiscard]] std::string to_pretty_json(const Json& value);

// No blanks and no line breaks: the form sent to the page and written in events.
[[nodiscard]] std::string to_compact_json(const Json& value);

// How a value is named in a decoding error: `integer `-1``, `string "abc"`, `null`, `map` ...
[[nodiscard]] std::string describe_json_value(const Json& value);

}  // namespace util
