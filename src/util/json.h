// JSON text in and out, with the strictness the stored files need: duplicate keys refused at any
// depth, UTF-8 written as is, the pretty file layout and the compact page layout.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace util {

using Json = nlohmann::ordered_json;

// Parses one JSON value. Invalid UTF-8, trailing garbage and a key repeated within one object
// (at any depth) are errors; the last one reads "duplicate field `{key}`".
[[nodiscard]] std::expected<Json, std::string> parse_json_strict(std::string_view text);

// Two blanks per level, ": " between key and value, no final newline, UTF-8 kept as is.
[[nodiscard]] std::string to_pretty_json(const Json& value);

// No blanks and no line breaks: the form sent to the page and written in events.
[[nodiscard]] std::string to_compact_json(const Json& value);

// How a value is named in a decoding error: `integer `-1``, `string "abc"`, `null`, `map` ...
[[nodiscard]] std::string describe_json_value(const Json& value);

}  // namespace util
