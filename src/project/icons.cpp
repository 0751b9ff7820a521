/*
 * Picks the image that stands for a project folder. detect_project_icon runs its stages in turn,
 * and is_image_file is the gate each stage's path must pass, so a name that matches but has no
 * regular file behind it just leads on to the next attempt. Fixed paths, package.json and HTML
 * links answer with their first hit and are never scored. The folder walk instead fills one shared
 * candidate list under one shared entry counter, and the best score wins, with ties settled by
 * path. Whichever stage hits, the path is registered with remember_served_image before its text
 * form is returned.
 */
#include "project/icons.h"
#include "project/served_images.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "project/project_files.h"
#include "util/text.h"

namespace project {
namespace fs = std::filesystem;

namespace {

// Order is preference: the first path that exists wins without scoring, so app/icon.png beats
// public/logo512.png. These paths are tested directly, which is why build/icon.png can be found
// although the walk skips build.
constexpr std::array<std::string_view, 63> kFixedIconPaths = {
    "app/icon.png",
    "app/icon.jpg",
    "app/icon.jpeg",
    "app/icon.ico",
    "app/icon.svg",
    "app/apple-icon.png",
    "app/apple-icon.jpg",
    "src/app/icon.png",
    "src/app/icon.jpg",
    "src/app/icon.ico",
    "src/app/icon.svg",
    "src/app/apple-icon.png",
    "public/favicon.ico",
    "public/favicon.png",
    "public/favicon.svg",
    "app/favicon.ico",
    "src/app/favicon.ico",
    "favicon.ico",
    "favicon.png",
    "favicon.svg",
    "icon.png",
    "icon.svg",
    "icon.ico",
    "logo.png",
    "logo.svg",
    "app-icon.png",
    "appicon.png",
    "apple-touch-icon.png",
    "public/icon.png",
    "public/icon.svg",
    "public/logo.png",
    "public/logo.svg",
    "public/apple-touch-icon.png",
    "public/apple-icon.png",
    "static/favicon.ico",
    "static/icon.png",
    "assets/icon.png",
    "assets/logo.png",
    "src/favicon.ico",
    "src/assets/icon.png",
    "src/assets/logo.png",
    "src/logo.svg",
    "src/logo.png",
    "public/logo192.png",
    "public/logo512.png",
    "src-tauri/icons/icon.png",
    "src-tauri/icons/128x128.png",
    "src-tauri/icons/icon.icns",
    "src-tauri/app-icon.png",
    "build/icon.png",
    "resources/icon.png",
    "assets/icons/icon.png",
    "icons/icon.png",
    "icons/logo.png",
    "android/app/src/main/res/mipmap-xxxhdpi/ic_launcher.png",
    "android/app/src/main/res/mipmap-xxhdpi/ic_launcher.png",
    "android/app/src/main/res/mipmap-xhdpi/ic_launcher.png",
    "android/app/src/main/res/mipmap-hdpi/ic_launcher.png",
    "res/mipmap-xxxhdpi/ic_launcher.png",
    "res/mipmap-xxhdpi/ic_launcher.png",
    "ios/Runner/Assets.xcassets/AppIcon.appiconset/Icon-App-1024x1024@1x.png",
    "macos/Runner/Assets.xcassets/AppIcon.appiconset/app_icon_1024.png",
    "AppIcon.appiconset/icon_1024x1024.png",
};

// Tried in this order, as top-level keys of package.json.
constexpr std::array<std::string_view, 4> kPackageIconKeys = {"icon", "logo", "appIcon",
                                                              "app_icon"};

// Tried in this order; a page without a usable icon link leads on to the next one.
constexpr std::array<std::string_view, 4> kHtmlFiles = {"index.html", "public/index.html",
                                                        "src/index.html", "app/index.html"};

// Lowercase and without the dot, the form lower_extension returns. An extension missing here is
// rejected in all stages.
constexpr std::array<std::string_view, 11> kImageExtensions = {
    "png", "jpg", "jpeg", "gif", "svg", "ico", "bmp", "webp", "icns", "tif", "tiff"};

// Compared with the whole folder name, case included, and used by the walk alone. Names with a
// leading dot are also dropped by the walk's own dot rule; the others, such as dist or vendor,
// depend on this list.
constexpr std::array<std::string_view, 29> kSkippedFolders = {
    "node_modules", ".git",    ".svn",        ".hg",           ".next",       ".nuxt",
    ".turbo",       ".vercel", ".output",     "dist",          "build",       "out",
    "coverage",     "target",  ".cache",      ".pnpm-store",   "__pycache__", ".venv",
    "venv",         ".tox",    ".mypy_cache", ".pytest_cache", ".ruff_cache", "Pods",
    "DerivedData",  ".gradle", ".idea",       ".vscode",       "vendor"};

// Matched anywhere in the stem, so a short word reaches far: "edit" rejects editor-icon as well as
// edit-icon.
constexpr std::array<std::string_view, 19> kDisqualifyingWords = {
    "emoji", "notification", "toast",    "spinner", "loading", "placeholder", "avatar",
    "badge", "cursor",       "checkbox", "radio",   "close",   "trash",       "delete",
    "edit",  "search",       "menu",     "arrow",   "chevron"};

// Whole stems. A short word such as "app" belongs here and not among the parts below, where it
// would also accept "wrapper".
constexpr std::array<std::string_view, 16> kIconNames = {"app",
                                                         "icon",
                                                         "logo",
                                                         "favicon",
                                                         "appicon",
                                                         "app-icon",
                                                         "app_icon",
                                                         "launcher",
                                                         "apple-icon",
                                                         "apple_icon",
                                                         "ic_launcher",
                                                         "apple-touch-icon",
                                                         "apple_touch_icon",
                                                         "ic_launcher_round",
                                                         "ic_launcher_foreground",
                                                         "ic_launcher_background"};

// Matched anywhere in the stem; the separators in "-icon" or "logo_"-like parts keep the match to
// a separate word, as in my-icon.
constexpr std::array<std::string_view, 15> kIconNameParts = {
    "favicon",    "appicon",     "app-icon",    "app_icon",     "apple-icon",
    "apple_icon", "apple-touch", "ic_launcher", "launchericon", "-icon",
    "_icon",      "icon-",       "icon_",       "-logo",        "_logo"};

// Name points: the first row whose test holds counts.
struct NameRule {
    // True compares the whole stem with the words; false looks for them anywhere inside it.
    bool exact;
    // Rows with fewer than four words leave the remaining slots empty, and contains_any has to
    // skip those.
    std::array<std::string_view, 4> words;
    std::int32_t points;
};
// Order matters: whole-stem rows come first, then parts from specific to general. The stem
// my-app-icon earns 82 from "app-icon"; were the "icon" row higher up, it would get 55.
constexpr std::array<NameRule, 13> kNameRules = {{
    {true, {"icon", "appicon", "app-icon", "app_icon"}, 100},
    {true, {"logo"}, 95},
    {true, {"apple-icon", "apple_icon", "apple-touch-icon", "apple_touch_icon"}, 90},
    {true, {"ic_launcher", "ic_launcher_round", "ic_launcher_foreground"}, 88},
    {true, {"favicon"}, 72},
    {true, {"launcher"}, 70},
    {true, {"app"}, 55},
    {false, {"ic_launcher"}, 85},
    {false, {"appicon", "app-icon", "app_icon"}, 82},
    {false, {"apple-icon", "apple-touch"}, 80},
    {false, {"favicon"}, 65},
    {false, {"logo"}, 60},
    {false, {"icon"}, 55},
}};
// Stems that pass is_icon_like_stem all hit a row above, so this serves other paths handed to
// score_icon_candidate.
constexpr std::int32_t kOtherNamePoints = 30;

struct ExtensionPoints {
    std::string_view extension;
    std::int32_t points;
};
constexpr std::array<ExtensionPoints, 7> kExtensionPoints = {
    {{"png", 12}, {"webp", 12}, {"svg", 10}, {"icns", 9}, {"ico", 6}, {"jpg", 4}, {"jpeg", 4}}};
// Applies to accepted extensions without a row above, such as gif, bmp and tiff.
constexpr std::int32_t kOtherExtensionPoints = 2;

// Counts directory entries of every kind over the whole walk, not per folder. The 2500th entry
// raises the counter past this value and ends the walk.
constexpr std::uint32_t kMaxEntries = 2499;
constexpr std::size_t kMaxCandidates = 40;
// The project folder is depth 0, so folders at depths 0 to 6 are read.
constexpr unsigned kMaxDepth = 7;
// A candidate above this score is good enough to stop looking deeper.
constexpr std::int32_t kStrongScore = 109;

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& words) {
    return std::ranges::find(words, text) != words.end();
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
    // An empty word would be found at position 0 of any text, so without the check each part rule
    // with a spare slot would match every stem.
    return std::ranges::any_of(
        words, [&](std::string_view w) { return !w.empty() && text.find(w) != text.npos; });
}

// Changes A to Z only and leaves other bytes alone, so UTF-8 text stays valid and the result does
// not depend on the locale.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != text.npos;
}

// Returns the extension without its dot: "Icon.PNG" gives "png".
std::optional<std::string> lower_extension(const fs::path& path) {
    auto ext = path.extension().native();
    // Covers both no extension and a name that ends in a bare dot, whose extension is just ".".
    if (ext.size() < 2) return std::nullopt;
    ext.erase(0, 1);
    if (!util::is_valid_utf8(ext)) return std::nullopt;
    return ascii_lower(ext);
}

bool is_existing_directory(const fs::path& path) {
    // A NUL would cut the path short at the system call and name another folder.
    if (path.native().find('\0') != std::string::npos) return false;
    // stat follows links, so a link to a folder is accepted as a project folder.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The part of `path` below `root`, compared component by component; none when it is not below.
std::optional<fs::path> relative_below(const fs::path& path, const fs::path& root) {
    // Whole components are compared, so /web/icon.png is not below /w, while /w/app/icon.png gives
    // app/icon.png.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *p != *r) return std::nullopt;
    }
    fs::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    return rest;
}

// Counts the file name too: app/icon.png has 2. Empty components, such as the one after a trailing
// separator, do not count.
std::size_t component_count(const fs::path& path) {
    std::size_t n = 0;
    for (const auto& part : path)
        if (!part.empty()) ++n;
    return n;
}

// The first key whose value names an existing image wins. A value of another type, a blank one, or
// one that is no image file moves on to the next key.
std::optional<fs::path> icon_from_package_json(const fs::path& folder) {
    auto manifest = project::files::read_json(folder / "package.json");
    if (!manifest || !manifest->is_object()) return std::nullopt;
    for (auto key : kPackageIconKeys) {
        auto it = manifest->find(key);
        if (it == manifest->end() || !it->is_string()) continue;
        auto value = std::string(util::trim(it->get_ref<const std::string&>()));
        if (value.empty()) continue;
        fs::path candidate = value.starts_with('/') ? fs::path(value) : folder / value;
        if (is_image_file(candidate)) return candidate;
    }
    return std::nullopt;
}

// The opener carries its own opening quote, so the value runs from there to the next `quote`: for
// href="/a.svg" the result is /a.svg. An unclosed or blank value gives none.
std::optional<std::string> quoted_after(std::string_view tag, std::string_view opener, char quote) {
    auto start = tag.find(opener);
    if (start == tag.npos) return std::nullopt;
    start += opener.size();
    auto end = tag.find(quote, start);
    if (end == tag.npos) return std::nullopt;
    auto value = util::trim(tag.substr(start, end - start));
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

// Follows document order within a page and kHtmlFiles order between pages, stopping at the first
// link that leads to an image file.
std::optional<fs::path> icon_from_html(const fs::path& folder) {
    for (auto name : kHtmlFiles) {
        auto html_path = folder / name;
        auto text = project::files::read_text(html_path);
        if (!text) continue;
        for (const auto& target : html_icon_link_targets(*text)) {
            fs::path candidate;
            if (target.starts_with('/')) {
                // A leading slash means the site root, taken here as the project folder:
                // /img/a.png becomes img/a.png below it. The slashes must go, because joining an
                // absolute path would replace `folder`. A target of slashes only gives npos, on
                // which substr would throw.
                auto rest = target.find_first_not_of('/');
                candidate = folder / (rest == std::string::npos ? "" : target.substr(rest));
            } else {
                // Other targets are relative to the page: a.png in src/index.html means src/a.png.
                candidate = html_path.parent_path() / target;
            }
            if (is_image_file(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

// Component-wise ordering with bytes compared per component: a path that is a prefix of another
// sorts first.
bool path_less(const fs::path& a, const fs::path& b) {
    // Differs from comparing whole strings: a/b.png sorts before a-b.png here, because "a" is a
    // prefix of "a-b.png", whereas as plain text '-' comes before '/'.
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

// Lets unique_ptr close the directory on each early return of the walk; it is not called for a
// null handle, so a failed opendir needs no special case.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

bool is_image_file(const fs::path& path) {
    // The extension is tested first, so files of other types cost no system call.
    auto ext = lower_extension(path);
    if (!ext || !is_one_of(*ext, kImageExtensions)) return false;
    struct stat st {};
    // The type check turns away a folder named like icon.png; a broken link already fails in stat.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string file_icon_value(const fs::path& path) {
    std::string text = path.native();
    // With a null buffer realpath allocates the result itself, hence the std::free. On failure it
    // returns null and the path stays as given.
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        text = resolved;
        std::free(resolved);
    }
    // Drops the four-character Windows verbatim prefix. A path resolved above starts with a slash,
    // so this can only touch one that was left unresolved.
    if (text.starts_with(R"(\\?\)")) text.erase(0, 4);
    return "file:" + util::utf8_lossy(text);
}

std::optional<std::string> file_stem_lower(const fs::path& path) {
    auto name = path.filename().native();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    // Only the last extension goes: icon.min.svg gives "icon.min", and a name like .png is all
    // stem.
    auto stem = path.stem().native();
    if (!util::is_valid_utf8(stem)) return std::nullopt;
    return ascii_lower(stem);
}

bool is_icon_like_stem(std::string_view stem) {
    // Comes first so that a disqualifying word outweighs any icon word: loading-icon is rejected
    // despite its "-icon".
    if (contains_any(stem, kDisqualifyingWords)) return false;
    if (is_one_of(stem, kIconNames) || contains_any(stem, kIconNameParts)) return true;
    // Catches names without a separator, such as myicon, icons or logotype.
    return stem.starts_with("icon") || stem.ends_with("icon") || stem.starts_with("logo") ||
           stem.ends_with("logo");
}

// Only orders the walk and excludes nothing. The order still affects the result, since the walk
// may hit a limit or a strong candidate before it reaches later folders.
int icon_folder_priority(std::string_view name) {
    constexpr std::array<std::string_view, 7> first = {"app",    "res",    "icons",    "public",
                                                       "assets", "static", "resources"};
    constexpr std::array<std::string_view, 5> second = {"src", "ios", "macos", "android",
                                                        "src-tauri"};
    if (is_one_of(name, first)) return 0;
    if (is_one_of(name, second)) return 1;
    return 2;
}

// Adds name and extension points, subtracts for depth, then adjusts for folder and size hints. For
// app/icon.png: 100 + 12 - 6 + 20 = 126. For res/mipmap-mdpi/ic_launcher.png: 88 + 12 - 9 + 18 + 6
// = 115.
std::int32_t score_icon_candidate(const fs::path& path, const fs::path& root) {
    auto stem = file_stem_lower(path);
    if (!stem) return 0;
    std::int32_t score = kOtherNamePoints;
    for (const auto& rule : kNameRules) {
        bool hit = rule.exact ? is_one_of(*stem, rule.words) : contains_any(*stem, rule.words);
        if (hit) {
            score = rule.points;
            break;
        }
    }

    auto ext = lower_extension(path).value_or("");
    std::int32_t ext_points = kOtherExtensionPoints;
    for (const auto& row : kExtensionPoints)
        if (row.extension == ext) ext_points = row.points;
    score += ext_points;

    auto relative = relative_below(path, root).value_or(path);
    // Three points per component, file name included, so of two otherwise equal images the
    // shallower one wins.
    score -= 3 * static_cast<std::int32_t>(component_count(relative));

    auto rel = ascii_lower(relative.native());
    // The folder bonuses add up: src-tauri/icons/icon.png earns 14 here and 6 more for "icons/".
    if (contains(rel, "mipmap")) score += 18;
    if (contains(rel, "appiconset")) score += 16;
    if (contains(rel, "src-tauri/icons") || contains(rel, "src-tauri\\icons")) score += 14;
    constexpr std::array<std::string_view, 6> asset_dirs = {"public/", "assets/",    "icons/",
                                                            "static/", "resources/", "res/"};
    // Given once, however many of these folders the path holds.
    if (contains_any(rel, asset_dirs)) score += 6;
    // Tested at the start of the relative path, so an app folder nested deeper gets no bonus; the
    // final dot keeps out names like app/icons.
    if (rel.size() > 8 && (rel.starts_with("app/icon.") || rel.starts_with("src/app/icon.") ||
                           rel.starts_with("app\\icon.") || rel.starts_with("src\\app\\icon.")))
        score += 20;

    // Only the first matching size counts, largest first. The small sizes need "16x16" or an
    // ending "-16", because a bare "16" would also penalise icon-160.
    if (contains(*stem, "1024") || contains(*stem, "512"))
        score += 18;
    else if (contains(*stem, "256") || contains(*stem, "192"))
        score += 12;
    else if (contains(*stem, "128") || contains(*stem, "96"))
        score += 6;
    else if (contains(*stem, "16x16") || contains(*stem, "32x32") || stem->ends_with("-16") ||
             stem->ends_with("-32"))
        score -= 12;

    // Puts favicon.ico at 72 + 6 - 8 = 70 before depth, well behind favicon.png at 84.
    if (*stem == "favicon" && ext == "ico") score -= 8;
    return score;
}

void walk_icon_candidates(const fs::path& folder, const fs::path& root, unsigned depth,
                          std::uint32_t& counter, std::vector<IconCandidate>& candidates) {
    // The limits are shared with the callers through the references, so once one is reached the
    // whole recursion unwinds.
    if (depth >= kMaxDepth || counter > kMaxEntries || candidates.size() >= kMaxCandidates) return;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    // A folder that cannot be opened is passed over, and its siblings are still walked.
    if (!dir) return;

    struct Subfolder {
        int priority;
        std::string sort_name;
        fs::path path;
    };
    // Subfolders are collected while reading and entered afterwards, so the files of a folder are
    // scored before anything deeper.
    std::vector<Subfolder> subfolders;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Counts before any filtering, so entries that are skipped use up the budget too.
        if (++counter > kMaxEntries) return;
        auto path = folder / std::string(name);

        unsigned char type = entry->d_type;
        // Some file systems do not report the type. The lookup does not follow links, so a link is
        // treated as it is when d_type says DT_LNK: ignored, which also keeps link cycles out of
        // the walk. Other special files are mapped to the same ignored type.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR) {
            // A folder whose name is not UTF-8 is still walked, since `path` keeps the raw bytes;
            // only its sort name is empty.
            std::string text = util::is_valid_utf8(name) ? std::string(name) : std::string();
            if (is_one_of(std::string_view(text), kSkippedFolders)) continue;
            if (text.starts_with('.') && text != ".well-known") continue;
            // Computed before `text` is moved from on the next line.
            int priority = icon_folder_priority(text);
            subfolders.push_back({priority, std::move(text), std::move(path)});
        } else if (type == DT_REG) {
            if (!is_image_file(path)) continue;
            auto stem = file_stem_lower(path);
            if (!stem || !is_icon_like_stem(*stem)) continue;
            auto score = score_icon_candidate(path, root);
            candidates.push_back({score, path});
            // Near the top, a strong candidate ends this folder at once, its subfolders included.
            // The score must exceed 109: web/public/icon.png reaches 100 + 12 - 9 + 6 = 109 and
            // the search goes on.
            if ((depth <= 2 && score > kStrongScore) || candidates.size() >= kMaxCandidates) return;
        }
    }
    // Closes the directory before the recursion, so nested levels do not each hold a descriptor
    // open. The names needed later are already copied.
    dir.reset();

    std::ranges::stable_sort(subfolders, [](const Subfolder& a, const Subfolder& b) {
        if (a.priority != b.priority) return a.priority < b.priority;
        return a.sort_name < b.sort_name;
    });
    for (const auto& sub : subfolders) {
        if (counter > kMaxEntries || candidates.size() >= kMaxCandidates) return;
        // Stops a nested folder once a strong candidate exists anywhere in the shared list. The
        // project folder itself, depth 0, is exempt, so its remaining subfolders still get their
        // turn to offer a better one.
        if (depth >= 1 && std::ranges::any_of(candidates, [](const IconCandidate& c) {
                return c.score > kStrongScore;
            }))
            return;
        // `root` stays the project folder, so scores at all depths are measured from the same
        // place and can be compared.
        walk_icon_candidates(sub.path, root, depth + 1, counter, candidates);
    }
}

// A light scan, not an HTML parser: the text is cut at each '<', and a piece reaches up to the
// next '<' or the end.
std::vector<std::string> html_icon_link_targets(std::string_view html) {
    std::vector<std::string> targets;
    std::size_t at = html.find('<');
    while (at != html.npos) {
        auto next = html.find('<', at + 1);
        auto tag = html.substr(at, next == html.npos ? html.npos : next - at);
        // Must advance before the `continue` statements below, or the loop would stay on the same
        // tag.
        at = next;
        // The lowercase copy is for the tests only; targets are taken from `tag`, because file
        // names may depend on case.
        auto lower = ascii_lower(tag);
        if (!std::string_view(lower).substr(1).starts_with("link")) continue;
        // A substring test, so "shortcut icon" and "apple-touch-icon" both qualify.
        if (!contains(lower, "rel=") || !contains(lower, "icon")) continue;
        auto target = quoted_after(tag, "href=\"", '"');
        if (!target) target = quoted_after(tag, "href='", '\'');
        if (!target) continue;
        // Remote and inline targets name no file in the project.
        if (target->starts_with("http://") || target->starts_with("https://") ||
            target->starts_with("//") || target->starts_with("data:"))
            continue;
        targets.push_back(std::move(*target));
    }
    return targets;
}

std::optional<std::string> detect_project_icon(const fs::path& folder) {
    if (!is_existing_directory(folder)) return std::nullopt;
    // The page shows the icon through the local-file scheme, which serves only what it was given.
    auto found = [](const fs::path& path) {
        remember_served_image(path);
        return file_icon_value(path);
    };
    for (auto relative : kFixedIconPaths) {
        auto path = folder / relative;
        if (is_image_file(path)) return found(path);
    }
    if (auto path = icon_from_package_json(folder)) return found(*path);
    if (auto path = icon_from_html(folder)) return found(*path);

    // Both start fresh for each detection, so the limits apply per call.
    std::uint32_t counter = 0;
    std::vector<IconCandidate> candidates;
    walk_icon_candidates(folder, folder, 0, counter, candidates);
    if (candidates.empty()) return std::nullopt;
    // Directory order is arbitrary, so equal scores are settled by path to keep the choice among
    // the same candidates stable.
    std::ranges::stable_sort(candidates, [](const IconCandidate& a, const IconCandidate& b) {
        if (a.score != b.score) return a.score > b.score;
        return path_less(a.path, b.path);
    });
    return found(candidates.front().path);
}

}  // namespace project
