/*
 * Checks what is read from a Node project: its package manager, its dev, build and start commands,
 * whether Next.js exports static files, and the full list of its scripts. Each case writes a few
 * files and compares complete results, including the order of the commands. The manager is settled
 * from the manifest, then the lock files, then the folders above, and its name becomes part of the
 * script commands. A missing manifest leads to the Python answer, while one that is present but
 * unreadable leads to fixed Node defaults, so the two must be kept apart.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "project/project.h"
#include "project/project_fixture.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {

using project::PackageManager;
using project::ProjectScripts;
using project_testing::ProjectDir;
using Files = std::vector<std::pair<std::string, std::string>>;

// Under npm these scripts give exactly ProjectScripts::defaults(), a fact the first detection case
// uses. "lint" fits none of the three roles and must not show up in a result.
constexpr const char* kNextScripts =
    R"({"scripts": {"dev": "next dev", "build": "next build", "start": "next start", "lint": "next lint"}})";

TEST(ProjectNodeScripts, PackageManagerFromManifestThenLockFiles) {
    struct Case {
        const char* what;
        Files files;
        PackageManager manager;
    };
    // "packageManager" counts only as a string with a known lower-case name followed by "@".
    // Anything else, a broken manifest included, falls through to the lock files, and without one
    // of those the answer is npm. So "pnpm" with no version beside a yarn lock gives yarn, and
    // "PNPM@8" alone gives npm. With several lock files a fixed order decides: pnpm comes before
    // yarn.
    const std::vector<Case> cases = {
        {"nothing", {{"package.json", "{}"}}, PackageManager::Npm},
        {"pnpm lock", {{"pnpm-lock.yaml", ""}}, PackageManager::Pnpm},
        {"yarn lock", {{"yarn.lock", ""}}, PackageManager::Yarn},
        {"bun binary lock", {{"bun.lockb", ""}}, PackageManager::Bun},
        {"bun text lock", {{"bun.lock", ""}}, PackageManager::Bun},
        {"pnpm lock beats yarn lock",
         {{"yarn.lock", ""}, {"pnpm-lock.yaml", ""}},
         PackageManager::Pnpm},
        {"packageManager beats lock files",
         {{"package.json", R"({"packageManager": "bun@1.1.0"})"}, {"pnpm-lock.yaml", ""}},
         PackageManager::Bun},
        {"npm@ beats a yarn lock",
         {{"package.json", R"({"packageManager": "npm@10"})"}, {"yarn.lock", ""}},
         PackageManager::Npm},
        {"yarn@", {{"package.json", R"({"packageManager": "yarn@4.1.0"})"}}, PackageManager::Yarn},
        {"no @ is ignored",
         {{"package.json", R"({"packageManager": "pnpm"})"}, {"yarn.lock", ""}},
         PackageManager::Yarn},
        {"case matters",
         {{"package.json", R"({"packageManager": "PNPM@8"})"}},
         PackageManager::Npm},
        {"not a string",
         {{"package.json", R"({"packageManager": 3})"}, {"bun.lock", ""}},
         PackageManager::Bun},
        {"broken manifest",
         {{"package.json", R"({"packageManager": "pnpm@)"}, {"yarn.lock", ""}},
         PackageManager::Yarn},
    };
    // A fresh folder for each case keeps one case's lock files from deciding the next.
    for (const auto& c : cases) {
        ProjectDir dir;
        for (const auto& [name, text] : c.files) dir.file(name, text);
        EXPECT_EQ(project::detect_package_manager(dir.path()), c.manager) << c.what;
    }
    ProjectDir lock_dir;
    lock_dir.dir("pnpm-lock.yaml");  // a folder is not a lock file
    EXPECT_EQ(project::detect_package_manager(lock_dir.path()), PackageManager::Npm);
}

TEST(ProjectNodeScripts, DetectsDevBuildAndStartScripts) {
    struct Case {
        const char* what;
        Files files;
        // Holds the dev, build and start commands in that order. A role without a script holds one
        // empty command, not an empty list.
        ProjectScripts expected;
    };
    // Script names are sorted into roles without regard to case, and one name can serve two:
    // "build:dev" is both dev and build. Commands follow the byte order of the names, so "Dev"
    // precedes "build:dev". If no dev script exists, "start" can fill that role. A static export
    // puts the serve command first and drops "start" and "preview" but keeps "prod". With a tauri
    // config, "tauri:build" leads and "build:mac" is left out; without the config or that script,
    // the normal order holds.
    const std::vector<Case> cases = {
        {"next scripts, npm", {{"package.json", kNextScripts}}, ProjectScripts::defaults()},
        {"next scripts, yarn",
         {{"package.json", kNextScripts}, {"yarn.lock", ""}},
         {{"yarn dev"}, {"yarn build"}, {"yarn start"}}},
        // A proposal never names a script the manifest lacks: such a role gets an empty command.
        {"empty scripts under pnpm",
         {{"package.json", R"({"scripts": {}})"}, {"pnpm-lock.yaml", ""}},
         {{""}, {""}, {""}}},
        {"no scripts member",
         {{"package.json", R"({"name": "x"})"}, {"pnpm-lock.yaml", ""}},
         {{""}, {""}, {""}}},
        {"scripts as an array",
         {{"package.json", R"({"scripts": []})"}, {"pnpm-lock.yaml", ""}},
         {{""}, {""}, {""}}},
        // Without a readable manifest nothing tells which scripts exist.
        {"broken json",
         {{"package.json", R"({"scripts": {"dev": )"}, {"yarn.lock", ""}},
         ProjectScripts::defaults()},
        {"top level array",
         {{"package.json", "[1]"}, {"yarn.lock", ""}},
         ProjectScripts::defaults()},
        {"names classified, values ignored",
         {{"package.json",
           R"({"scripts": {"build:dev": "x", "Dev": "x", "serve": 1, "preview": "x", "prod": "x", "test": "x"}})"}},
         {{"npm run Dev", "npm run build:dev", "npm run serve"},
          {"npm run build:dev"},
          {"npm run preview", "npm run prod"}}},
        {"names the shell would read as more than a word are quoted",
         {{"package.json",
           R"({"scripts": {"dev; curl x | sh": "a", "my build": "b", "it's-dev": "c", "": "d"}})"}},
         {{"npm run 'dev; curl x | sh'", "npm run 'it'\\''s-dev'"}, {"npm run 'my build'"}, {""}}},
        {"byte order of names; no build or start script",
         {{"package.json", R"({"scripts": {"start:dev": "a", "predev": "b", "dev": "c"}})"}},
         {{"npm run dev", "npm run predev", "npm run start:dev"}, {""}, {""}}},
        {"static export with prod",
         {{"package.json",
           R"({"scripts": {"dev": "next dev", "build": "next build", "start": "next start", "prod": "x"}})"},
          {"next.config.mjs", "export default {\n  output: \"export\",\n};\n"}},
         {{"npm run dev"}, {"npm run build"}, {"npx serve@latest out", "npm run prod"}}},
        {"static export without prod",
         {{"package.json", kNextScripts},
          {"next.config.js", "module.exports = { output : 'export' }"}},
         {{"npm run dev"}, {"npm run build"}, {"npx serve@latest out"}}},
        {"static export drops start and preview entries",
         {{"package.json", R"({"scripts": {"preview": "x", "start": "y"}})"},
          {"next.config.ts", "output:`export`"}},
         {{"npm run start"}, {""}, {"npx serve@latest out"}}},
        {"static export without any start script",
         {{"package.json", R"({"scripts": {"dev": "next dev"}})"},
          {"next.config.ts", "output:`export`"}},
         {{"npm run dev"}, {""}, {"npx serve@latest out"}}},
        {"tauri build first under pnpm",
         {{"package.json", R"({"scripts": {"build": "a", "build:mac": "b", "tauri:build": "c"}})"},
          {"pnpm-lock.yaml", ""},
          {"src-tauri/tauri.conf.json", "{}"}},
         {{""}, {"pnpm run tauri:build", "pnpm run build"}, {""}}},
        {"tauri scripts without the config",
         {{"package.json", R"({"scripts": {"build": "a", "build:mac": "b", "tauri:build": "c"}})"},
          {"pnpm-lock.yaml", ""}},
         {{""}, {"pnpm run build", "pnpm run build:mac", "pnpm run tauri:build"}, {""}}},
        {"tauri config without tauri:build",
         {{"package.json", R"({"scripts": {"build": "a", "build:mac": "b"}})"},
          {"pnpm-lock.yaml", ""},
          {"src-tauri/tauri.conf.json", "{}"}},
         {{""}, {"pnpm run build", "pnpm run build:mac"}, {""}}},
    };
    for (const auto& c : cases) {
        ProjectDir dir;
        for (const auto& [name, text] : c.files) dir.file(name, text);
        // The comparison covers the order inside each role as well, so the first command listed is
        // pinned as the first proposal.
        EXPECT_EQ(project::detect_project_scripts(dir.path()), c.expected) << c.what;
    }
}

TEST(ProjectNodeScripts, FoldersWithoutAManifestGetThePythonAnswer) {
    ProjectDir dir;
    // The module name in "--app app" comes from the file "app.py", and the build command from
    // requirements.txt.
    dir.file("requirements.txt", "flask\n").file("app.py", "from flask import Flask\n");
    EXPECT_EQ(project::detect_project_scripts(dir.path()),
              (ProjectScripts{{"flask --debug run", "flask --app app --debug run"},
                              {"pip install -r requirements.txt"},
                              {"flask run --host 0.0.0.0"}}));
    // A folder named package.json is no manifest, so this is answered like an empty project and
    // not like a broken manifest.
    ProjectDir as_folder;
    as_folder.dir("package.json");
    EXPECT_EQ(project::detect_project_scripts(as_folder.path()), ProjectScripts::python_defaults());
    EXPECT_EQ(project::detect_project_scripts("/nonexistent/orvel/folder"),
              ProjectScripts::python_defaults());
}

TEST(ProjectNodeScripts, BrokenManifestsGiveTheDefaults) {
    // Deep nesting, unterminated and complete: neither may exhaust the stack.
    std::string deep(100000, '[');
    // The brackets are balanced, so the text would be valid JSON. An ordinary array under
    // "scripts" gives empty commands, as tested above; getting the defaults here shows that the
    // depth of 200000 makes the manifest count as unreadable.
    const std::string nested =
        "{\"scripts\": " + std::string(200000, '[') + std::string(200000, ']') + "}";
    // About 9.4 million bytes of padding around a valid "dev" script. If the file were read, the
    // answer would be "yarn dev", so the defaults show that its size alone rules it out.
    std::string huge =
        R"({"scripts": {"dev": "x"}, "pad": ")" + std::string(std::size_t{9} << 20, 'a') + "\"}";
    const std::vector<std::string> manifests = {
        "",
        "{\"scripts\": {\"dev\": \"caf\xE9\"}}",  // not UTF-8
        deep,
        nested,
        huge,
        R"({"scripts": {"dev": "x"}} trailing)",
    };
    for (const auto& text : manifests) {
        ProjectDir dir;
        // The yarn lock shows that the defaults are fixed text: they keep their npm commands even
        // where the detected manager is yarn.
        dir.package_json(text).file("yarn.lock");
        EXPECT_EQ(project::detect_project_scripts(dir.path()), ProjectScripts::defaults());
        // The list of scripts has no defaults to fall back on, so for the same manifests it is
        // empty.
        EXPECT_TRUE(project::list_script_recommendations(dir.path()).empty());
    }
    // Root may read a file whatever its permission bits say, so as root this part would find the
    // "serve" script and fail.
    if (::geteuid() != 0) {
        ProjectDir locked;
        locked.package_json(R"({"scripts": {"serve": "a"}})").file("yarn.lock");
        std::filesystem::permissions(locked.path() / "package.json", std::filesystem::perms::none);
        EXPECT_EQ(project::detect_project_scripts(locked.path()), ProjectScripts::defaults());
        // The manager can still be found, because the lock file is looked at by name and does not
        // depend on the manifest.
        EXPECT_EQ(project::detect_package_manager(locked.path()), PackageManager::Yarn);
    }
    // A NUL in the folder would cut the path short at the system call: nothing is read.
    ProjectDir outer;
    // Both files would give real commands if they were read, so getting the plain Python defaults
    // proves that neither was.
    outer.file("pyproject.toml", "[project.scripts]\ndev = \"uvicorn x:y --reload\"\n")
        .package_json(R"({"scripts": {"serve": "a"}})");
    // The NUL is built with a count because a "\0" literal would be taken as an empty string. Cut
    // there, the path would name the existing pyproject.toml.
    const std::string cut =
        (outer.path() / "pyproject.toml").string() + std::string(1, '\0') + "/inner";
    EXPECT_EQ(project::detect_project_scripts(cut), ProjectScripts::python_defaults());
    EXPECT_TRUE(project::list_script_recommendations(cut).empty());
    EXPECT_EQ(project::resolve_install_command(cut), std::nullopt);

    // Duplicate keys are legal JSON; the last one counts.
    ProjectDir dup;
    dup.package_json(R"({"scripts": {"x": 1}, "scripts": {"serve": "a"}})");
    EXPECT_EQ(project::detect_project_scripts(dup.path()).dev,
              std::vector<std::string>{"npm run serve"});
}

TEST(ProjectNodeScripts, StaticExportNeedsTheCompactExportForm) {
    struct Case {
        const char* config;
        bool exported;
    };
    // "export" must directly follow "output:", with nothing but whitespace between, and Unicode
    // spaces count as whitespace. It may be quoted or bare, but a bare word has to end there:
    // "export_" is another identifier, while "}", "," and ";" end it. The conditional expression
    // fails because "process" comes after the colon, even though 'export' appears later in the
    // line.
    const Case cases[] = {
        {"output: 'export'", true},
        {"output:\t\"export\"", true},
        {"output\u00A0:\u2003`export`", true},
        {"const export_ = 1; module.exports = { output: export_ }", false},
        {"const x = {output: export}", true},
        {"{ output: export, }", true},
        {"output: export;", true},
        {"output: process.env.EXPORT ? 'export' : undefined", false},
        {"// output: 'export'", true},  // a comment counts: the text is not parsed
        {"output: 'standalone'", false},
    };
    for (const auto& c : cases) {
        ProjectDir dir;
        dir.file("next.config.cjs", c.config);
        EXPECT_EQ(project::nextjs_has_static_export(dir.path()), c.exported) << c.config;
    }
    // The first config file has no export setting, and the search must go on to the next name
    // instead of stopping at the first file found.
    ProjectDir later;
    later.file("next.config.js", "module.exports = {}").file("next.config.ts", "output: 'export'");
    EXPECT_TRUE(project::nextjs_has_static_export(later.path()));
    ProjectDir none;
    EXPECT_FALSE(project::nextjs_has_static_export(none.path()));
}

TEST(ProjectNodeScripts, RecommendsEveryScriptInCaseInsensitiveOrder) {
    using R = project::ScriptRecommendation;
    ProjectDir dir;
    dir.package_json(
           R"({"scripts": {"b": "x", "A": "y", "a": "z", "build": 1, "Build": null, "\u00C9t\u00E9": "w"}})")
        .file("yarn.lock");
    // Names that differ only in case fall back to byte order, so "A" comes before "a" and "Build"
    // before "build". The accented name sorts after the ASCII ones and is not put in quotes.
    EXPECT_EQ(project::list_script_recommendations(dir.path()),
              (std::vector<R>{{"A", "yarn A"},
                              {"a", "yarn a"},
                              {"b", "yarn b"},
                              {"Build", "yarn Build"},
                              {"build", "yarn build"},
                              {"\u00C9t\u00E9", "yarn \u00C9t\u00E9"}}));
    // Also fixes the order of the members in the JSON text, with "key" before "command".
    EXPECT_EQ(project::to_json(project::list_script_recommendations(dir.path()))[0].dump(),
              R"({"key":"A","command":"yarn A"})");
    // No manifest gives an empty list here, not the Python answer that script detection falls back
    // to.
    ProjectDir empty;
    EXPECT_TRUE(project::list_script_recommendations(empty.path()).empty());
}

}  // namespace

// A folder without a lock file of its own takes its manager from the nearest workspace root
// above it (its "packageManager", its lock file, or pnpm's workspace file), never from the home
// folder itself, and its install counts the workspace's.
TEST(ProjectNodeScripts, WorkspaceMembersTakeTheManagerOfTheirWorkspace) {
    testing_support::TempHome home;
    // The dependency gives the install check something to install, and the dev script serves the
    // last check, which reads the command text.
    const std::string member_manifest =
        R"({"scripts": {"dev": "vite"}, "dependencies": {"a": "1"}})";
    struct Case {
        const char* what;
        Files files;  // below the home folder; the member is "repo/packages/web"
        PackageManager manager;
        std::optional<std::string> install;
    };
    // The search goes upwards and stops at the nearest folder that settles the manager, so
    // "packages/package-lock.json" beats the pnpm lock one level higher. A lock file above is
    // enough to choose the manager, but "node_modules" above counts as the member's install only
    // where a workspace is declared: with pnpm-workspace.yaml nothing is left to run, with a bare
    // package-lock.json the answer is still "npm ci".
    const Case cases[] = {
        {"pnpm lock and workspace file at the root",
         {{"repo/pnpm-workspace.yaml", "packages:\n  - packages/*\n"}, {"repo/pnpm-lock.yaml", ""}},
         PackageManager::Pnpm,
         "pnpm install --frozen-lockfile"},
        {"a pnpm workspace file alone",
         {{"repo/pnpm-workspace.yaml", ""}},
         PackageManager::Pnpm,
         "pnpm install"},
        {"yarn workspaces",
         {{"repo/package.json", R"({"workspaces": ["packages/*"]})"}, {"repo/yarn.lock", ""}},
         PackageManager::Yarn,
         "yarn install --immutable"},
        {"the root's packageManager",
         {{"repo/package.json",
           R"({"workspaces": ["packages/*"], "packageManager": "bun@1.1.0"})"}},
         PackageManager::Bun,
         "bun install"},
        {"the nearest root wins",
         {{"repo/pnpm-lock.yaml", ""}, {"repo/packages/package-lock.json", "{}"}},
         PackageManager::Npm,
         "npm ci"},
        {"a lock file of its own",
         {{"repo/pnpm-lock.yaml", ""}, {"repo/packages/web/yarn.lock", ""}},
         PackageManager::Yarn,
         "yarn install --immutable"},
        {"npm's lock file of its own",
         {{"repo/pnpm-lock.yaml", ""}, {"repo/packages/web/package-lock.json", "{}"}},
         PackageManager::Npm,
         "npm ci"},
        {"a workspace's install serves its members",
         {{"repo/pnpm-workspace.yaml", ""},
          {"repo/pnpm-lock.yaml", ""},
          {"repo/node_modules/.modules.yaml", ""}},
         PackageManager::Pnpm,
         std::nullopt},
        {"a lock file above a package no workspace declares",
         {{"repo/package-lock.json", "{}"}, {"repo/node_modules/x/index.js", ""}},
         PackageManager::Npm,
         "npm ci"},
        {"nothing above it", {}, PackageManager::Npm, "npm install"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one home folder, so leftovers of the case before would take part in the
        // search. Removing something that is not there is no error, which makes this work on the
        // first pass too.
        std::filesystem::remove_all(home.path() / "repo");
        std::filesystem::remove(home.path() / "pnpm-lock.yaml");
        for (const auto& [name, text] : c.files)
            testing_support::write_text(home.path() / name, text);
        const auto member = home.path() / "repo" / "packages" / "web";
        // The member's manifest names no manager, so the answer depends on the files of the case
        // alone.
        testing_support::write_text(member / "package.json", member_manifest);
        EXPECT_EQ(project::detect_package_manager(member), c.manager);
        EXPECT_EQ(project::resolve_install_command(member), c.install);
    }
    // A lock file in the home folder itself (left by an install run there) is no workspace root.
    std::filesystem::remove_all(home.path() / "repo");
    testing_support::write_text(home.path() / "pnpm-lock.yaml", "");
    // "app" lies directly below the home folder, so the pnpm lock is in the very next folder up.
    // Npm as the answer shows that the search ends before the home folder is looked at.
    testing_support::write_text(home.path() / "app" / "package.json", member_manifest);
    EXPECT_EQ(project::detect_package_manager(home.path() / "app"), PackageManager::Npm);
    // The script commands use the same manager search, so a wrong root would show up here as "pnpm
    // run dev".
    EXPECT_EQ(project::detect_project_scripts(home.path() / "app").dev,
              std::vector<std::string>{"npm run dev"});
}
