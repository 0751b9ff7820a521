/*
 * Parses JSON under a guard that the parser calls at each structural event, and prints values as
 * files, messages or error descriptions. The guard stops a parse by throwing its own types, which
 * parse_json_strict turns into error text beside the library's own exceptions.
 */
#include "util/json.h"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace util {
namespace {

// Carries the repeated key out of the parser callback to the catch that names it.
struct DuplicateKey {
    std::string key;
};

struct TooDeep {};

// Keeps one set of keys per open object; nlohmann would otherwise merge repeated keys silently.
class DuplicateKeyGuard {
  public:
    bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::array_start:
                // The outermost container has depth 0, so with the bound at 256, depths 0 to 255
                // pass and the 257th level is refused before it is built.
                if (depth >= kMaxJsonDepth) throw TooDeep{};
                break;
            case Json::parse_event_t::object_start:
                if (depth >= kMaxJsonDepth) throw TooDeep{};
                open_.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!open_.empty()) open_.pop_back();
                break;
            case Json::parse_event_t::key: {
                auto key = parsed.get<std::string>();
                // Only the innermost open object's set is consulted: {"a":{"a":1}} passes, while
                // {"a":1,"a":2} throws at the second key.
                if (!open_.empty() && !open_.back().insert(key).second) throw DuplicateKey{key};
                break;
            }
            default:
                break;
        }
        return true;
    }

  private:
    std::vector<std::set<std::string>> open_;
};

std::string format_float(double value) {
    auto text = fmt::format("{}", value);
    // A whole number may print without a point, so "3" becomes "3.0" and cannot be taken for an
    // integer. 1e+20, nan and inf contain an e or n and stay as they are.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
    DuplicateKeyGuard guard;
    try {
        // std::ref makes the parser call this very guard and not a copy.
        return Json::parse(text.begin(), text.end(), std::ref(guard), /*allow_exceptions=*/true,
                           /*ignore_comments=*/false);
    } catch (const DuplicateKey& dup) {
        return std::unexpected(fmt::format("duplicate field `{}`", dup.key));
    } catch (const TooDeep&) {
        return std::unexpected(
            fmt::format("JSON nested deeper than {} levels is not accepted", kMaxJsonDepth));
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::string to_pretty_json(const Json& value) {
    // With the replace handler, invalid UTF-8 in a string comes out as the replacement character,
    // where the default handler would throw.
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string to_compact_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string describe_json_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", format_float(value.get<double>()));
        case Json::value_t::string:
            // dump supplies the quotes and the escapes, so a line break in the string shows as \n.
            return fmt::format("string {}",
                               value.dump(-1, ' ', false, Json::error_handler_t::replace));
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        case Json::value_t::binary:
            return "byte array";
        case Json::value_t::discarded:
            break;
    }
    return "unknown value";
}

}  // namespace util
