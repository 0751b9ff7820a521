/*
 * Checks the text functions of the project code: lowercasing, word splitting and shell quoting are
 * compared with exact results, then these and the parsers are fed pseudo-random text only to see
 * that they return. The tests share no state and touch no files.
 */
#include <gtest/gtest.h>

#include "project/project.h"

namespace {

TEST(ProjectTextRules, LowercasesTheWholeOfUnicode) {
    struct Case {
        const char* text;
        const char* lower;
    };
    // Lowercasing can change the length in bytes: U+0130 grows from two to three, and the Kelvin
    // sign shrinks from three to one. Sigma depends on its place in the word, so letters cannot be
    // mapped one by one without looking around them.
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
    // A byte that is not valid UTF-8 is no separator and is neither dropped nor replaced.
    EXPECT_EQ(project::split_words("a\xFF b"), (V{"a\xFF", "b"}));
}

TEST(ProjectTextRules, ShellWordsQuoteWhatTheShellWouldInterpret) {
    struct Case {
        const char* text;
        const char* word;
    };
    // An empty word needs quotes or the argument would vanish from the command line. A single
    // quote cannot be escaped inside single quotes, so "it's" closes them, adds an escaped quote
    // and opens them again: 'it'\''s'.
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

// The readers take any text a configuration or project file can hold: none may read out of
// bounds or throw, whatever the bytes (run under the sanitizers to see the difference).
TEST(ProjectTextRules, ReadersSurviveArbitraryText) {
    // Whole tokens such as "--port" and "npm run " take the readers past their first checks, which
    // single random characters would rarely do. "\xC3" and "\xE2\x80" are sequences cut short, so
    // a decoder that trusts the lead byte would read past the end.
    const std::string alphabet[] = {"-",    "p",        "=",      "+",      "0",    "9",
                                    " ",    "\t",       "\u3000", "\u00A0", "[",    "]",
                                    ":",    "/",        "\"",     "'",      "#",    "\n",
                                    "\r",   "npm run ", "--port", "PORT=",  "\xC3", "\xE2\x80",
                                    "\xFF", "\u0130",   "\u03A3", "://",    "]:",   "serve@"};
    // A fixed seed gives the same texts on every run, so a failure can be repeated.
    std::uint32_t seed = 12345;
    // Unsigned arithmetic wraps by definition. The pieces are picked from the bits above the
    // lowest eight, since the low bits of such a generator repeat after short periods.
    auto next = [&] { return seed = seed * 1664525U + 1013904223U; };
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // Joins 0 to 23 pieces, so the empty text occurs too.
        for (std::uint32_t n = next() % 24; n > 0; --n)
            text += alphabet[(next() >> 8) % std::size(alphabet)];
        (void)project::unicode_lowercase(text);
        (void)project::split_words(text);
        (void)project::shell_word(text);
        (void)project::parse_port_flag(text);
        (void)project::parse_port_env(text);
        (void)project::parse_npm_run_command(text);
        (void)project::port_of_dev_url(text);
        (void)project::parse_quoted_toml_value(text);
        (void)project::extract_toml_table_scripts(text, "project.scripts");
        (void)project::classify_python_script(text, text);
        (void)project::inject_port_into_script_body(text, 1);
    }
}

}  // namespace
