/*
 * Parses version text and ranks two parsed versions. The ranking goes through major, minor and
 * patch first and turns to the pre-release text only on a tie, cutting it at the dots and
 * comparing the pieces pairwise until one pair differs.
 */
#include "updater/version.h"

#include <cstdint>
#include <vector>

namespace updater {
namespace {

// The parts are views into the given text, which must outlive them. Empty parts are kept: "a."
// gives "a" and "", and empty text gives one empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    bool na = all_digits(a), nb = all_digits(b);
    // Between "2" and "10" the shorter run is the lesser, where plain text order would say the
    // opposite.
    if (na && nb) {
        // Equal-length digit runs compare as text; a longer run (no leading zeros) is larger.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::expected<context::Semver, std::string> parse_version(std::string_view text) {
    if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    return context::parse_semver(text);
}

std::strong_ordering compare_versions(const context::Semver& a, const context::Semver& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.pre.empty() || b.pre.empty()) {
        if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    auto pa = split_dots(a.pre), pb = split_dots(b.pre);
    for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
        if (auto c = compare_identifier(pa[i], pb[i]); c != 0) return c;
    }
    // All shared fields are equal here, so the count decides: "rc" has one field and ranks below
    // "rc.1" with two.
    return pa.size() <=> pb.size();
}

}  // namespace updater
