// What the local-file scheme may hand to the page: only images the page was given.
#include <gtest/gtest.h>

#include "apps/tree.h"
#include "project/icons.h"
#include "project/served_images.h"

namespace {

using registry_test::Tree;

TEST(ServedImages, OnlyImagesNamedByTheConfigurationOrHandedOutThisRun) {
    Tree tree;
    auto detected = tree.file("app/public/favicon.png", "png");
    auto configured = tree.file("other/logo.svg", "<svg/>");
    auto stranger = tree.file("else/photo.png", "png");
    auto secret = tree.file(".ssh/id_ed25519", "PRIVATE KEY");
    auto chosen_text = tree.file("notes.txt", "text");
    auto disguised = tree.link("else/key.png", secret);
    auto via_link = tree.link("linked.png", configured);

    ASSERT_TRUE(project::detect_project_icon(tree / "app"));
    project::remember_served_image(chosen_text);  // the dialog may return any file
    project::remember_served_image(secret);
    const std::vector<std::string> config_icons = {"file:" + configured.string(), "🚀", ""};

    struct Case {
        std::string path;
        bool served;
    };
    const Case cases[] = {
        {detected.string(), true},
        {configured.string(), true},
        {via_link.string(), true},   // resolves to a configured icon
        {stranger.string(), false},  // an image nobody handed out
        {secret.string(), false},    // handed out, but no image
        {chosen_text.string(), false},
        {disguised.string(), false},  // an image name on a key
        {"relative/favicon.png", false},
        {(tree / "missing.png").string(), false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(project::may_serve_image(c.path, config_icons), c.served) << c.path;
}

}  // namespace
