/*
 * Checks how cache folders are chosen for a project, measured, listed and deleted, using real
 * folders under a temporary directory. The choice depends on the mode and on the kind of project,
 * and the resulting list of relative paths is what the measuring and clearing functions work on.
 * Much of the code is about symbolic links: sizes must not include what a link points at, and
 * clearing must not delete anything through one. LinkedProject provides the links for those tests,
 * and reference_size() gives a second count to compare with.
 */
#include "caches/cache_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using caches::FolderList;
using project::DevServerKind;
using testing_support::write_text;

// Owns one unique folder and removes it with its content on destruction.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "orvel-caches-XXXXXX").string();
        // mkdtemp replaces the trailing X characters in place, so the string holds the real folder
        // name only after this call.
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        // The overload with an error code does not throw on a failed removal, which matters
        // because an exception leaving a destructor would end the program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

  private:
    fs::path path_;
};

void write_bytes(const fs::path& path, std::size_t n) {
    write_text(path, std::string(n, 'x'));
}

// An independent count: regular files below the path, links never followed.
std::uint64_t reference_size(const fs::path& root) {
    std::error_code ec;
    // symlink_status looks at the path itself, so a root that is a link is recognised and counts
    // 0.
    auto st = fs::symlink_status(root, ec);
    if (ec || fs::is_symlink(st)) return 0;
    if (fs::is_regular_file(st)) return fs::file_size(root);
    if (!fs::is_directory(st)) return 0;
    std::uint64_t total = 0;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); ++it) {
        // The link test must come first, because is_regular_file() follows links and would add the
        // target's size. Folder links need no more than this, as the iterator does not enter them
        // by default.
        if (it->is_symlink()) continue;
        if (it->is_regular_file()) total += it->file_size();
    }
    return total;
}

// A pushed folder replaces those nested in it and is dropped if it, or a folder above it, is
// already listed. Nesting goes by whole path parts: node_modules2 starts with the same letters as
// node_modules but is kept beside it. New entries go to the end, so .astro moves ahead of
// node_modules once the nested ones are gone.
TEST(CachesPush, KeepsNoDuplicateAndNoNestedFolder) {
    struct Case {
        FolderList before;
        const char* pushed;
        FolderList after;
    } cases[] = {
        {{".turbo", "node_modules/.vite"}, "node_modules", {".turbo", "node_modules"}},
        {{"node_modules"}, "node_modules/.vite", {"node_modules"}},
        {{"node_modules"}, "node_modules2", {"node_modules", "node_modules2"}},
        {{"node_modules"}, "node_modules", {"node_modules"}},
        {{"node_modules/.astro", ".astro", "node_modules/.cache"},
         "node_modules",
         {".astro", "node_modules"}},
        {{}, "dist", {"dist"}},
    };
    for (auto& c : cases) {
        auto list = c.before;
        caches::push_cache_dir(list, c.pushed);
        EXPECT_EQ(list, c.after) << c.pushed;
    }
}

// Modes are matched exactly, so "Dev" and "build" give an empty list. In prod mode the three flags
// add .next, out and .open-next. The first flag alone gives .next, which then takes the place of
// the dist a Vite project would have.
TEST(CachesLists, FoldersPerModeAndKind) {
    using F = caches::CacheDirFacts;
    struct Case {
        const char* mode;
        F facts;
        FolderList folders;
    } cases[] = {
        {"dev", {DevServerKind::Next}, {".next", ".turbo", ".cache"}},
        {"dev", {DevServerKind::Astro}, {"node_modules/.astro", ".astro", ".turbo", ".cache"}},
        {"dev", {DevServerKind::Vite}, {"node_modules/.vite", ".turbo", ".cache"}},
        {"dev", {DevServerKind::Webpack}, {"node_modules/.cache", ".turbo", ".cache"}},
        {"dev", {DevServerKind::Django}, {".turbo", ".cache"}},
        {"prod", {DevServerKind::Vite}, {"dist", ".turbo"}},
        {"prod", {DevServerKind::Nuxt}, {".output", ".turbo"}},
        {"prod", {DevServerKind::Django}, {"dist", "build", "out", ".turbo"}},
        {"prod", {DevServerKind::ReactScripts}, {"build", ".turbo"}},
        {"prod",
         {DevServerKind::Generic, true, true, true},
         {"out", ".next", ".open-next", ".turbo"}},
        {"prod", {DevServerKind::Vite, true, false, false}, {".next", ".turbo"}},
        {"Dev", {DevServerKind::Next}, {}},
        {"build", {DevServerKind::Next}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(caches::cache_dirs_for(c.mode, c.facts), c.folders) << c.mode;
}

TEST(CachesLists, ReadTheProjectsScriptsAndNextConfig) {
    TempDir dir;
    auto vite = dir.path() / "vite";
    write_text(vite / "package.json", R"({"scripts":{"dev":"vite","build":"vite build"}})");
    // For Vite the dev list starts as node_modules/.vite, .turbo, .cache. Adding node_modules
    // swallows the nested .vite folder and lands at the end, followed by the two virtual
    // environment folders.
    EXPECT_EQ(
        caches::clearable_cache_dirs_for_mode(vite.string(), "dev", "npm run dev", "npm run build"),
        (FolderList{".turbo", ".cache", "node_modules", ".venv", "venv"}));
    EXPECT_EQ(caches::cache_dirs_for_mode(vite.string(), "prod", "vite preview", "npm run build"),
              (FolderList{"dist", ".turbo"}));

    auto next = dir.path() / "next";
    // The build script accounts for .open-next and the export setting in the Next configuration
    // for out, so both files have to be read to get the full list.
    write_text(next / "package.json",
               R"({"scripts":{"build":"opennextjs-cloudflare build","start":"serve out"}})");
    write_text(next / "next.config.mjs", "export default { output: 'export' };\n");
    EXPECT_EQ(caches::cache_dirs_for_mode(next.string(), "prod", "npm run start", "npm run build"),
              (FolderList{"out", ".next", ".open-next", ".turbo"}));

    // An unknown mode contributes no folders of its own, which leaves just the dependency folders.
    EXPECT_EQ(caches::clearable_cache_dirs_for_mode(next.string(), "staging", "x", "y"),
              (FolderList{"node_modules", ".venv", "venv"}));
}

TEST(CachesSize, MatchesAnIndependentCountAndNeverFollowsLinks) {
    TempDir dir;
    auto root = dir.path() / "proj";
    // The fixed seed gives the same sizes on each run. 360 files averaging about 2500 bytes come
    // to roughly 900,000, which stays below the 1,048,576 bytes of the linked file.
    std::mt19937 rng(7);
    for (int d = 0; d < 30; ++d) {
        auto sub =
            root / "node_modules" / ("pkg" + std::to_string(d)) / "lib" / std::to_string(d % 4);
        for (int f = 0; f < 12; ++f)
            write_bytes(sub / ("f" + std::to_string(f) + ".js"), rng() % 5000);
    }
    write_bytes(root / "node_modules" / "empty-file", 0);
    auto elsewhere = dir.path() / "elsewhere";
    write_bytes(elsewhere / "big.bin", 1 << 20);
    fs::create_directory_symlink(elsewhere, root / "node_modules" / "link-out");
    // This link makes a loop: a walk that followed it would come back to the same node_modules
    // again and again.
    fs::create_directory_symlink(root, root / "node_modules" / "link-root");
    fs::create_symlink(elsewhere / "big.bin", root / "node_modules" / "file-link");
    // A pipe is neither a folder nor a regular file and must count 0. Opening one to read would
    // block until a writer appears.
    ASSERT_EQ(::mkfifo((root / "node_modules" / "pipe").c_str(), 0600), 0);

    auto expected = reference_size(root / "node_modules");
    EXPECT_GT(expected, 0u);
    // Counting big.bin even once would reach this limit, so the bound checks the reference count
    // itself before it is used as the yardstick.
    EXPECT_LT(expected, 1u << 20) << "the fixture itself must not count the link targets";
    EXPECT_EQ(caches::dir_size_bytes(root / "node_modules"), expected);

    // Several roots in one walk, each counted on its own; odd roots count 0 or their own size.
    write_bytes(root / "dist" / "a.js", 1234);
    auto sizes =
        caches::dir_sizes_bytes({root / "node_modules", root / "dist", root / "missing",
                                 root / "node_modules" / "link-out", root / "dist" / "a.js"});
    EXPECT_EQ(sizes, (std::vector<std::uint64_t>{expected, 1234, 0, 0, 1234}));
}

// The 99 bytes in the locked folder are left out and the 10 readable ones still count, so one
// unreadable folder does not spoil the total.
TEST(CachesSize, UnreadableFolderCountsWhatCanBeRead) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    TempDir dir;
    write_bytes(dir.path() / "c" / "ok.txt", 10);
    write_bytes(dir.path() / "c" / "locked" / "hidden.txt", 99);
    fs::permissions(dir.path() / "c" / "locked", fs::perms::none);
    EXPECT_EQ(caches::dir_size_bytes(dir.path() / "c"), 10u);
    // Access has to be restored, or the TempDir destructor could not empty the folder.
    fs::permissions(dir.path() / "c" / "locked", fs::perms::owner_all);
}

// Missing .cache and the dangling .venv link are left out, and the rest keep the order of the list
// passed in.
TEST(CachesEntries, OnlyExistingFoldersInListOrderWithTheirSizes) {
    TempDir dir;
    write_bytes(dir.path() / "node_modules" / "x", 40);
    write_bytes(dir.path() / ".turbo" / "y", 2);
    fs::create_directory_symlink(dir.path() / "gone", dir.path() / ".venv");  // dangling
    auto entries =
        caches::cache_dir_entries_for(dir.str(), {".turbo", ".cache", "node_modules", ".venv"});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(
        util::to_compact_json(util::encode_json(entries[0])),
        R"({"relPath":".turbo","path":")" + (dir.path() / ".turbo").string() + R"(","bytes":2})");
    EXPECT_EQ(entries[1].rel_path, "node_modules");
    EXPECT_EQ(entries[1].bytes, 40u);
    EXPECT_FALSE(caches::cache_dir_entry_for(dir.str(), ".venv"));
    EXPECT_EQ(caches::cache_dir_entry_for(dir.str(), "node_modules")->bytes, 40u);
}

// A project whose node_modules holds links to the project root, to a folder outside and to a
// file outside: clearing must remove node_modules and nothing the links point at.
struct LinkedProject {
    // Must stay the first member: the two paths below are initialised from it, and members are
    // initialised in the order of their declaration.
    TempDir dir;
    fs::path root = dir.path() / "proj";
    fs::path outside = dir.path() / "outside";
    LinkedProject() {
        write_bytes(root / "src" / "main.js", 10);
        write_bytes(root / "node_modules" / "a" / "index.js", 10);
        write_bytes(root / ".turbo" / "t", 1);
        write_bytes(outside / "keep.txt", 5);
        // Points from inside node_modules back to the project root, so a deletion that followed it
        // would take src as well.
        fs::create_directory_symlink(root, root / "node_modules" / "a" / "self");
        fs::create_directory_symlink(outside, root / "node_modules" / "out");
        fs::create_symlink(outside / "keep.txt", root / "node_modules" / "keep-link");
    }
};

const FolderList kClearable{".turbo", ".cache", "node_modules", ".venv", "venv"};

TEST(CachesClear, LinksInsideAClearedFolderAreUnlinkedNotFollowed) {
    LinkedProject p;
    std::vector<std::tuple<std::string, std::size_t, std::size_t>> progress;
    auto removed =
        caches::clear_cache_dirs_from(p.root.string(), kClearable, std::nullopt,
                                      [&](const std::string& path, std::size_t i, std::size_t n) {
                                          // The position counts from 1, and the total covers only
                                          // folders that exist: five are clearable, two are
                                          // present, so the calls carry 1 of 2 and 2 of 2.
                                          progress.emplace_back(path, i, n);
                                      });
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, (FolderList{".turbo", "node_modules"}));
    EXPECT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0],
              std::make_tuple((p.root / ".turbo").string(), std::size_t{1}, std::size_t{2}));
    EXPECT_EQ(progress[1],
              std::make_tuple((p.root / "node_modules").string(), std::size_t{2}, std::size_t{2}));
    EXPECT_FALSE(fs::exists(p.root / "node_modules"));
    EXPECT_TRUE(fs::exists(p.root / "src" / "main.js"));
    EXPECT_TRUE(fs::exists(p.outside / "keep.txt"));
}

// Progress is reported before the target is checked, so a refused folder still produces one call.
// The refusal leaves the link itself in place too.
TEST(CachesClear, TargetThatIsALinkOutsideIsRefusedAfterItsProgress) {
    LinkedProject p;
    fs::remove_all(p.root / "node_modules");
    fs::create_directory_symlink(p.outside, p.root / "node_modules");
    std::size_t reported = 0;
    auto removed = caches::clear_cache_dirs_from(p.root.string(), kClearable,
                                                 std::vector<std::string>{"node_modules"},
                                                 [&](auto&&...) { ++reported; });
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(),
              "Refusing to delete path outside project: " + (p.root / "node_modules").string());
    EXPECT_EQ(reported, 1u);
    EXPECT_TRUE(fs::is_symlink(p.root / "node_modules"));
    EXPECT_TRUE(fs::exists(p.outside / "keep.txt"));
}

// The link resolves to src, which is inside the project, so the check lets it pass. The deletion
// then removes the link and leaves src untouched.
TEST(CachesClear, TargetThatIsALinkInsideLosesOnlyTheLink) {
    LinkedProject p;
    fs::create_directory_symlink(p.root / "src", p.root / ".cache");
    auto removed = caches::clear_cache_dirs_from(p.root.string(), kClearable,
                                                 std::vector<std::string>{".cache"}, nullptr);
    ASSERT_TRUE(removed) << removed.error();
    // Asks about the link itself, so a link whose target had gone would still count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.root / ".cache")));
    EXPECT_TRUE(fs::exists(p.root / "src" / "main.js"));
}

TEST(CachesClear, ALinkedParentIsNeverDescendedThrough) {
    LinkedProject p;
    // "node_modules" links to a folder of the project; the nested target resolves inside the
    // project but must not be reached through the link.
    fs::remove_all(p.root / "node_modules");
    write_bytes(p.root / "real" / ".vite" / "dep.js", 3);
    fs::create_directory_symlink(p.root / "real", p.root / "node_modules");
    auto removed = caches::clear_cache_dirs_from(p.root.string(), {"node_modules/.vite"},
                                                 std::nullopt, nullptr);
    ASSERT_FALSE(removed);
    // The wording shows which step stopped it: real/.vite is inside the project, so there is no
    // refusal, and it is the removal that fails at the linked parent. The system's own text after
    // the colon is left open.
    EXPECT_TRUE(removed.error().starts_with("Failed to remove " +
                                            (p.root / "node_modules/.vite").string() + ": "))
        << removed.error();
    EXPECT_TRUE(fs::exists(p.root / "real" / ".vite" / "dep.js"));
}

// Names outside the clearable list are ignored without an error, so src survives and dist selects
// nothing. An empty selection means the same as none at all: everything clearable goes.
TEST(CachesClear, SelectionRules) {
    struct Case {
        std::optional<std::vector<std::string>> selection;
        FolderList removed;
    } cases[] = {
        {std::vector<std::string>{"node_modules", "src"}, {"node_modules"}},
        {std::vector<std::string>{"dist"}, {}},
        {std::vector<std::string>{}, {".turbo", "node_modules"}},
        {std::nullopt, {".turbo", "node_modules"}},
    };
    for (const auto& c : cases) {
        // Built anew for each row, because the previous row has deleted its folders.
        LinkedProject p;
        auto removed =
            caches::clear_cache_dirs_from(p.root.string(), kClearable, c.selection, nullptr);
        ASSERT_TRUE(removed) << removed.error();
        EXPECT_EQ(*removed, c.removed);
        EXPECT_TRUE(fs::exists(p.root / "src" / "main.js"));
    }
}

// Repeated names are not merged at this level, so the total is 2 in both calls. The first pass
// deletes the folder and the second can no longer resolve it. The result is an error even though
// the folder is gone, so a failure does not mean that nothing was removed.
TEST(CachesClear, AFolderSelectedTwiceIsRemovedOnceThenCannotBeResolved) {
    LinkedProject p;
    std::vector<std::size_t> totals;
    auto removed = caches::clear_cache_dirs_from(
        p.root.string(), kClearable, std::vector<std::string>{"node_modules", "node_modules"},
        [&](const std::string&, std::size_t, std::size_t n) { totals.push_back(n); });
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().starts_with("Cannot resolve " + (p.root / "node_modules").string() +
                                            ": No such file or directory (os error 2)"))
        << removed.error();
    EXPECT_EQ(totals, (std::vector<std::size_t>{2, 2}));
    EXPECT_FALSE(fs::exists(p.root / "node_modules"));
}

// The project folder has to resolve before any target is looked at, and a failure there has its
// own message, without the path.
TEST(CachesClear, MissingProjectFolderIsAnInvalidPath) {
    TempDir dir;
    auto removed = caches::clear_cache_dirs_from((dir.path() / "nope").string(), kClearable,
                                                 std::nullopt, nullptr);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "Invalid project path: No such file or directory (os error 2)");
}

}  // namespace
