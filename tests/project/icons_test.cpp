/*
 * Checks how a project folder is turned into one icon path, first through the small text functions
 * and then through whole folders built as trees on disk. The score, name and HTML tests work on
 * paths and strings alone and create no icon files. The detection tests cover fixed paths, which
 * win over a package.json key, then manifest keys and links in a page, and the scored walk that
 * answers when those give nothing. The walk tests pin which folders are skipped, when a good
 * candidate ends the search, and the limits kept through a counter and a result list owned by the
 * caller.
 */
#include "project/icons.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "apps/tree.h"

namespace {

using registry_test::Tree;
namespace fs = std::filesystem;

// The score comes from the path text relative to the root, so none of these files has to exist.
// "icon.png" gets 100 for its name and 12 for its extension and loses 3 for its one path
// component: 109. In "public/icon.png" two components cost 6 and the folder brings 6, which gives
// 112.
TEST(IconsScore, WorkedExamplesAndRules) {
    struct Case {
        const char* rel;
        int score;
    };
    // Entries written as sums show their parts: "brand.gif" gets 30 for the name and 2 for the
    // extension, less 3 for one component, so 29. Both "brand-logo.svg" entries reach 70; the
    // tie-break test of the walk depends on them staying equal.
    const Case cases[] = {
        {"icon.png", 109},
        {"public/icon.png", 112},
        {"app/icon.png", 126},
        {"public/favicon.ico", 70},
        {"assets/logo.svg", 105},
        {"docs/images/logo-512.png", 81},
        {"ios/Runner/Assets.xcassets/AppIcon.appiconset/Icon-App-1024x1024@1x.png", 92},
        {"assets/brand-logo.svg", 70},
        {"public/brand-logo.svg", 70},
        {"icon.webp", 109},
        {"public/icon.webp", 112},
        {"favicon-32x32.png", 65 + 12 - 3 - 12},
        {"res/mipmap-hdpi/ic_launcher.png", 88 + 12 - 9 + 18 + 6},
        {"src-tauri/icons/icon.icns", 100 + 9 - 9 + 14 + 6},
        {"brand.gif", 30 + 2 - 3},
    };
    Tree tree;
    for (const auto& c : cases) {
        EXPECT_EQ(project::score_icon_candidate(tree / c.rel, tree.root()), c.score) << c.rel;
    }
    // Outside the root every component of the path counts.
    EXPECT_EQ(project::score_icon_candidate("/elsewhere/icon.png", tree.root()), 100 + 12 - 3 * 3);
}

TEST(IconsScore, NameTestAndFolderPriority) {
    struct Case {
        const char* stem;
        bool passes;
    };
    // "icon" and "logo" may be part of a longer word, as in "iconset" and "mylogo", but "app" must
    // stand alone, so "apple" fails. A word for a user interface control or state, as in
    // "close-icon" or "loading-logo", rejects the name although it contains an accepted word.
    const Case cases[] = {
        {"logo-dark", true},
        {"brand_logo", true},
        {"icon", true},
        {"app", true},
        {"favicon-32x32", true},
        {"iconset", true},
        {"mylogo", true},
        {"close-icon", false},
        {"loading-logo", false},
        {"menu_icon", false},
        {"readme", false},
        {"apple", false},
        {"ic_launcher_round", true},
        {"search", false},
        {"app_icon_foo", true},
    };
    for (const auto& c : cases) EXPECT_EQ(project::is_icon_like_stem(c.stem), c.passes) << c.stem;

    // Folder names are compared with their exact case: "public" gives 0 while "Public" gives 2.
    EXPECT_EQ(project::icon_folder_priority("public"), 0);
    EXPECT_EQ(project::icon_folder_priority("src-tauri"), 1);
    EXPECT_EQ(project::icon_folder_priority("Public"), 2);

    // The last extension alone is removed and a leading dot does not start one. A name that is not
    // valid UTF-8, or a path without a file name, gives no stem instead of an empty one.
    EXPECT_EQ(project::file_stem_lower("a/Logo.Dark.PNG"), "logo.dark");
    EXPECT_EQ(project::file_stem_lower("a/.hidden"), ".hidden");
    EXPECT_EQ(project::file_stem_lower("a/\xff.png"), std::nullopt);
    EXPECT_EQ(project::file_stem_lower("/"), std::nullopt);
}

TEST(IconsHtml, LinkTagTargets) {
    struct Case {
        const char* html;
        std::vector<std::string> targets;
    };
    // The tag name is matched in any case, but the attribute name must be lower-case "href".
    // "icon" may stand anywhere in the tag, which is why the stylesheet "icons.css" is returned;
    // the caller has to filter by extension. Targets with a scheme or a leading "//" are dropped,
    // and an empty href does not end the search in its tag, so the later 'b.png' is still found.
    const Case cases[] = {
        {R"(<head><link rel="icon" href="/brand.svg"></head>)", {"/brand.svg"}},
        {R"(<LINK REL='shortcut icon' href=' a.png '>)", {"a.png"}},
        {R"(<link rel="icon" HREF="upper.png">)", {}},
        {R"(<link rel="icon" href="https://x/a.png"><link rel="icon" href="//cdn/a.png">)", {}},
        {R"(<link rel="icon" href="data:image/png;base64,AAA">)", {}},
        {R"(<link rel="stylesheet" href="icons.css">)", {"icons.css"}},
        {R"(<link rel="icon" href="">)", {}},
        {R"(<link rel="icon" href="" data='x' href='b.png'>)", {"b.png"}},
        {R"(<link href="x.png">)", {}},
        {R"(<meta name="icon" content="x"><link rel=icon href="/favicon.ico?v=2">)",
         {"/favicon.ico?v=2"}},
        // Text after the tag's ">" up to the next "<" belongs to the tag.
        {R"(<link rel="x"> icon href="late.png" <p>)", {"late.png"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(project::html_icon_link_targets(c.html), c.targets) << c.html;
}

TEST(IconsDetect, NotAFolderGivesNone) {
    Tree tree;
    tree.file("file.png");
    EXPECT_EQ(project::detect_project_icon(tree / "missing"), std::nullopt);
    EXPECT_EQ(project::detect_project_icon(tree / "file.png"), std::nullopt);
    // The tree does hold an image here, but the stem "file" does not pass the name test.
    EXPECT_EQ(project::detect_project_icon(tree.root()), std::nullopt);
    // The length 3 keeps the NUL in the string. Cut at that byte, the path would name "real",
    // which has an icon, so an empty answer shows that the whole path is refused.
    tree.file("real/public/favicon.ico");
    EXPECT_EQ(project::detect_project_icon((tree / "real").string() + std::string("\0/x", 3)),
              std::nullopt);
}

// Position in the table decides, not the score: "public/favicon.ico" scores 70 and "icon.png" 109,
// yet the favicon wins. It also wins over the manifest's "icon" key.
TEST(IconsDetect, FixedPathsComeFirstInTableOrder) {
    Tree tree;
    tree.file("icon.png");
    tree.file("public/favicon.ico");
    tree.file("app/icon.png.bak");
    tree.file("package.json", R"({"icon": "icon.png"})");
    EXPECT_EQ(project::detect_project_icon(tree.root()), tree.icon("public/favicon.ico"));
}

TEST(IconsDetect, FixedPathMayBeALinkAndAnswerIsCanonical) {
    Tree tree;
    tree.file("art/real.png");
    // The target's stem "real" is not icon-like, so the answer has to come through the link at the
    // fixed path and not from the walk.
    tree.link("logo.png", tree / "art/real.png");
    tree.link("alias", tree.root());
    EXPECT_EQ(project::detect_project_icon(tree / "alias"), tree.icon("art/real.png"));
    // A fixed path that is a folder is no image.
    Tree other;
    other.dir("icon.png");
    EXPECT_EQ(project::detect_project_icon(other.root()), std::nullopt);
}

TEST(IconsDetect, PackageJsonKeysInOrder) {
    struct Case {
        const char* manifest;
        const char* expected;  // relative to the tree, or "" for none
    };
    // The keys are tried in turn, and a value that is not a string, is blank or names a missing
    // file passes the search on to the next key. Values are trimmed. The stems "brand" and "mark"
    // are not picked up by the walk, so the last two cases end with no icon although both images
    // exist.
    const Case cases[] = {
        {R"({"icon": "  art/brand.svg  "})", "art/brand.svg"},
        {R"({"icon": 7, "logo": "art/mark.png"})", "art/mark.png"},
        {R"({"icon": "art/missing.png", "logo": "art/mark.png"})", "art/mark.png"},
        {R"({"icon": "   ", "appIcon": "art/mark.png"})", "art/mark.png"},
        {R"({"app_icon": "art/readme.txt"})", ""},
        {R"({"icon": "art/brand.svg")", ""},
    };
    for (const auto& c : cases) {
        Tree tree;
        tree.file("art/brand.svg");
        tree.file("art/mark.png");
        tree.file("art/readme.txt");
        tree.file("package.json", c.manifest);
        auto expected = *c.expected ? std::optional(tree.icon(c.expected)) : std::nullopt;
        EXPECT_EQ(project::detect_project_icon(tree.root()), expected) << c.manifest;
    }
    Tree tree;
    // An absolute path in the manifest is used as it stands, even when it leads out of the project
    // folder.
    auto elsewhere = tree.file("outside/abs.png");
    tree.file("proj/package.json", "{\"logo\": \"" + elsewhere.string() + "\"}");
    EXPECT_EQ(project::detect_project_icon(tree / "proj"), tree.icon("outside/abs.png"));
}

TEST(IconsDetect, HtmlTargetsResolveAgainstProjectOrPage) {
    struct Case {
        const char* html;
        const char* expected;
    };
    // A target with one leading slash starts at the project folder; one without starts at the
    // folder of the page, here "public". "icons.css" exists on disk and is passed over for its
    // extension, so the next link in the page is tried.
    const Case cases[] = {
        {R"(<link rel="icon" href="/brand.svg">)", "brand.svg"},
        {R"(<link rel="icon" href="brand.svg">)", "public/brand.svg"},
        {R"(<link rel="icon" href="///brand.svg">)", ""},  // protocol-relative
        {R"(<link rel="icon" href="https://brand.svg"><link rel="icon" href="brand.svg">)",
         "public/brand.svg"},
        // The query stays part of the file name, which then has no image extension.
        {R"(<link rel="icon" href="/favicon.ico?v=2">)", ""},
        {R"(<link rel="stylesheet" href="icons.css"><link rel="icon" href="/brand.svg">)",
         "brand.svg"},
    };
    for (const auto& c : cases) {
        Tree tree;
        tree.file("brand.svg");
        tree.file("public/brand.svg");
        tree.file("public/icons.css");
        // This file exists under the exact name with its query, so the empty answer is due to the
        // extension and not to a missing file.
        tree.file("favicon.ico?v=2");
        tree.file("public/index.html", c.html);
        auto expected = *c.expected ? std::optional(tree.icon(c.expected)) : std::nullopt;
        EXPECT_EQ(project::detect_project_icon(tree.root()), expected) << c.html;
    }
}

// Opening a pipe for reading waits until a writer opens it, and none ever does here. Code that
// opened one of these names without checking for a regular file would hang the test instead of
// failing it.
TEST(IconsDetect, PipesNamedLikeProjectFilesDoNotBlock) {
    Tree tree;
    tree.dir("public");
    ASSERT_EQ(::mkfifo((tree / "package.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((tree / "index.html").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((tree / "public/favicon.ico").c_str(), 0600), 0);
    tree.file("art/brand-logo.png");
    EXPECT_EQ(project::detect_project_icon(tree.root()), tree.icon("art/brand-logo.png"));
}

TEST(IconsWalk, PicksBestScoreAndBreaksTiesByPath) {
    Tree tree;
    tree.file("public/brand-logo.svg");
    tree.file("assets/brand-logo.svg");
    tree.file("docs/close-icon.svg");
    tree.file("docs/loading-logo.png");
    // Both remaining files score 70 and "assets/" sorts before "public/". The two files in "docs"
    // fail the name test.
    EXPECT_EQ(project::detect_project_icon(tree.root()), tree.icon("assets/brand-logo.svg"));
}

TEST(IconsWalk, SkipsHeavyAndHiddenFoldersButEntersWellKnown) {
    // Each folder gets its own tree, so a wrongly entered one is reported by name.
    for (const char* folder : {"node_modules", "dist", ".venv", ".github", "vendor", "Pods"}) {
        Tree tree;
        tree.file(std::string(folder) + "/brand-logo.png");
        EXPECT_EQ(project::detect_project_icon(tree.root()), std::nullopt) << folder;
    }
    Tree tree;
    tree.file(".well-known/brand-logo.png");
    EXPECT_EQ(project::detect_project_icon(tree.root()), tree.icon(".well-known/brand-logo.png"));
}

// The walk does not follow links, unlike the lookup of fixed paths, which accepts a linked image.
TEST(IconsWalk, IgnoresLinksToFoldersAndImages) {
    Tree outside;
    outside.file("brand-logo.png");
    Tree tree;
    tree.link("linked", outside.root());
    tree.link("brand-logo.png", outside / "brand-logo.png");
    EXPECT_EQ(project::detect_project_icon(tree.root()), std::nullopt);
}

TEST(IconsWalk, StrongCandidateStopsDeeperFolders) {
    // public/icon.webp (112) ends the walk of "public"; afterwards "src" (depth 1) enters no
    // subfolder, so the better deep file is never seen.
    Tree strong;
    strong.file("public/icon.webp");
    strong.file("src/deep/mipmap.appiconset/icon.png");
    EXPECT_EQ(project::detect_project_icon(strong.root()), strong.icon("public/icon.webp"));

    // A root icon.webp scores 109, which is not enough to stop.
    Tree weak;
    weak.file("icon.webp");
    weak.file("src/deep/mipmap.appiconset/icon.png");
    EXPECT_EQ(project::detect_project_icon(weak.root()),
              weak.icon("src/deep/mipmap.appiconset/icon.png"));
}

TEST(IconsWalk, DepthAndEntryBounds) {
    Tree deep;
    deep.file("a/b/c/d/e/f/brand-logo.png");  // depth 6 folder: read
    deep.file("a/b/c/d/e/f/g/app-icon.png");  // depth 7 folder: never read
    EXPECT_EQ(project::detect_project_icon(deep.root()), deep.icon("a/b/c/d/e/f/brand-logo.png"));

    // The root alone has 2601 entries, 101 more than the walk may count. The budget is used up
    // there, so "zz" is never entered and the counter stops at exactly 2500.
    Tree wide;
    for (int i = 0; i < 2600; ++i) wide.file("junk-" + std::to_string(i) + ".txt");
    wide.file("zz/brand-logo.png");
    std::uint32_t counter = 0;
    std::vector<project::IconCandidate> found;
    project::walk_icon_candidates(wide.root(), wide.root(), 0, counter, found);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(counter, 2500u);
}

// All 60 names pass the name test, so the limit on the list is what leaves 40. The walk is called
// directly because detection returns a single path and would hide the count.
TEST(IconsWalk, KeepsAtMostFortyCandidates) {
    Tree tree;
    for (int i = 0; i < 60; ++i) tree.file("art/logo-" + std::to_string(i) + ".png");
    std::uint32_t counter = 0;
    std::vector<project::IconCandidate> found;
    project::walk_icon_candidates(tree.root(), tree.root(), 0, counter, found);
    EXPECT_EQ(found.size(), 40u);
}

}  // namespace
