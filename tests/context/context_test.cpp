/*
 * Builds the application context from three JSON files of the source tree and pins down the
 * windows, grants and permission catalogue that come out, then puts single requests to the
 * functions that decide on access. Tests of the built result share one constant context through
 * shipped(), while the failure test edits texts of its own. Opening a URL or path takes two steps:
 * check_access hands back the matching grants, and check_open_url or check_open_path judges the
 * target with them. The counts are tied to the shipped JSON, so a permission added or removed
 * there changes the numbers expected here.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "context/context.h"
#include "context/glob.h"
#include "context/permissions.h"

namespace {

// A file that can't be opened gives an empty string and no error, so a wrong ORVEL_SOURCE_DIR
// shows up later, where the text is used.
std::string read_source(const std::string& relative) {
    std::ifstream in(std::string(ORVEL_SOURCE_DIR) + "/" + relative);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Reads the files anew for every object, so a test can alter one text without touching the context
// that the other tests share.
struct Inputs {
    std::string context_json = read_source("app/context.json");
    std::string web_json = read_source("app/web.json");
    std::string permissions_json = read_source("app/permissions.json");
    // The last two members are left empty, so what these tests build rests on the three texts
    // alone.
    context::ContextInputs get() const {
        return {context_json, web_json, permissions_json, {}, nullptr};
    }
};

// Built on first use and kept for the rest of the process. If the build fails, the exception
// leaves the static uninitialised, so the next test to call it tries again and fails with the same
// message. The reference is const because a change made by one test would reach the others.
const context::AppContext& shipped() {
    static const context::AppContext ctx = [] {
        Inputs in;
        auto built = context::build_context(in.get());
        if (!built) throw std::runtime_error(built.error());
        return std::move(*built);
    }();
    return ctx;
}

// The `true` marks the page as the program's own. The callers that must be refused for their
// origin carry `false` and a web address instead.
context::Caller own_page(std::string window) {
    return {std::move(window), "", true, "orvel://localhost/index.html"};
}

TEST(ContextBuild, TheShippedInputsGiveTheProgramsIdentityAndFourHiddenWindows) {
    const auto& ctx = shipped();
    EXPECT_EQ(ctx.identity.product_name, "OrvelLauncher");
    EXPECT_EQ(ctx.identity.identifier, "com.kelvane");
    EXPECT_EQ(ctx.package.name, "orvel-launcher");
    // The extra parentheses are needed: the preprocessor doesn't group by braces and would split
    // the macro's argument at each comma inside them.
    EXPECT_EQ(ctx.package.version, (context::Semver{0, 1, 3, "", ""}));
    EXPECT_EQ(ctx.dev_url, "http://127.0.0.1:1420/");

    struct Expected {
        const char* label;
        const char* title;
        double width, height;
        bool resizable, skip_taskbar;
    };
    // Compared by position, so the order of the windows in the configuration counts as well. Only
    // the popover stays out of the taskbar, and only the settings window has a fixed size.
    const Expected expected[] = {
        {"popover", "Orvel Launcher", 480, 640, true, true},
        {"log", "Process Log", 1100, 720, true, false},
        {"settings", "Settings", 520, 680, false, false},
        {"ports", "Auto port allocation", 800, 720, true, false},
    };
    // Stops the test on a different count, since the loop below would otherwise index past the end
    // of a shorter list.
    ASSERT_EQ(ctx.windows.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& w = ctx.windows[i];
        EXPECT_EQ(w.label, expected[i].label);
        EXPECT_EQ(w.title, expected[i].title);
        EXPECT_EQ(w.width, expected[i].width);
        EXPECT_EQ(w.height, expected[i].height);
        EXPECT_EQ(w.resizable, expected[i].resizable) << w.label;
        EXPECT_EQ(w.skip_taskbar, expected[i].skip_taskbar) << w.label;
        EXPECT_FALSE(w.visible);
        EXPECT_TRUE(w.create);
        EXPECT_EQ(w.url, "index.html");
        EXPECT_EQ(w.background, (context::Rgba8{28, 28, 30, 255}));
    }
    EXPECT_FALSE(ctx.csp);
    ASSERT_EQ(ctx.updater.endpoints.size(), 1u);
    // Only the scheme and the end of the endpoint are checked, and only the length of the key, so
    // another host or another key of the same length passes.
    EXPECT_TRUE(ctx.updater.endpoints[0].starts_with("https://"));
    EXPECT_TRUE(ctx.updater.endpoints[0].ends_with("/release/latest.json"));
    EXPECT_EQ(ctx.updater.pubkey.size(), 152u);
}

TEST(ContextBuild, AnInputThatDoesNotParseFailsTheBuildWithItsName) {
    struct Case {
        std::string from, to, message_part;
    };
    // The first case lacks the patch number and the second has a leading zero, which semantic
    // versioning forbids. The third leaves a bracket open in a window name, which shows that the
    // names in a grant are read as glob patterns.
    const Case cases[] = {
        {"\"version\": \"0.1.3\"", "\"version\": \"0.1\"", "invalid version `0.1`"},
        {"\"version\": \"0.1.3\"", "\"version\": \"01.1.3\"", "invalid version"},
        {"\"popover\",", "\"pop[over\",", "unclosed character class"},
    };
    for (const auto& c : cases) {
        Inputs in;
        // The replacement is tried in both texts, so a case needn't say which file it belongs to;
        // a text without the phrase stays as it is. If the shipped files change and neither holds
        // it any more, the build succeeds and the assertion below fails, so an outdated case
        // doesn't pass unnoticed.
        for (std::string* text : {&in.context_json, &in.permissions_json}) {
            if (auto at = text->find(c.from); at != std::string::npos)
                text->replace(at, c.from.size(), c.to);
        }
        // Checking the message as well as the failure makes sure that the build stopped at the
        // changed value and not at some other input.
        auto built = context::build_context(in.get());
        ASSERT_FALSE(built) << c.to;
        EXPECT_NE(built.error().find(c.message_part), std::string::npos) << built.error();
    }
    Inputs in;
    in.web_json = R"({"devUrl": "not a url"})";
    auto built = context::build_context(in.get());
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().find("invalid URL"), std::string::npos);
}

TEST(ContextPermissions, The128GrantsAreLocalToTheFourWindows) {
    const auto& list = shipped().permissions;
    EXPECT_EQ(list.grants.size(), 128u);
    EXPECT_TRUE(list.deny.empty());
    EXPECT_FALSE(list.own_commands_governed);
    // Each operation must have exactly one grant, which makes grants[0] the whole answer. The
    // window names are compared as an ordered list, here alphabetical and not in the order of the
    // window definitions. Of the 128 grants, only the one for open_path has a scope of its own.
    for (const auto& [identifier, grants] : list.grants) {
        ASSERT_EQ(grants.size(), 1u) << identifier;
        EXPECT_TRUE(grants[0].local);
        EXPECT_EQ(grants[0].windows,
                  (std::vector<std::string>{"log", "popover", "ports", "settings"}));
        EXPECT_TRUE(grants[0].webviews.empty());
        EXPECT_EQ(grants[0].scope.has_value(), identifier == "plugin:opener|open_path")
            << identifier;
    }
}

TEST(ContextPermissions, AccessDependsOnOperationWindowAndOrigin) {
    const auto& list = shipped().permissions;
    struct Case {
        const char* op;
        context::Caller caller;
        bool allowed;
    };
    // Uses the label of a window that has the grants, so a refusal can come only from the origin
    // and not from an unknown window.
    context::Caller remote{"popover", "", false, "https://example.com/"};
    // Operation, window and origin must all fit. The module is part of the operation's name: hide
    // is allowed for plugin:window and refused for plugin:app, from the same page.
    const Case cases[] = {
        {"plugin:window|hide", own_page("popover"), true},
        {"plugin:window|show", own_page("log"), true},
        {"plugin:window|set_focus", own_page("settings"), true},
        {"plugin:window|set_size", own_page("ports"), true},
        {"plugin:window|close", own_page("popover"), false},
        {"plugin:window|set_position", own_page("popover"), false},
        {"plugin:window|minimize", own_page("popover"), false},
        {"plugin:app|hide", own_page("popover"), false},
        {"plugin:webview|create_webview_window", own_page("popover"), false},
        {"plugin:shell|execute", own_page("popover"), false},  // a module the list does not know
        {"plugin:window|hide", own_page("other"), false},      // a window no grant names
        {"plugin:window|hide", remote, false},
        {"plugin:dialog|open", remote, false},
        {"plugin:updater|check", own_page("popover"), true},
        {"plugin:process|restart", own_page("popover"), true},
        {"plugin:process|exit", own_page("popover"), true},
        {"plugin:process|exit", remote, false},
    };
    for (const auto& c : cases) {
        auto result = context::check_access(list, c.op, c.caller);
        EXPECT_EQ(result.has_value(), c.allowed) << c.op << " from " << c.caller.window;
        if (!result) {
            // A refusal has to name the operation, so that the caller can tell which permission
            // was missing.
            EXPECT_NE(result.error().find(c.op), std::string::npos) << result.error();
        }
    }
}

TEST(ContextPermissions, OwnCommandsPassOnlyForTheOwnPage) {
    const auto& list = shipped().permissions;
    for (const char* window : {"popover", "log", "settings", "ports"}) {
        EXPECT_TRUE(context::check_own_command(list, "get_config", own_page(window)));
    }
    // The window label is one of the four accepted just above; the foreign origin alone makes the
    // difference.
    auto refused = context::check_own_command(list, "get_config",
                                              {"popover", "", false, "https://evil.example/"});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("get_config"), std::string::npos);
}

TEST(ContextPermissions, TheOpenerAdmitsWebMailAndPhoneUrlsAndAnyAbsolutePath) {
    const auto& list = shipped().permissions;
    // The grants returned here are needed for the second step, which decides on the target itself.
    // The grant for open_url has no scope of its own, so what admits a URL must come from
    // elsewhere than the grant, while the one for open_path brings its scope along.
    auto url_grants = context::check_access(list, "plugin:opener|open_url", own_page("popover"));
    auto path_grants = context::check_access(list, "plugin:opener|open_path", own_page("popover"));
    ASSERT_TRUE(url_grants && path_grants);
    struct UrlCase {
        const char* url;
        bool allowed;
    };
    // The URL is compared as written, without trimming or lower-casing: a leading space or an
    // upper-case scheme is enough for a refusal, although both would be harmless to a browser.
    const UrlCase urls[] = {
        {"https://example.com/a?b#c", true}, {"http://127.0.0.1:3000/", true},
        {"mailto:dev@example.com", true},    {"tel:+4912345", true},
        {"file:///etc/passwd", false},       {"javascript:alert(1)", false},
        {"ftp://example.com/", false},       {"HTTPS://example.com", false},
        {" https://example.com", false},     {"", false},
    };
    for (const auto& c : urls) {
        EXPECT_EQ(context::check_open_url(list, *url_grants, c.url, std::nullopt).has_value(),
                  c.allowed)
            << c.url;
    }
    // The same address passes without a program. Naming one is a separate question that the
    // shipped permissions answer with no, and the program's name is then added to the message.
    auto with_app = context::check_open_url(list, *url_grants, "https://example.com", "firefox");
    ASSERT_FALSE(with_app);
    EXPECT_EQ(with_app.error(), "Not allowed to open url https://example.com with firefox");
    auto refused_url =
        context::check_open_url(list, *url_grants, "file:///etc/passwd", std::nullopt);
    ASSERT_FALSE(refused_url);
    EXPECT_EQ(refused_url.error(), "Not allowed to open url file:///etc/passwd");

    EXPECT_TRUE(
        context::check_open_path(list, *path_grants, "/home/dev/.config/app", std::nullopt));
    // The root alone counts as an absolute path; a relative one is refused.
    EXPECT_TRUE(context::check_open_path(list, *path_grants, "/", std::nullopt));
    auto relative = context::check_open_path(list, *path_grants, "relative/path", std::nullopt);
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error(), "Not allowed to open path relative/path");
    auto path_with_app = context::check_open_path(list, *path_grants, "/home/dev", "nautilus");
    ASSERT_FALSE(path_with_app);
    EXPECT_EQ(path_with_app.error(), "Not allowed to open path /home/dev with nautilus");
    // Without the grant's own scope nothing admits a path.
    EXPECT_FALSE(context::check_open_path(list, *url_grants, "/home/dev", std::nullopt));
}

TEST(ContextPermissions, TheCatalogueNamesEveryOperationGrantedOrNot) {
    const auto& ctx = shipped();
    const auto& modules = ctx.permission_catalogue.modules;
    EXPECT_EQ(modules.size(), 14u);
    // One allow/deny pair per operation: the 128 granted and the 63 refused ones.
    std::size_t pairs = 0;
    // Counts names that allow exactly one operation, which leaves out sets such as "default". In
    // the dialog module allow-ask and allow-confirm both stand for the message operation, so
    // counting them would count that operation three times.
    for (const auto& [module, named] : modules) {
        for (const auto& [name, permission] : named) {
            bool alias = module == "dialog" && (name == "allow-ask" || name == "allow-confirm");
            if (name.starts_with("allow-") && permission.allows.size() == 1 && !alias) ++pairs;
        }
    }
    // The last three numbers are the refused operations, 7 + 13 + 43 = 63, which makes 191 pairs
    // in all.
    EXPECT_EQ(pairs, 128u + 7u + 13u + 43u);
    for (const auto& [identifier, grants] : ctx.permissions.grants) {
        // Turns an operation into its permission name: plugin:window|set_focus gives the module
        // "window" and the operation "set_focus", with the underscore changed to a hyphen, hence
        // allow-set-focus and deny-set-focus. The calls to at() throw when a name is missing,
        // which fails the test too.
        auto module = std::string(context::operation_module(identifier));
        auto op = identifier.substr(identifier.find('|') + 1);
        for (auto& c : op) c = c == '_' ? '-' : c;
        ASSERT_TRUE(modules.at(module).contains("allow-" + op)) << identifier;
        EXPECT_EQ(modules.at(module).at("deny-" + op).denies, std::vector<std::string>{identifier});
    }
    const auto& window = modules.at("window");
    // Being listed in the catalogue grants nothing: closing a window has a permission there, yet
    // no grant for it.
    EXPECT_EQ(window.at("allow-close").allows, std::vector<std::string>{"plugin:window|close"});
    EXPECT_FALSE(ctx.permissions.grants.contains("plugin:window|close"));
    EXPECT_EQ(window.at("default").allows.size(), 28u);
    EXPECT_EQ(
        modules.at("opener").at("default").allows,
        (std::vector<std::string>{"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"}));
    // The two names are aliases in both directions, so denying confirm denies the message
    // operation itself, and with it ask.
    EXPECT_EQ(modules.at("dialog").at("allow-ask").allows,
              std::vector<std::string>{"plugin:dialog|message"});
    EXPECT_EQ(modules.at("dialog").at("deny-confirm").denies,
              std::vector<std::string>{"plugin:dialog|message"});
    EXPECT_EQ(modules.at("opener").at("allow-default-urls").scope.allow.size(), 4u);
}

TEST(ContextGlob, PatternsMatchWholeTextsByMode) {
    using context::GlobMode;
    struct Case {
        const char* pattern;
        const char* text;
        GlobMode mode;
        bool match;
    };
    const Case cases[] = {
        {"popover", "popover", GlobMode::Text, true},
        {"popover", "popover2", GlobMode::Text, false},
        {"http://*", "http://a/b/c", GlobMode::Text, true},
        {"/**", "/home/u/.hidden/x", GlobMode::Path, true},
        {"/*", "/home/u", GlobMode::Path, false},
        {"/home/*/x", "/home/u/x", GlobMode::Path, true},
        {"/home/*/x", "/home/u/v/x", GlobMode::Path, false},
        {"**", "/any/where", GlobMode::Path, true},
        {"a?c", "abc", GlobMode::Text, true},
        {"[!a]x", "bx", GlobMode::Text, true},
        {"[a-c]x", "dx", GlobMode::Text, false},
        {"\\*", "*", GlobMode::Text, true},
        {"\\*", "a", GlobMode::Text, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(context::glob_match(c.pattern, c.text, c.mode), c.match)
            << c.pattern << " ~ " << c.text;
    }
    // Both patterns end too early, one inside a character class and one after a backslash with
    // nothing left to escape.
    EXPECT_FALSE(context::validate_glob("[abc"));
    EXPECT_FALSE(context::validate_glob("abc\\"));
}

TEST(ContextAssetScope, EveryAbsolutePathIsInTheShippedScope) {
    const auto& scope = shipped().asset_scope;
    EXPECT_TRUE(context::asset_path_allowed(scope, "/home/u/project/public/favicon.png"));
    // Takes a file path and not a URL, so the space and the # are ordinary characters, and a
    // folder starting with a dot is matched like others.
    EXPECT_TRUE(context::asset_path_allowed(scope, "/home/u/.icons/a b#c.png"));
    EXPECT_FALSE(context::asset_path_allowed(scope, "relative.png"));
    // Exclusion wins over inclusion: /srv/secret/a.png matches both lists and is refused. A path
    // that matches neither is refused as well.
    context::AssetScope narrow{false, {"/srv/**"}, {"/srv/secret/**"}};
    EXPECT_TRUE(context::asset_path_allowed(narrow, "/srv/a.png"));
    EXPECT_FALSE(context::asset_path_allowed(narrow, "/srv/secret/a.png"));
    EXPECT_FALSE(context::asset_path_allowed(narrow, "/etc/a.png"));
}

}  // namespace
