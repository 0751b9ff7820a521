// Bad input against the real host: every command with wrong-typed, oversized, NUL-holding and
// deeply nested arguments, and request lines that are malformed in every way we know. The host
// must answer each with exactly one well-formed answer (an error text where the input is bad),
// never crash and never hang. Run under the sanitizers in CI.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/table.h"
#include "support/host.h"
#include "support/temp_home.h"

namespace {

using testing_support::HostProcess;
using testing_support::TempHome;
using util::Json;

std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Values no argument of any command accepts.
struct BadValue {
    const char* what;
    Json value;
};

std::vector<BadValue> never_valid_values() {
    Json within_bound = Json::array();
    // Each turn pushes one list into `inner` and steps down into it. A list is never pushed to
    // again after that step, so the pointer stays valid; 200 turns leave 201 lists inside each
    // other.
    Json* inner = &within_bound;
    for (int i = 0; i < 200; ++i) {
        inner->push_back(Json::array());
        inner = &inner->back();
    }
    // The lengths are given because a string built from a bare literal ends at its first NUL:
    // `/tmp/a`, the NUL and `/b` make 9 bytes.
    return {
        {"huge string", Json(std::string(2u << 20, 'x'))},
        {"NUL in string", Json(std::string("/tmp/a\0/b", 9))},
        {"NUL inside a list", Json::array({std::string("a\0b", 3)})},
        {"NUL in a nested key", Json::object({{std::string("k\0", 2), 1}})},
        {"200 levels of lists", within_bound},
    };
}

// Values some argument accepts: only a well-formed answer is asked for.
std::vector<BadValue> type_probes() {
    return {
        {"integer", Json(42)},         {"negative", Json(-1)},    {"float", Json(3.5)},
        {"huge number", Json(1e300)},  {"boolean", Json(true)},   {"empty list", Json::array()},
        {"empty map", Json::object()}, {"short text", Json("x")}, {"null", Json(nullptr)},
    };
}

bool is_error_answer(const Json& answer) {
    // A missing `ok` reads as true, so such an answer is no error answer. The object check comes
    // first because `value` needs an object.
    return answer.is_object() && answer.value("ok", true) == false && answer.contains("error") &&
           answer["error"].is_string() && !answer["error"].get<std::string>().empty();
}

// The first required key a command asks for when given nothing, if it asks for one.
std::optional<std::string> first_required_key(const Json& answer) {
    if (!is_error_answer(answer)) return std::nullopt;
    auto text = answer["error"].get<std::string>();
    // The key is whatever follows the marker up to the end, so the host has to name it last:
    // `command get_logs missing required key mode` gives `mode`. An error worded otherwise gives
    // no key.
    const std::string marker = "missing required key ";
    auto at = text.find(marker);
    if (at == std::string::npos) return std::nullopt;
    return text.substr(at + marker.size());
}

// The answer to a call with an empty map tells which key to spoil in the calls that follow. One
// host takes the whole sweep, so a bad argument must not stop later commands from being answered.
TEST(HostBadInput, EveryCommandRefusesBadArgumentsWithAnErrorText) {
    TempHome home;
    HostProcess host(home.path());
    int with_keys = 0;
    for (const auto& name : commands::command_table().names()) {
        auto bare = host.call(name, Json::object());
        ASSERT_TRUE(bare.contains("ok")) << name;
        for (const Json& args : {Json(5), Json("text"), Json::array(), Json(nullptr)}) {
            auto answer = host.call(name, args);
            ASSERT_TRUE(answer.contains("ok")) << name << " " << args.dump();
            // A command that asks for no key may ignore arguments of the wrong shape and only has
            // to answer. One that asks for a key cannot find it in a number, a text, a list or
            // null.
            if (first_required_key(bare)) {
                EXPECT_TRUE(is_error_answer(answer)) << name << " with args " << args.dump();
            }
        }
        auto key = first_required_key(bare);
        if (!key) continue;
        ++with_keys;
        for (const auto& bad : never_valid_values()) {
            auto answer = host.call(name, Json::object({{*key, bad.value}}));
            EXPECT_TRUE(is_error_answer(answer)) << name << " `" << *key << "` = " << bad.what;
        }
        int refused = 0;
        for (const auto& probe : type_probes()) {
            auto answer = host.call(name, Json::object({{*key, probe.value}}));
            ASSERT_TRUE(answer.contains("ok")) << name << " " << probe.what;
            if (is_error_answer(answer)) ++refused;
        }
        // Some probes may fit the key, as `x` would a text, so one refusal among the nine is
        // enough.
        EXPECT_GT(refused, 0) << name << " accepted every type for `" << *key << "`";
    }
    // Commands without a recognised key are skipped above. If the error's wording changed, all of
    // them would be, and the sweep would pass without trying a key; this floor makes that fail.
    EXPECT_GT(with_keys, 20);
    EXPECT_EQ(host.finish(), 0) << "the host did not end normally";
}

struct BadLine {
    const char* what;
    std::string line;
    Json id;  // the id the answer must carry
};

TEST(HostBadInput, EveryMalformedLineGetsOneErrorAnswerWithItsId) {
    // A line's id must come back even when the line does not parse, as in the one cut short after
    // `get_con`; the two lines without an id expect null. A repeated key is refused even if both
    // values agree, as under id 6.
    const std::vector<BadLine> lines = {
        {"cmd a number", R"({"id":1,"cmd":5,"args":{}})", 1},
        {"cmd null", R"({"id":2,"cmd":null})", 2},
        {"cmd a list", R"({"id":3,"cmd":["get_config"]})", 3},
        {"cmd a map", R"({"id":4,"cmd":{"name":"get_config"}})", 4},
        {"cmd missing", R"({"id":5,"args":{}})", 5},
        {"duplicate key", R"({"id":6,"cmd":"get_config","cmd":"get_config"})", 6},
        {"duplicate key deep", R"({"id":7,"cmd":"add_app","args":{"a":{"b":1,"b":2}}})", 7},
        {"string id", R"({"id":"req-8","cmd":7})", "req-8"},
        {"lone high surrogate",
         R"({"id":9,"cmd":"add_app","args":{"name":"\ud800","subfolder":"/x"}})", 9},
        {"lone low surrogate", R"({"id":10,"cmd":"add_app","args":{"name":"\udc00x"}})", 10},
        {"invalid UTF-8", "{\"id\":11,\"cmd\":\"add_app\",\"args\":{\"name\":\"\xff\xfe\"}}", 11},
        {"raw NUL byte", std::string("{\"id\":12,\"cmd\":\"get_config\"\0}", 30), 12},
        {"deep nesting", "{\"id\":13,\"cmd\":\"get_config\",\"args\":" + nested(100000) + "}", 13},
        {"deep maps", "{\"id\":14,\"args\":" + std::string(50000, '{') + "}", 14},
        {"cut short", R"({"id":15,"cmd":"get_con)", 15},
        {"trailing garbage", R"({"id":16,"cmd":"get_config"} x)", 16},
        {"not an object", "[1,2,3]", nullptr},
        {"garbage", "hello", nullptr},
        {"huge line", "{\"id\":17,\"cmd\":\"" + std::string(8u << 20, 'c') + "\"}", 17},
    };
    TempHome home;
    HostProcess host(home.path());
    for (const auto& bad : lines) host.send_line(bad.line);
    // A valid request closes the run. Answers are matched to lines by position, so a second answer
    // to a bad line would shift the later ones and the ids would stop matching.
    host.send_line(R"({"id":"last","cmd":"get_config"})");
    for (const auto& bad : lines) {
        auto answer = host.next_answer();
        ASSERT_TRUE(answer) << "no answer for: " << bad.what;
        EXPECT_TRUE(is_error_answer(*answer)) << bad.what << ": " << answer->dump();
        EXPECT_EQ((*answer)["id"], bad.id) << bad.what;
    }
    auto last = host.next_answer();
    ASSERT_TRUE(last) << "the host stopped answering";
    EXPECT_EQ((*last)["id"], "last");
    EXPECT_EQ((*last)["ok"], true);
    EXPECT_EQ(host.finish(), 0) << "the host did not end normally";
}

}  // namespace
