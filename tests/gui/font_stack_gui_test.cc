// The page's font stacks cut to the first family the system has: the cut must be what the web
// view would have drawn with the whole stack. Fonts and configuration come from a temporary
// fontconfig setup (a few DejaVu faces, an alias of each binding), and a web view started with
// that configuration measures each stack whole and cut.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/font_stack.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu";
const char* const kFaces[] = {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSerif.ttf",
                              "DejaVuSerif-Bold.ttf", "DejaVuSansMono.ttf"};

// Arial stands for a family drawn through a strong alias (Arial with Liberation Sans on Debian),
// system-ui for one the configuration prefers another family to, Fancy for one with only a weak
// default. Every family naming no generic one falls back on sans-serif, as 49-sansserif.conf does.
const char* const kConfig = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>@DIR@/fonts</dir>
  <cachedir>@DIR@/cache</cachedir>
  <match target="pattern">
    <test qual="all" name="family" compare="not_eq"><string>sans-serif</string></test>
    <test qual="all" name="family" compare="not_eq"><string>serif</string></test>
    <test qual="all" name="family" compare="not_eq"><string>monospace</string></test>
    <edit name="family" mode="append_last"><string>sans-serif</string></edit>
  </match>
  <alias binding="same"><family>Arial</family><accept><family>DejaVu Serif</family></accept></alias>
  <alias><family>system-ui</family>
    <prefer><family>Missing UI</family><family>DejaVu Sans Mono</family></prefer></alias>
  <alias><family>Fancy</family><default><family>DejaVu Serif</family></default></alias>
  <alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>
  <alias><family>serif</family><prefer><family>DejaVu Serif</family></prefer></alias>
  <alias><family>monospace</family><prefer><family>DejaVu Sans Mono</family></prefer></alias>
</fontconfig>
)";

struct Case {
    const char* stack;
    const char* cut;
};
const Case kCases[] = {
    {R"(Cantarell, "DejaVu Serif", sans-serif)", R"("DejaVu Serif", sans-serif)"},
    {"Fancy, monospace", "monospace"},
    {"Arial, monospace", "Arial, monospace"},
    {"system-ui, serif", "system-ui, serif"},
    {R"("Missing One", 'Missing, Two', monospace)", "monospace"},
    {R"(ui-monospace, "dejavu serif", monospace)", R"("dejavu serif", monospace)"},
    {R"("DejaVu Sans Mono", serif)", R"("DejaVu Sans Mono", serif)"},
    {"Nowhere, Nothing", "Nowhere, Nothing"},
};

const platform::GenericFamilies kGenerics = {
    {"serif", "serif"}, {"sans-serif", "sans-serif"}, {"monospace", "monospace"}};

class FontStack : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* face : kFaces) {
            if (!fs::exists(kDejaVu / face))
                GTEST_SKIP() << "no " << face << " (fonts-dejavu-core)";
        }
        char tmpl[] = "/tmp/orvel-fonts-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ / "fonts");
        for (const char* face : kFaces) fs::create_symlink(kDejaVu / face, dir_ / "fonts" / face);
        std::string text = kConfig;
        for (auto at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@"))
            text.replace(at, 5, dir_.string());
        std::ofstream(dir_ / "fonts.conf") << text;
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    std::string config() const { return (dir_ / "fonts.conf").string(); }

    fs::path dir_;
};

TEST(FontStackParse, ListsTheFamiliesUnquotedWithWhereEachStarts) {
    auto entries = platform::parse_font_families(
        R"( system-ui , "Segoe UI",'Odd, Name'  ,Helvetica   Neue, sans-serif)");
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].name, "system-ui");
    EXPECT_FALSE(entries[0].generic);
    EXPECT_EQ(entries[0].begin, 1u);
    EXPECT_EQ(entries[1].name, "Segoe UI");
    EXPECT_EQ(entries[2].name, "Odd, Name");
    EXPECT_EQ(entries[3].name, "Helvetica Neue");
    EXPECT_FALSE(entries[3].generic);
    EXPECT_EQ(entries[4].name, "sans-serif");
    EXPECT_TRUE(entries[4].generic);
    EXPECT_TRUE(platform::parse_font_families(" , ").empty());
}

TEST_F(FontStack, EachStackStartsAtTheFirstFamilyTheConfigurationDraws) {
    for (const auto& c : kCases) {
        EXPECT_EQ(platform::drawn_font_stack(c.stack, kGenerics, config()), c.cut) << c.stack;
    }
    // An unreadable configuration changes nothing.
    EXPECT_EQ(platform::drawn_font_stack("Cantarell, serif", kGenerics, (dir_ / "none").string()),
              "Cantarell, serif");
}

// The widths of a sample text in each case's whole and cut stack, regular, bold and italic, from
// a web view whose web process reads the temporary configuration.
util::Json measure_in_web_view(const std::string& fontconfig_file) {
    std::string html = "<!doctype html><meta charset=utf-8><body>";
    auto add = [&](const std::string& family) {
        std::string attribute;  // the stack inside a double-quoted attribute
        for (char c : family) attribute += c == '"' ? std::string("&quot;") : std::string(1, c);
        for (const char* style : {"", "font-weight:bold;", "font-style:italic;"}) {
            html += "<span style=\"white-space:nowrap;font-size:40px;" + std::string(style) +
                    "font-family:" + attribute + "\">Hamburgefonstiv Wxyz 0123</span><br>";
        }
    };
    for (const auto& c : kCases) {
        add(c.stack);
        add(c.cut);
    }
    add("\"DejaVu Sans\"");
    add("\"DejaVu Serif\"");
    add("\"DejaVu Sans Mono\"");

    const char* before = std::getenv("FONTCONFIG_FILE");
    std::string kept = before ? before : "";
    setenv("FONTCONFIG_FILE", fontconfig_file.c_str(), 1);
    WebKitWebContext* context = webkit_web_context_new();
    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    GtkWidget* window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);

    bool loaded = false;
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                         if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                     }),
                     &loaded);
    webkit_web_view_load_html(view, html.c_str(), "about:blank");
    auto spin_until = [](const std::function<bool()>& done) {
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!done() && Clock::now() < deadline) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    };
    bool finished = spin_until([&] { return loaded; });
    if (before)
        setenv("FONTCONFIG_FILE", kept.c_str(), 1);
    else
        unsetenv("FONTCONFIG_FILE");

    struct Result {
        bool done = false;
        std::string json;
    } result;
    if (finished) {
        webkit_web_view_evaluate_javascript(
            view,
            "JSON.stringify([...document.querySelectorAll('span')].map(e => "
            "e.getBoundingClientRect().width))",
            -1, nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* res, gpointer data) {
                auto* out = static_cast<Result*>(data);
                if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                        WEBKIT_WEB_VIEW(source), res, nullptr)) {
                    char* text = jsc_value_to_string(value);
                    out->json = text;
                    g_free(text);
                    g_object_unref(value);
                }
                out->done = true;
            },
            &result);
        spin_until([&] { return result.done; });
    }
    gtk_widget_destroy(window);
    g_object_unref(context);
    return result.json.empty() ? util::Json() : util::Json::parse(result.json);
}

TEST_F(FontStack, TheWebViewDrawsEachCutStackAsTheWholeOne) {
    auto widths = measure_in_web_view(config());
    constexpr std::size_t kStyles = 3;
    ASSERT_TRUE(widths.is_array());
    ASSERT_EQ(widths.size(), (std::size(kCases) * 2 + 3) * kStyles);
    // The three faces must measure apart, or the comparison below could not tell them apart.
    std::size_t faces = std::size(kCases) * 2 * kStyles;
    for (std::size_t style = 0; style < kStyles; ++style) {
        double sans = widths[faces + style], serif = widths[faces + kStyles + style],
               mono = widths[faces + 2 * kStyles + style];
        EXPECT_NE(sans, serif);
        EXPECT_NE(sans, mono);
        EXPECT_NE(serif, mono);
        // The web process reads the temporary configuration: its alias draws Arial as Serif.
        EXPECT_EQ(widths[2 * 2 * kStyles + style], serif);
    }
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
        for (std::size_t style = 0; style < kStyles; ++style) {
            double whole = widths[(2 * i) * kStyles + style];
            double cut = widths[(2 * i + 1) * kStyles + style];
            EXPECT_EQ(whole, cut) << kCases[i].stack << " → " << kCases[i].cut << ", style "
                                  << style;
        }
    }
}

}  // namespace
