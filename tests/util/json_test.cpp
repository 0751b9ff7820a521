/*
 * Strict parsing refuses a key repeated within one object, even inside nested arrays, while
 * separate objects may share key names.
 */
#include <gtest/gtest.h>

#include "util/json.h"

namespace {

TEST(StrictJson, RefusesRepeatedKeysAtAnyDepth) {
    EXPECT_FALSE(util::parse_json_strict(R"({"a":1,"a":1})"));
    auto nested = util::parse_json_strict(R"({"a":{"b":[{"c":1,"c":2}]}})");
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error(), "duplicate field `c`");
    EXPECT_TRUE(util::parse_json_strict(R"({"a":{"c":1},"b":{"c":1}})"));
}

}  // namespace
