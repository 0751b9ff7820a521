/*
 * Matches text against glob patterns in two stages: tokenize turns the pattern into tokens, then
 * glob_match runs them over the text while tracking every prefix length they can consume. There is
 * no backtracking, so the work is bounded by tokens times text length even with many stars.
 * validate_glob runs the same tokenizer, so a pattern it accepts also parses when matching. In
 * Path mode only a literal slash or `**` can consume `/`.
 */
#include "context/glob.h"
#include "util/try.h"

#include <algorithm>
#include <vector>

namespace context {
namespace {

// `literal` matters only for Literal, and `negated` and `ranges` only for Class.
struct Token {
    enum Kind { Literal, One, Class, Star, DoubleStar };
    explicit Token(Kind k, char c = 0) : kind(k), literal(c) {}
    Kind kind;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges;
};

// Parses a class starting after "["; answers the position after "]" or npos when unclosed.
std::size_t parse_class(std::string_view pattern, std::size_t i, Token& token) {
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        token.negated = true;
        ++i;
    }
    // A `]` in first place is a member, not the end: `[]a]` matches `]` or `a`, and `[]` alone
    // counts as unclosed.
    bool first = true;
    while (i < pattern.size()) {
        char c = pattern[i];
        if (c == ']' && !first) return i + 1;
        first = false;
        if (c == '\\' && i + 1 < pattern.size()) c = pattern[++i];
        char hi = c;
        // A dash just before `]` is an ordinary member, so `[a-]` holds `a` and `-`. A single
        // character is stored as a range with equal ends.
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            hi = pattern[i + 2];
            i += 2;
        }
        token.ranges.emplace_back(c, hi);
        ++i;
    }
    return std::string_view::npos;
}

[[nodiscard]] std::expected<std::vector<Token>, std::string> tokenize(std::string_view pattern) {
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < pattern.size();) {
        char c = pattern[i];
        if (c == '*') {
            bool twice = i + 1 < pattern.size() && pattern[i + 1] == '*';
            tokens.push_back(Token{twice ? Token::DoubleStar : Token::Star});
            i += twice ? 2 : 1;
            while (i < pattern.size() && pattern[i] == '*') ++i;
        } else if (c == '?') {
            tokens.push_back(Token{Token::One});
            ++i;
        } else if (c == '[') {
            Token token{Token::Class};
            auto end = parse_class(pattern, i + 1, token);
            if (end == std::string_view::npos) {
                return std::unexpected("invalid glob pattern `" + std::string(pattern) +
                                       "`: unclosed character class");
            }
            tokens.push_back(std::move(token));
            i = end;
        } else if (c == '\\') {
            if (i + 1 >= pattern.size()) {
                return std::unexpected("invalid glob pattern `" + std::string(pattern) +
                                       "`: dangling escape");
            }
            tokens.push_back(Token{Token::Literal, pattern[i + 1]});
            i += 2;
        } else {
            tokens.push_back(Token{Token::Literal, c});
            ++i;
        }
    }
    return tokens;
}

bool matches_one(const Token& token, char c, GlobMode mode) {
    switch (token.kind) {
        case Token::Literal:
            return token.literal == c;
        case Token::One:
            return mode == GlobMode::Text || c != '/';
        case Token::Class: {
            // Tested before negation, otherwise `[!a]` would match a slash.
            if (mode == GlobMode::Path && c == '/') return false;
            bool in = false;
            for (auto [lo, hi] : token.ranges) in = in || (c >= lo && c <= hi);
            return in != token.negated;
        }
        // Stars can take any number of characters, so glob_match handles them itself.
        default:
            return false;
    }
}

}  // namespace

std::expected<void, std::string> validate_glob(std::string_view pattern) {
    auto tokens = TRY(tokenize(pattern));
    return {};
}

// A pattern that does not parse matches nothing.
bool glob_match(std::string_view pattern, std::string_view text, GlobMode mode) {
    auto parsed = tokenize(pattern);
    if (!parsed) return false;
    const auto& tokens = *parsed;
    // reach[j]: the tokens seen so far can consume exactly text[0, j).
    std::vector<char> reach(text.size() + 1, 0), next(text.size() + 1, 0);
    reach[0] = 1;
    for (const auto& token : tokens) {
        // After a swap `next` holds older results, and the single-character branch only sets ones,
        // so stale marks must go.
        std::fill(next.begin(), next.end(), 0);
        if (token.kind == Token::Star || token.kind == Token::DoubleStar) {
            bool crosses = token.kind == Token::DoubleStar || mode == GlobMode::Text;
            bool carry = false;
            for (std::size_t j = 0; j <= text.size(); ++j) {
                // A star may take nothing, so each reached position stays reached and carries on
                // to the right. For `*` in Path mode on `a/b`, positions 0 and 1 are marked, then
                // the slash stops the carry.
                if (reach[j]) carry = true;
                next[j] = carry;
                if (j < text.size() && !crosses && text[j] == '/') carry = false;
            }
        } else {
            for (std::size_t j = 0; j < text.size(); ++j) {
                if (reach[j] && matches_one(token, text[j], mode)) next[j + 1] = 1;
            }
        }
        std::swap(reach, next);
    }
    // The pattern must consume the whole text; an empty pattern therefore matches only empty text.
    return reach[text.size()] != 0;
}

}  // namespace context
