#include "updater/updater.h"

#include <fmt/format.h>

#include "updater/minisign.h"
#include "updater/unpack.h"
#include "updater/version.h"

namespace updater {
namespace {

constexpr std::size_t kMaxFeedBytes = 1 << 20;

std::string_view url_host(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    auto rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (!rest.empty() && rest.front() == '[') return rest.substr(0, rest.find(']') + 1);
    return rest.substr(0, rest.find(':'));
}

}  // namespace

Settings settings_from_context(const context::AppContext& ctx) {
    Settings settings;
    settings.endpoints = ctx.updater.endpoints;
    settings.pubkey = ctx.updater.pubkey;
    settings.current_version = ctx.package.version;
    return settings;
}

bool is_placeholder_endpoint(std::string_view url) {
    auto host = url_host(url);
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    constexpr std::string_view reserved = ".invalid";
    return host == "invalid" || (host.size() > reserved.size() &&
                                 host.substr(host.size() - reserved.size()) == reserved);
}

std::expected<std::optional<Release>, std::string> check_for_update(
    const Settings& settings, const TransferOptions& transfer) {
    std::optional<std::string> last_error;
    for (const auto& endpoint : settings.endpoints) {
        if (is_placeholder_endpoint(endpoint)) continue;
        auto text = fetch_text(endpoint, transfer, kMaxFeedBytes);
        if (!text) {
            last_error = text.error();
            continue;
        }
        auto release = parse_feed(*text, settings.platform);
        if (!release) return std::unexpected(release.error());
        if (compare_versions(release->version, settings.current_version) <= 0) return std::nullopt;
        return std::optional<Release>(std::move(*release));
    }
    if (last_error) return std::unexpected(*last_error);
    return std::nullopt;
}

std::expected<void, std::string> download_and_install(const Release& release,
                                                      const Settings& settings,
                                                      const Installation& installation,
                                                      const TransferOptions& transfer,
                                                      const DownloadProgress& progress) {
    if (compare_versions(release.version, settings.current_version) <= 0)
        return std::unexpected("the update is not newer than the running version");
    auto key = parse_public_key(settings.pubkey);
    if (!key) return std::unexpected(key.error());
    auto signature = parse_signature(release.signature);
    if (!signature) return std::unexpected(signature.error());
    if (auto writable = check_writable(installation); !writable) return writable;

    auto work = make_staging(installation);
    if (!work) return std::unexpected(work.error());
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() { remove_staging(path); }
    } cleanup{*work};

    auto archive = *work / "update.tar.gz";
    auto files = *work / "files";
    std::error_code ec;
    std::filesystem::create_directory(files, ec);
    if (ec) return std::unexpected("cannot make the staging folder: " + ec.message());

    if (auto got =
            download_to_file(release.url, archive, transfer, settings.max_archive_bytes, progress);
        !got)
        return got;
    // Nothing of the archive is looked at before its signature holds.
    if (auto verified = verify_file(archive, *signature, *key, settings.max_archive_bytes);
        !verified)
        return verified;
    auto entries = unpack_archive(archive, files, settings.unpack_limits);
    if (!entries) return std::unexpected(entries.error());
    return replace_files(installation, files, *entries);
}

}  // namespace updater
