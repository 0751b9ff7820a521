#include <gtest/gtest.h>

#include "project.h"

namespace {

TEST(ProjectTextRules, LowercasesTheWholeOfUnicode) {
    struct Case {
        const char* text;
        const char* lower;
    };
    const Case cases[] = {
        {"Next DEV", "next dev"},
        {"\u00C4RGER", "\u00E4rger"},
        {"\u0130", "i\u0307"},                                     // İ: two code points
        {"\u212A", "k"},                                           // Kelvin sign
        {"\u0394\u0399\u039F\u03A3", "\u03B4\u03B9\u03BF\u03C2"},  // final sigma at the end
        {"\u03A3\u0391", "\u03C3\u03B1"},                          // and σ elsewhere
        {"\u0416\u0443\u041A", "\u0436\u0443\u043A"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(project::unicode_lowercase(c.text), c.lower) << c.text;
}

TEST(ProjectTextRules, SplitsWordsAtAnyUnicodeWhiteSpace) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(project::split_words("  a \t b\n"), (V{"a", "b"}));
    EXPECT_EQ(project::split_words("a\u00A0b\u2003c\u3000d\u0085e"), (V{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(project::split_words(""), V{});
    EXPECT_EQ(project::split_words(" \u2028 "), V{});
    // Non-space multibyte text stays inside its word, byte for byte.
    EXPECT_EQ(project::split_words("\u00E9t\u00E9 \u2002x"), (V{"\u00E9t\u00E9", "x"}));
    EXPECT_EQ(project::split_words("a\xFF b"), (V{"a\xFF", "b"}));
}

TEST(ProjectTextRules, ShellWordsQuoteWhatTheShellWouldInterpret) {
    struct Case {
        const char* text;
        const char* word;
    };
    const Case cases[] = {
        {"dev", "dev"},
        {"build:dev", "build:dev"},
        {"@scope/x.y+z=1,2%", "@scope/x.y+z=1,2%"},
        {"\u00C9t\u00E9", "\u00C9t\u00E9"},
        {"", "''"},
        {"a b", "'a b'"},
        {"$(id)", "'$(id)'"},
        {"~", "'~'"},
        {"it's", "'it'\\''s'"},
        {"x;y|z&`w`", "'x;y|z&`w`'"},
        {"a\nb", "'a\nb'"},
    };
    for (const auto& c : cases) EXPECT_EQ(project::shell_word(c.text), c.word) << c.text;
}

}  // namespace
