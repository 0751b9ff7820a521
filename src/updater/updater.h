// The self-updater behind the page's check, download-and-install and relaunch: reads the release
// feed, and installs a newer release only after its archive's signature verified against the
// program's own public key.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "updater/feed.h"
#include "updater/install.h"
#include "updater/transfer.h"

namespace updater {

struct Settings {
    std::vector<std::string> endpoints;  // feed addresses, tried in order
    std::string pubkey;                  // minisign public key (base64 of the key file)
    context::Semver current_version;
    std::string platform = platform_key();
    std::uint64_t max_archive_bytes = std::uint64_t{512} << 20;
    UnpackLimits unpack_limits{};
};

// From the application context's updater settings and package version.
[[nodiscard]] Settings settings_from_context(const context::AppContext& ctx);

// A feed address that stands for "no feed yet": a host under the reserved ".invalid" domain.
[[nodiscard]] bool is_placeholder_endpoint(std::string_view url);

// The release to install, or nothing when the feed offers nothing newer (or no real feed is
// configured). Fails on an unreachable feed, one that is not JSON, or one without this platform.
[[nodiscard]] std::expected<std::optional<Release>, std::string> check_for_update(
    const Settings& settings, const TransferOptions& transfer);

// The words a release's trusted comment carries: "orvel-launcher {version} {platform}", as the
// release script signs it. A signature is bound to its comment, not to the feed that announces
// it, so an archive signed for another version or platform could otherwise be replayed under
// this one; it must name the version the feed announces (one leading "v" aside) and this platform.
[[nodiscard]] std::expected<void, std::string> check_trusted_comment(std::string_view comment,
                                                                     std::string_view version,
                                                                     std::string_view platform);

// Downloads the release's archive, verifies it, unpacks it into staging beside the installation
// and puts its files in place. Any failure leaves the installation as it was.
[[nodiscard]] std::expected<void, std::string> download_and_install(
    const Release& release, const Settings& settings, const Installation& installation,
    const TransferOptions& transfer, const DownloadProgress& progress);

}  // namespace updater
