/*
 * Turns the text of a release feed into a Release for one platform, or into an error message for
 * the first check that fails. The text passes a bracket-depth scan, then the JSON parser, then
 * checks on the version and on the platform's entry, which is looked up by a key of the form
 * platform_key builds. The signature is carried along as text and is not decoded or verified here.
 */
#include "updater/feed.h"

#include <sys/utsname.h>

#include "updater/version.h"
#include "util/json.h"

namespace updater {
namespace {

// A member of another type reads the same as a missing one, so a numeric `notes` is dropped while
// a numeric `version` fails the feed.
std::optional<std::string> optional_text(const util::Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A feed is a few flat objects; anything nested deeper is refused before it is parsed.
constexpr int kMaxFeedDepth = 16;

bool nested_too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and expose its brackets to the count.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            // Sixteen open brackets pass; the seventeenth ends the scan.
            if (++depth > kMaxFeedDepth) return true;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

}  // namespace

std::string platform_key() {
    struct utsname name {};
    // If uname fails the key is linux-unknown, and parse_feed then reports a missing entry unless
    // the feed has one of that name.
    std::string machine = ::uname(&name) == 0 ? name.machine : "unknown";
    if (machine == "amd64") machine = "x86_64";
    if (machine == "arm64") machine = "aarch64";
    return "linux-" + machine;
}

std::expected<Release, std::string> parse_feed(std::string_view text, std::string_view platform) {
    if (nested_too_deep(text)) return std::unexpected("the release feed is nested too deeply");
    auto json = util::parse_json_strict(text);
    if (!json) return std::unexpected("the release feed is not valid JSON: " + json.error());
    if (!json->is_object()) return std::unexpected("the release feed is not a JSON object");

    Release release;
    auto version = optional_text(*json, "version");
    if (!version) return std::unexpected("the release feed has no `version`");
    auto parsed = parse_version(*version);
    if (!parsed) return std::unexpected("the release feed's " + parsed.error());
    release.version_text = *version;
    // A parsed v1.4.0 is kept as 1.4.0; the empty check guards front().
    if (!release.version_text.empty() && release.version_text.front() == 'v')
        release.version_text.erase(0, 1);
    release.version = *parsed;
    release.notes = optional_text(*json, "notes");
    release.pub_date = optional_text(*json, "pub_date");

    auto platforms = json->find("platforms");
    if (platforms == json->end() || !platforms->is_object())
        return std::unexpected("the release feed has no `platforms`");
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object())
        return std::unexpected("the release feed has no entry for " + std::string(platform));
    auto url = optional_text(*entry, "url");
    auto signature = optional_text(*entry, "signature");
    if (!url || !signature || signature->empty())
        return std::unexpected("the release feed's entry for " + std::string(platform) +
                               " lacks `url` or `signature`");
    if (url->rfind("https://", 0) != 0)
        return std::unexpected("the update's address is not https: " + *url);
    release.url = *url;
    release.signature = *signature;
    return release;
}

}  // namespace updater
