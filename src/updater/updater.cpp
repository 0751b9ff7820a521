/*
 * Decides whether a feed offers a newer release and carries an installation through from signed
 * metadata to replaced files. Checking and installing are separate calls joined by a `Release`, so
 * the install step tests the version again for itself. It then works in a fixed order: key,
 * signature and comment, write access, staging, download, verification, unpacking, replacement.
 * Each step returns its error at once, and the staging folder is removed on every way out after it
 * was made.
 */
#include "updater/updater.h"

#include <fmt/format.h>

#include "updater/minisign.h"
#include "updater/unpack.h"
#include "updater/version.h"
#include "util/text.h"

namespace updater {
namespace {

constexpr std::size_t kMaxFeedBytes = 1 << 20;

std::string_view url_host(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    auto rest = url.substr(scheme + 3);
    // The path has to go first, or an "@" inside it would be taken for the end of the user part.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    // A bracketed IPv6 host contains colons, so it is cut at "]" and not at the port's colon. With
    // no closing bracket, npos + 1 wraps to 0 and the host is empty.
    if (!rest.empty() && rest.front() == '[') return rest.substr(0, rest.find(']') + 1);
    return rest.substr(0, rest.find(':'));
}

std::string_view without_v(std::string_view version) {
    if (version.starts_with('v')) version.remove_prefix(1);
    return version;
}

}  // namespace

// Platform, archive limit and unpack limits keep the defaults from `Settings`.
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
    // The dot belongs to the suffix, so "feed.invalid" matches and "notinvalid" does not.
    return host == "invalid" || (host.size() > reserved.size() &&
                                 host.substr(host.size() - reserved.size()) == reserved);
}

// Only a failed fetch moves on to the next endpoint. The first feed that can be fetched decides
// the result, even if it cannot be parsed or offers nothing newer.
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
    // Reached when no feed was fetched. With placeholders alone there is no error, and the answer
    // is "no update".
    if (last_error) return std::unexpected(*last_error);
    return std::nullopt;
}

std::expected<void, std::string> check_trusted_comment(std::string_view comment,
                                                       std::string_view version,
                                                       std::string_view platform) {
    std::vector<std::string_view> words;
    // Splits at every single space, so a doubled or trailing space yields an empty word and the
    // count of three no longer fits.
    for (std::size_t start = 0;;) {
        auto space = comment.find(' ', start);
        words.push_back(
            comment.substr(start, space == std::string_view::npos ? space : space - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    if (words.size() == 3 && words[0] == kProgramName &&
        without_v(words[1]) == without_v(version) && words[2] == platform)
        return {};
    // The cut is made by bytes and can fall inside a character, so the piece goes through
    // `utf8_lossy` before it is shown.
    constexpr std::size_t kShownBytes = 200;
    return std::unexpected(fmt::format("the update is signed as \"{}\", not as \"{} {} {}\"",
                                       util::utf8_lossy(comment.substr(0, kShownBytes)),
                                       kProgramName, without_v(version), platform));
}

std::expected<void, std::string> download_and_install(const Release& release,
                                                      const Settings& settings,
                                                      const Installation& installation,
                                                      const TransferOptions& transfer,
                                                      const DownloadProgress& progress) {
    // `release` comes from the caller, so an equal or older version is refused here too, before
    // any work is done.
    if (compare_versions(release.version, settings.current_version) <= 0)
        return std::unexpected("the update is not newer than the running version");
    auto key = parse_public_key(settings.pubkey);
    if (!key) return std::unexpected(key.error());
    auto signature = parse_signature(release.signature);
    if (!signature) return std::unexpected(signature.error());
    // Refused before the download; `verify_file` below then binds this comment to the archive.
    if (auto named = check_trusted_comment(signature->trusted_comment, release.version_text,
                                           settings.platform);
        !named)
        return named;
    if (auto writable = check_writable(installation); !writable) return writable;

    auto work = make_staging(installation);
    if (!work) return std::unexpected(work.error());
    // Declared right after staging exists, so its destructor covers each later return. On success
    // it runs after `replace_files` has finished with the unpacked files.
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() { remove_staging(path); }
    } cleanup{*work};

    // The archive lies beside "files", not in it, which keeps it out of the tree that gets
    // installed.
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
