// Semantic versions as the release feed and the running program name them.
#pragma once

#include <compare>
#include <expected>
#include <string>
#include <string_view>

#include "context/context.h"

namespace updater {

// "1.2.3", "v1.2.3-rc.1+build.7" (one leading "v" is tolerated, as feeds often write it).
[[nodiscard]] std::expected<context::Semver, std::string> parse_version(std::string_view text);

// Precedence: numbers first, then a release above any of its pre-releases, then the pre-release
// identifiers field by field (numeric ones numerically and below alphanumeric ones, a shorter
// list below a longer one it begins). Build metadata takes no part.
[[nodiscard]] std::strong_ordering compare_versions(const context::Semver& a,
                                                    const context::Semver& b);

}  // namespace updater
