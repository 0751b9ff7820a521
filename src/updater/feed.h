// The release feed ("/release/latest.json"): the newest version, its notes and date, and per
// platform the archive's address and its minisign signature.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "context/context.h"

namespace updater {

struct Release {
    std::string version_text;
    context::Semver version;
    std::optional<std::string> notes = std::nullopt;
    std::optional<std::string> pub_date = std::nullopt;
    std::string url;        // https only
    std::string signature;  // as the feed carries it (base64 of the signature file)
};

// "linux-x86_64", "linux-aarch64": the feed's key for the machine this runs on.
[[nodiscard]] std::string platform_key();

// Reads the feed for one platform. Refuses text that is not a JSON object, a version that does
// not parse, a missing platform entry, and an archive address that is not https.
[[nodiscard]] std::expected<Release, std::string> parse_feed(std::string_view text,
                                                             std::string_view platform);

}  // namespace updater
