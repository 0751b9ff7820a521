/*
 * Builds small folder trees, runs the real scan over them and compares the candidates it answers
 * with exact lists, so an extra, missing or reordered candidate fails a test. Tests that expect an
 * answer mostly go through the local scan helper and reduce its result with ids_of. Tests of a
 * refused or stopped scan call the library directly, because they need its error text. Each tree
 * belongs to one test or one table row, so no files carry over between them. The last test checks
 * a pure string function and touches no folder.
 */
#include "project/scan.h"

#include <gtest/gtest.h>

#include "apps/tree.h"

namespace {

using registry_test::Tree;

// Keeps the order of the candidates, so comparing the result with a list checks the scan's
// ordering as well as its contents.
std::vector<std::string> ids_of(const std::vector<project::ProjectCandidate>& candidates) {
    std::vector<std::string> ids;
    for (const auto& c : candidates) ids.push_back(c.id);
    return ids;
}

// A failed scan is recorded but does not end the test: the caller gets an empty list. Callers that
// index the result therefore check its size first, or use at(), which throws instead of reading
// past the end.
std::vector<project::ProjectCandidate> scan(const std::filesystem::path& folder) {
    auto result = project::scan_project_candidates(folder.string());
    // The error is streamed only when the expectation fails, which is the only time the result
    // holds one.
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.value_or(std::vector<project::ProjectCandidate>{});
}

TEST(ScanRoot, NotAFolderKeepsThePathAsGiven) {
    Tree tree;
    tree.file("file.txt");
    // The three paths are a plain file, a path with an unresolved ".." and a relative one. The
    // message must repeat each as typed, so "missing/../x" may not come back shortened to "x".
    for (std::string path : {(tree / "file.txt").string(), (tree / "missing/../x").string(),
                             std::string("relative/nowhere")}) {
        auto result = project::scan_all_project_candidates(path);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "Not a folder: " + path);
    }
}

// The expected order is that of the manifest paths compared component by component:
// api/pyproject.toml, package.json, web/package.json. That is why the root, ".", stands between
// its subfolders instead of first.
TEST(ScanOrder, ComponentOrderAndIdentifiers) {
    Tree tree;
    // The spaces around the name are there to be trimmed: the candidate is called "my-app". The
    // empty object in web has no name, so that candidate takes its folder's.
    tree.file("package.json", R"({"name": "  my-app  "})");
    tree.file("api/pyproject.toml", "[project]\nname = \"api-svc\"\n");
    tree.file("web/package.json", "{}");
    auto found = scan(tree.root());
    EXPECT_EQ(ids_of(found), (std::vector<std::string>{"api#python", ".", "web"}));
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].name, "api-svc");
    EXPECT_EQ(found[0].manifest, "pyproject.toml");
    EXPECT_EQ(found[0].relative_path, "api");
    EXPECT_EQ(found[1].name, "my-app");
    EXPECT_EQ(found[1].relative_path, ".");
    EXPECT_EQ(found[1].absolute_path, tree.root().string());
    // No scripts member: no script is there to propose.
    EXPECT_EQ(found[1].scripts, (project::ProjectScripts{{""}, {""}, {""}}));
    EXPECT_EQ(found[2].name, "web");

    // A second manifest in the same folder adds a candidate instead of replacing the first: "."
    // stays for package.json and "python:root" joins it, next in order because "package.json"
    // sorts before "pyproject.toml".
    tree.file("pyproject.toml", "[tool.poetry]\nname = 'svc'\n");
    EXPECT_EQ(ids_of(scan(tree.root())),
              (std::vector<std::string>{"api#python", ".", "python:root", "web"}));
}

TEST(ScanWalk, SkippedAndHiddenFolders) {
    Tree tree;
    // Every folder here holds a valid manifest, so only its skipped or hidden parent can keep it
    // out. "x/.next" shows that the rule also holds below the root.
    for (const char* folder : {"node_modules/a", "dist", "build", "out", "target", "coverage",
                               "venv", "__pycache__", ".github", ".venv", "x/.next"})
        tree.file(std::string(folder) + "/package.json", "{}");
    // Folders of third-party code that are walked all the same. Capitals sort first, hence
    // "Pods/pod" before "vendor/lib".
    tree.file("vendor/lib/package.json", "{}");
    tree.file("Pods/pod/package.json", "{}");
    EXPECT_EQ(ids_of(scan(tree.root())), (std::vector<std::string>{"Pods/pod", "vendor/lib"}));
}

TEST(ScanWalk, RequirementsNeedAnEntryAndNoPyproject) {
    struct Case {
        std::vector<const char*> files;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {{"requirements.txt"}, {}},
        {{"requirements.txt", "manage.py"}, {"python:requirements"}},
        {{"requirements.txt", "src/app/main.py"}, {"python:requirements"}},
        {{"svc/requirements.txt", "svc/app.py"}, {"svc#requirements"}},
        {{"requirements.txt", "app.py", "pyproject.toml"}, {"python:root"}},
    };
    for (const auto& c : cases) {
        Tree tree;
        // The files are empty: their presence alone decides. With app.py beside both manifests, an
        // empty pyproject.toml still wins and gives "python:root".
        for (const char* f : c.files) tree.file(f, "");
        EXPECT_EQ(ids_of(scan(tree.root())), c.ids) << c.files.front();
    }
    // The name of a requirements project comes from a pyproject.toml beside it when there is
    // one: impossible here (the pyproject wins), so it is the folder name.
    Tree tree;
    tree.file("svc/requirements.txt", "");
    tree.file("svc/main.py", "");
    EXPECT_EQ(scan(tree.root()).at(0).name, "svc");
}

TEST(ScanWalk, LoopsOutsideLinksOddNamesAndSkippedManifests) {
    Tree outside;
    outside.file("package.json", R"({"name": "shared"})");
    Tree tree;
    tree.file("package.json", "{}");
    tree.file("api/pyproject.toml", "[project]\nname = \"api\"\n");
    // The byte 0xFF can never occur in UTF-8. The candidate's id and path show U+FFFD in its
    // place, written below as EF BF BD.
    tree.file("bad\xff/package.json", "{}");
    // A linked folder outside the root is scanned, but has no path relative to the root: its
    // absolute path serves as id and relative path. It still sorts by the link's name, "ext",
    // between "bad" and "package.json".
    tree.link("ext", outside.root());
    // The first link leads back to the root and the second to a folder that is also reached
    // directly. Neither may cause endless walking or list a project twice.
    tree.link("sub/loop", tree.root());
    tree.link("sub/again", tree / "api");
    // A link without a target is passed over and does not fail the scan.
    tree.link("dangling", tree / "nowhere");
    tree.file("node_modules/dep/package.json", "{}");
    tree.file(".cache/package.json", "{}");
    tree.file("web/package.json", "{");  // not JSON: no candidate, but its subfolders are walked
    tree.file("web/admin/package.json", "{}");

    auto found = scan(tree.root());
    const std::string bad = "bad\xEF\xBF\xBD";
    EXPECT_EQ(ids_of(found), (std::vector<std::string>{"api#python", bad, outside.root().string(),
                                                       ".", "web/admin"}));
    ASSERT_EQ(found.size(), 5u);
    EXPECT_EQ(found[1].name, "app");  // the folder name is not UTF-8
    EXPECT_EQ(found[1].absolute_path, (tree.root() / bad).string());
    EXPECT_EQ(found[2].relative_path, outside.root().string());
    EXPECT_EQ(found[2].absolute_path, outside.root().string());
    EXPECT_EQ(found[2].name, "shared");
}

TEST(ScanWalk, AStopEndsTheWalkWithoutAPartialAnswer) {
    Tree tree;
    tree.file("a/package.json", "{}");
    tree.file("b/package.json", "{}");
    std::stop_source quitting;
    // The same tree gives both candidates while no stop is requested, so the failure below comes
    // from the stop and not from the files.
    EXPECT_EQ(project::scan_project_candidates(tree.root().string(), quitting.get_token())->size(),
              2u);
    // A stop request cannot be withdrawn, so the next scan starts with its token already stopped.
    quitting.request_stop();
    auto stopped = project::scan_all_project_candidates(tree.root().string(), quitting.get_token());
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), "Scan stopped");
}

TEST(ScanCandidate, NamesFromManifests) {
    struct Case {
        const char* file;
        const char* text;
        const char* name;
    };
    // The first three rows hold no usable name and fall back to the folder, "proj". The name under
    // [project.urls] must not count as the project's. In the last row the unquoted 7 is passed
    // over and the search goes on to "second".
    const Case cases[] = {
        {"package.json", R"({"name": "   "})", "proj"},
        {"package.json", R"({"name": 5})", "proj"},
        {"package.json", "[1, 2]", "proj"},
        {"pyproject.toml", "[tool.poetry]\nname = 'svc'\n", "svc"},
        {"pyproject.toml", "[project.urls]\nname = \"docs\"\n[project]\nversion = \"1\"\n", "proj"},
        {"pyproject.toml", "[project]\r\n  name   =  \" spaced \"  \r\n", "spaced"},
        {"pyproject.toml", "[project]\nname = 7\nname = \"second\"\n", "second"},
    };
    for (const auto& c : cases) {
        Tree tree;
        tree.file(std::string("proj/") + c.file, c.text);
        // The scan starts at "proj" itself, which makes the fallback name predictable.
        auto found = scan(tree / "proj");
        ASSERT_EQ(found.size(), 1u) << c.text;
        EXPECT_EQ(found[0].name, c.name) << c.text;
    }
}

TEST(ScanCandidate, JsonShapeAndIcon) {
    Tree tree;
    tree.file("package.json", R"({"name": "shop", "scripts": {"dev": "vite"}})");
    tree.file("public/favicon.ico");
    auto json = project::to_json(scan(tree.root()));
    ASSERT_EQ(json.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json[0].items()) keys.push_back(key);
    // The order of the keys is part of the expectation, not just their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "relativePath", "absolutePath",
                                              "manifest", "scripts", "icon"}));
    EXPECT_EQ(json[0]["icon"], tree.icon("public/favicon.ico"));
    // The proposal is the command that runs the script, "npm run dev", and not the script's body,
    // "vite".
    EXPECT_EQ(json[0]["scripts"]["dev"], util::Json::array({"npm run dev"}));

    Tree plain;
    plain.file("package.json", "{}");
    EXPECT_TRUE(project::to_json(scan(plain.root()))[0]["icon"].is_null());
}

TEST(ScanRepoName, Table) {
    struct Case {
        const char* url;
        const char* name;
    };
    // Trailing slashes go before the suffix: "org/repo.git/" becomes "org/repo.git", then "repo".
    // The suffix goes repeatedly, so "tool.git.git" gives "tool". When nothing is left, as with
    // "org/repo/.git", the answer is "new-app" and not the folder before it.
    const Case cases[] = {
        {"org/repo.git", "repo"},
        {" org/repo/ ", "repo"},
        {"org/repo.git/", "repo"},
        {"/srv/git/repo.git", "repo"},
        {"https://example.com/team/tool.git.git", "tool"},
        {"git@example.com:team/app.git", "app"},
        {"plain", "plain"},
        {"", "new-app"},
        {"/", "new-app"},
        {"org/repo/.git", "new-app"},
    };
    for (const auto& c : cases) EXPECT_EQ(project::repo_name_from_url(c.url), c.name) << c.url;
}

}  // namespace
