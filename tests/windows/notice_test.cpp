/*
 * Checks which icon file is chosen from a resources folder, an executable's location and a project
 * folder, how a path becomes text, and which notice outcome runs its action. The first two icon
 * tests add files to a temporary home from the least to the most preferred and resolve again after
 * each step, so a later file has to displace the earlier answer. The text and outcome checks need
 * no files.
 */
#include "windows/notice.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using windows::IconBases;
using windows::resolve_orvel_icon_path;

class WindowsNoticeIcon : public ::testing::Test {
  protected:
    // The content is the same few bytes whatever the extension, so these tests rest on the file
    // being there and not on it being a readable image.
    fs::path make(const fs::path& relative) {
        const fs::path path = home.path() / relative;
        testing_support::write_text(path, "png");
        return path;
    }
    testing_support::TempHome home;
};

TEST_F(WindowsNoticeIcon, ResourceFolderCandidatesComeInTheirOrder) {
    const fs::path resources = home.path() / "bundle/Resources";
    make("bundle/Resources/icons/icon.png");
    make("bundle/Resources/icon.icns");
    IconBases bases{resources, std::nullopt, home.path() / "project"};
    // Both files exist by now, so this also places icons/icon.png ahead of icon.icns.
    EXPECT_EQ(resolve_orvel_icon_path(bases), resources / "icons/icon.png");
    make("bundle/Resources/icon.png");
    EXPECT_EQ(resolve_orvel_icon_path(bases), resources / "icon.png");
    make("bundle/Resources/icons/128x128.png");
    EXPECT_EQ(resolve_orvel_icon_path(bases), resources / "icons/128x128.png");
}

TEST_F(WindowsNoticeIcon, FallsBackToResourcesBesideTheExecutableThenTheProjectFolder) {
    const fs::path exe = home.path() / "App/bin/orvel-launcher";
    // The resources folder does not exist, and neither does the executable itself. Only its path
    // matters: App/bin/orvel-launcher leads to App/Resources.
    IconBases bases{home.path() / "no-such-folder", exe, home.path() / "project"};
    EXPECT_EQ(resolve_orvel_icon_path(bases), std::nullopt);

    make("project/icons/icon.icns");
    EXPECT_EQ(resolve_orvel_icon_path(bases), home.path() / "project/icons/icon.icns");
    make("project/icons/128x128.png");
    EXPECT_EQ(resolve_orvel_icon_path(bases), home.path() / "project/icons/128x128.png");
    // The Resources folder beside the executable comes before the project folder.
    make("App/Resources/icons/icon.icns");
    EXPECT_EQ(resolve_orvel_icon_path(bases), home.path() / "App/Resources/icons/icon.icns");

    // A folder where a file is expected is not an icon.
    fs::create_directories(home.path() / "bundle2/icon.png");
    IconBases folder_only{home.path() / "bundle2", std::nullopt, home.path() / "none"};
    EXPECT_EQ(resolve_orvel_icon_path(folder_only), std::nullopt);
}

TEST_F(WindowsNoticeIcon, AnExecutableWithoutAGrandparentSkipsTheBundleStep) {
    make("project/icons/icon.png");
    // The parent of this path is the root, whose parent is the root again. The bare file name
    // below has an empty parent. Both must move on to the project folder.
    IconBases bases{std::nullopt, fs::path("/orvel-launcher"), home.path() / "project"};
    EXPECT_EQ(resolve_orvel_icon_path(bases), home.path() / "project/icons/icon.png");
    bases.executable = fs::path("orvel-launcher");
    EXPECT_EQ(resolve_orvel_icon_path(bases), home.path() / "project/icons/icon.png");
}

TEST(WindowsNoticeText, InvalidBytesOfAPathBecomeReplacementCharacters) {
    // The byte 0xFF cannot occur in UTF-8. It turns into one U+FFFD, which is the three bytes EF
    // BF BD, and the rest of the path is unchanged.
    EXPECT_EQ(windows::icon_path_text(fs::path("/a/\xff/icon.png")), "/a/\xEF\xBF\xBD/icon.png");
    EXPECT_TRUE(windows::runs_action(windows::NoticeOutcome::ActionPressed));
    // Clicking the notice itself is not the same as pressing its action, so it belongs with the
    // outcomes that run nothing.
    for (auto other : {windows::NoticeOutcome::Clicked, windows::NoticeOutcome::Closed,
                       windows::NoticeOutcome::Replied, windows::NoticeOutcome::Gone,
                       windows::NoticeOutcome::Error})
        EXPECT_FALSE(windows::runs_action(other));
}

}  // namespace
