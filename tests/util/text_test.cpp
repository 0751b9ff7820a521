/*
 * Pins down exact results of the text and file helpers: UTF-8 checking and repair, trimming, time
 * and identifier formats, and whole-file writes. The tests share no state; the file test works in
 * a temporary folder of its own and removes it at the end.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "util/fs.h"
#include "util/text.h"

namespace {

TEST(UtilText, Utf8ValidationAndLossyRepair) {
    struct Case {
        std::string in;
        bool valid;
        std::string lossy;
    };
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // A valid start that is cut short gives one replacement, but bytes that cannot belong together
    // are replaced singly: ED allows only 80 to 9F next, so ED A0 80 gives three. The literal with
    // FF is split because the b would be read as another hex digit.
    const std::vector<Case> cases = {
        {"plain", true, "plain"},
        {"caf\xC3\xA9 \xF0\x9F\x9A\x80", true, "caf\xC3\xA9 \xF0\x9F\x9A\x80"},
        {"a\xFF"
         "b",
         false, "a" + r + "b"},
        {"\xC3", false, r},
        {"\xE2\x82", false, r},                      // truncated sequence: one replacement
        {"\xED\xA0\x80", false, r + r + r},          // surrogate: each byte invalid
        {"\xC0\xAF", false, r + r},                  // overlong
        {"\xF4\x90\x80\x80", false, r + r + r + r},  // beyond U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(util::utf8_lossy(c.in), c.lossy) << c.in;
    }
}

TEST(UtilText, TrimRemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(util::trim(" \t\n/base\r\n"), "/base");
    EXPECT_EQ(util::trim("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8"), "x");  // NBSP, ideographic space, LS
    EXPECT_EQ(util::trim("\xE2\x80\x8B"
                         "x"),
              "\xE2\x80\x8B"
              "x")
        << "zero-width space is not white space";
    EXPECT_EQ(util::trim("   "), "");
    EXPECT_EQ(util::trim("a b"), "a b");
}

TEST(UtilText, TimeAndIdentifiersHaveTheirFormats) {
    // The fraction has no digits or exactly 3, 6 or 9, and the offset is numeric, so a trailing Z
    // fails.
    std::regex rfc3339(
        R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d{2}:\d{2})");
    EXPECT_TRUE(std::regex_match(util::rfc3339_local_now(), rfc3339)) << util::rfc3339_local_now();
    EXPECT_EQ(util::rfc3339_local(std::chrono::system_clock::time_point{}).substr(0, 4).size(), 4u);

    // The fixed 4 is the version; 8, 9, a or b carries the variant bits.
    std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = util::uuid_v4();
        EXPECT_TRUE(std::regex_match(id, v4)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(UtilFs, OsErrorTextAndAtomicWrite) {
    EXPECT_EQ(util::os_error_text(ENOENT), "No such file or directory (os error 2)");
    // The random name keeps runs apart, so the entry count below sees only this test's files.
    auto dir = std::filesystem::temp_directory_path() / ("orvel-fs-" + util::uuid_v4());
    std::filesystem::create_directories(dir);
    auto file = dir / "f.json";
    ASSERT_TRUE(util::write_file_atomic(file, "one"));
    ASSERT_TRUE(util::write_file_atomic(file, "two"));
    EXPECT_EQ(*util::read_file(file), "two");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1)
        << "no temp file left";
    auto missing = util::write_file_atomic(dir / "no/such/dir/f", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(util::read_file(dir / "nope"));
    // The file holds three bytes, one more than allowed.
    EXPECT_FALSE(util::read_file(file, 2)) << "over the size limit";
    std::filesystem::remove_all(dir);
}

}  // namespace
