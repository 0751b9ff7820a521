/*
 * Checks how ports are given to configured apps: which apps need one and why, how a bulk run fills
 * them, and which single edits and range edits are accepted. The first three tests work on a
 * LauncherConfig in memory; the later ones save it under a TempHome, run the command and read the
 * store back, so the home has to exist before the first save. Apps are built by the fixture and
 * share one Vite project folder. Results are compared by position in config.apps, so the order of
 * apps in a case is part of the case.
 */
#include "apps/ports.h"

#include <gtest/gtest.h>

#include "apps/tree.h"
#include "config/store.h"
#include "project/project.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace {

using apps::NeedReason;
using config::AppEntry;
using config::LauncherConfig;
using registry_test::Tree;
using testing_support::TempHome;

// A Vite project: its dev server takes a port argument, so an Auto app without a port needs one.
class RegistryPorts : public ::testing::Test {
  protected:
    RegistryPorts() {
        vite_.file("package.json", R"({"scripts": {"dev": "vite", "start": "vite preview"}})");
    }

    // The name follows from the id ("A" gives "App A"), and the preview test relies on that. Only
    // the group id can be passed in; a test that needs a group label sets it afterwards. The
    // commands carry no port of their own, so an app without a stored port counts as missing one.
    AppEntry app(std::string id, std::optional<std::uint16_t> port, bool auto_port = true,
                 std::optional<std::string> group_id = std::nullopt) const {
        AppEntry a;
        a.id = std::move(id);
        a.name = "App " + a.id;
        a.subfolder = vite_.root().string();
        a.dev_command = "npm run dev";
        a.build_command = "npm run build";
        a.start_command = "npm run start";
        a.port = port;
        a.auto_port = auto_port;
        a.group_id = std::move(group_id);
        return a;
    }

    // The default range holds 10000 ports, which is exactly 100 groups of 100; the 101-group case
    // depends on that size.
    static LauncherConfig with(std::vector<AppEntry> apps, std::uint16_t min = 30000,
                               std::uint16_t max = 39999,
                               std::vector<std::uint16_t> reserved = {}) {
        LauncherConfig config;
        config.apps = std::move(apps);
        config.port_registry.min = min;
        config.port_registry.max = max;
        config.port_registry.reserved = std::move(reserved);
        return config;
    }

    static std::vector<std::optional<std::uint16_t>> ports(const LauncherConfig& config) {
        std::vector<std::optional<std::uint16_t>> out;
        for (const auto& a : config.apps) out.push_back(a.port);
        return out;
    }

    // The apps hold only this folder's path as text, so it has to stay on disk for as long as a
    // test uses them. As a fixture member it does.
    Tree vite_;
};

// Each expected pair is an app's position and the one reason reported for it. Missing wins over
// Forced, Forced wins over OutOfRange, and OutOfRange wins over Conflict: two apps on 40000 are
// both out of range, not in conflict.
TEST_F(RegistryPorts, NeedingReasonsInRuleOrder) {
    struct Case {
        const char* label;
        LauncherConfig config;
        bool force;
        apps::NeedingList expected;
    };
    // With Auto off this app is not listed itself, yet its port still counts, so the app sharing
    // 30005 with it is the one reported.
    auto off = app("off", 30005, false);
    // It has no stored port, but its dev and start commands name theirs with --port, so it must
    // not be reported as missing.
    auto fixed = app("fixed", std::nullopt);
    fixed.dev_command = "vite --port 5000";
    fixed.start_command = "vite preview --port 5001";
    // The app would be Missing if the registry were on. Its case also passes force, to show that
    // the switch wins over both.
    auto disabled = with({app("a", std::nullopt)});
    disabled.port_registry.enabled = false;
    const Case cases[] = {
        {"missing only",
         with({app("a", std::nullopt), app("b", 30000)}),
         false,
         {{0, NeedReason::Missing}}},
        {"forced",
         with({app("a", std::nullopt), app("b", 30000)}),
         true,
         {{0, NeedReason::Missing}, {1, NeedReason::Forced}}},
        {"two on one port",
         with({app("a", 30005), app("b", 30005)}),
         false,
         {{0, NeedReason::Conflict}, {1, NeedReason::Conflict}}},
        {"an Auto-off holder still conflicts",
         with({app("a", 30005), off}),
         false,
         {{0, NeedReason::Conflict}}},
        {"out of range before conflict",
         with({app("a", 40000), app("b", 40000)}),
         false,
         {{0, NeedReason::OutOfRange}, {1, NeedReason::OutOfRange}}},
        {"reserved",
         with({app("a", 30007)}, 30000, 39999, {30007}),
         false,
         {{0, NeedReason::Reserved}}},
        {"forced whatever the port", with({app("a", 40000)}), true, {{0, NeedReason::Forced}}},
        {"declared ports need nothing", with({fixed}), false, {}},
        {"registry off", disabled, true, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(apps::collect_needing(c.config, c.force), c.expected) << c.label;
}

// Groups are numbered by first appearance and group g starts at min + 100 * g. In the forced
// example A (group 0) takes 30000, because B's port is released; B (group 1) starts at 30100,
// which C holds with Auto off, so it gets 30101. Without force B keeps 30000 and A moves on to
// 30001.
TEST_F(RegistryPorts, BulkAllocationCaseTable) {
    struct Case {
        const char* label;
        LauncherConfig config;
        bool force;
        std::vector<std::optional<std::uint16_t>> ports;
    };
    // One group more than the default range has room for, each with a single app, so every port
    // shows where its group started.
    std::vector<AppEntry> many_groups;
    for (int g = 0; g < 101; ++g)
        many_groups.push_back(
            app("g" + std::to_string(g), std::nullopt, true, "grp" + std::to_string(g)));
    std::vector<std::optional<std::uint16_t>> many_ports;
    // Group 99 starts at 30000 + 9900 = 39900, still inside the range; group 100 would start at
    // 40000, past the max of 39999.
    for (int g = 0; g < 100; ++g) many_ports.push_back(30000 + 100 * g);
    many_ports.push_back(30001);  // group 100 starts at min, which group 0 holds

    // One app has "web" as its label, the other as its group id, and they must share a group. The
    // ungrouped app sits between them and becomes group 1 at 30100, so id_b getting 30001 proves
    // it continued group 0.
    auto label_a = app("la", std::nullopt);
    label_a.group_label = "web";
    auto id_b = app("ib", std::nullopt, true, "web");
    auto none_c = app("nc", std::nullopt);

    const Case cases[] = {
        {"documented example",
         with({app("A", std::nullopt, true, "web"), app("B", 30000, true, "api"),
               app("C", 30100, false)}),
         true,
         {30000, 30101, 30100}},
        {"documented example, not forced",
         with({app("A", std::nullopt, true, "web"), app("B", 30000, true, "api"),
               app("C", 30100, false)}),
         false,
         {30001, 30000, 30100}},
        {"group 100 and later start at min", with(many_groups), false, many_ports},
        {"full range: the fourth keeps none",
         with({app("a", std::nullopt), app("b", std::nullopt), app("c", std::nullopt),
               app("d", std::nullopt)},
              30000, 30002),
         false,
         {30000, 30001, 30002, std::nullopt}},
        {"reserved and held ports are skipped",
         with({app("a", std::nullopt), app("b", 30001, false), app("c", std::nullopt)}, 30000,
              30010, {30000, 30002}),
         false,
         {30003, 30001, 30004}},
        {"a label and an id of the same text form one group",
         with({label_a, none_c, id_b}),
         false,
         {30000, 30100, 30001}},
        {"empty range assigns nothing",
         with({app("a", std::nullopt)}, 30010, 30000),
         false,
         {std::nullopt}},
        {"never port 0",
         with({app("a", std::nullopt), app("b", std::nullopt), app("c", std::nullopt)}, 0, 1),
         false,
         {1, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        // The run edits its argument, so it works on a copy; the original is needed below to
        // compare the Auto flags.
        auto config = c.config;
        apps::allocate_all_ports_in_place(config, c.force);
        EXPECT_EQ(ports(config), c.ports) << c.label;
        // A run may change ports only. The Auto flag has to survive even for an app that ends up
        // without a port.
        for (std::size_t i = 0; i < config.apps.size(); ++i)
            EXPECT_EQ(config.apps[i].auto_port, c.config.apps[i].auto_port) << c.label;
    }
}

// Group g1 starts at 30100 and the range ends at 30150, so 51 of its 60 apps fit before the cursor
// has to wrap.
TEST_F(RegistryPorts, CursorWrapsInsideTheRange) {
    std::vector<AppEntry> apps = {app("first", std::nullopt, true, "g0")};
    for (int i = 0; i < 60; ++i)
        apps.push_back(app("w" + std::to_string(i), std::nullopt, true, "g1"));
    auto config = with(apps, 30000, 30150);
    apps::allocate_all_ports_in_place(config, false);
    EXPECT_EQ(config.apps[0].port, 30000);
    EXPECT_EQ(config.apps[1].port, 30100);
    // apps[1] has 30100, so apps[51] has 30100 + 50 = 30150, the last port of the range.
    EXPECT_EQ(config.apps[51].port, 30150);
    // Not 30000, since the app in g0 already holds it.
    EXPECT_EQ(config.apps[52].port, 30001);  // past max the cursor goes on at min
    for (const auto& a : config.apps) {
        // An ASSERT, because the next line dereferences the port and must not run on an empty one.
        ASSERT_TRUE(a.port.has_value());
        EXPECT_LE(*a.port, 30150);
    }
}

// The steps build on each other: the forced run stores the ports that the checks after turning the
// registry off compare with.
TEST_F(RegistryPorts, CommandsThroughTheStore) {
    TempHome home;
    ASSERT_TRUE(config::save_config(with({app("A", std::nullopt, true, "web"),
                                          app("B", 30000, true, "api"), app("C", 30100, false)}))
                    .has_value());

    auto before = testing_support::read_text(config::config_path());
    // C is absent from the result although the run is forced, because its Auto is off. The group
    // labels are null because A and B have only group ids.
    auto preview = apps::to_json(apps::preview_allocate_all(true));
    EXPECT_EQ(
        util::to_compact_json(preview),
        R"([{"appId":"A","appName":"App A","groupLabel":null,"currentPort":null,"reason":"missing"},)"
        R"({"appId":"B","appName":"App B","groupLabel":null,"currentPort":30000,"reason":"forced"}])");
    EXPECT_EQ(testing_support::read_text(config::config_path()),
              before);  // a preview saves nothing

    auto saved = apps::allocate_all_ports(true);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(ports(*saved), (std::vector<std::optional<std::uint16_t>>{30000, 30101, 30100}));
    // Reading the file again shows that the returned ports were also stored.
    EXPECT_EQ(ports(config::load_config()), ports(*saved));

    auto disabled = apps::save_port_allocation_enabled(false);
    ASSERT_TRUE(disabled.has_value());
    EXPECT_FALSE(disabled->port_registry.enabled);
    // Turning allocation off keeps the ports already assigned; it only stops new ones from being
    // handed out.
    EXPECT_EQ(ports(*disabled), ports(*saved));
    EXPECT_TRUE(apps::preview_allocate_all(true).empty());
    // A bulk run with the registry off is not an error: it returns the configuration with its
    // ports as they were.
    auto unchanged = apps::allocate_all_ports(true);
    EXPECT_EQ(ports(*unchanged), ports(*saved));
    EXPECT_TRUE(std::filesystem::exists(config::config_path()));
    // A has its own Auto on, so this refusal comes from the switch for the whole registry; an app
    // with Auto off gets a different text.
    EXPECT_EQ(apps::auto_assign_port("A").error(), "auto port allocation is turned off");
    // Setting a port by hand still works with allocation off, and 45000 shows that the range does
    // not limit it.
    EXPECT_TRUE(apps::reassign_app_port("A", 45000).has_value());
}

// When several rules are broken, the message shows which check came first: port 0 and a reserved
// port are both reported ahead of read-only. An unknown id goes through the port checks too, so
// "ghost" is refused 30100, which another app holds, but succeeds with the free 31000.
TEST_F(RegistryPorts, ReassignChecksInOrder) {
    struct Case {
        const char* label;
        const char* id;
        std::optional<std::uint16_t> port;
        const char* error;  // "" when it is stored
    };
    const Case cases[] = {
        {"port 0", "auto", 0, "port 0 is not a valid port: use 1-65535"},
        {"port 0 before read-only", "manual", 0, "port 0 is not a valid port: use 1-65535"},
        {"held by another app", "auto", 30100, "port 30100 is already assigned to another app"},
        {"held before reserved", "auto", 30007, "port 30007 is already assigned to another app"},
        {"reserved", "auto", 30008, "port 30008 is reserved"},
        {"reserved before read-only", "manual", 30008, "port 30008 is reserved"},
        {"read-only", "manual", 31000, "port is read-only while Auto is off"},
        {"read-only even when clearing", "manual", std::nullopt,
         "port is read-only while Auto is off"},
        {"outside the range is accepted", "auto", 45000, ""},
        {"its own port", "auto", 30001, ""},
        {"cleared", "auto", std::nullopt, ""},
        {"unknown app", "ghost", 30100, "port 30100 is already assigned to another app"},
        {"unknown app, free port", "ghost", 31000, ""},
    };
    for (const auto& c : cases) {
        // A new home for each case, so that a port stored by one case cannot change the outcome of
        // the next.
        TempHome home;
        auto other = app("other", 30100);
        auto seven = app("seven", 30007, false);
        ASSERT_TRUE(
            config::save_config(with({app("auto", 30001), app("manual", 5000, false), other, seven},
                                     30000, 39999, {30008}))
                .has_value());
        auto before = testing_support::read_text(config::config_path());
        auto result = apps::reassign_app_port(c.id, c.port);
        if (*c.error) {
            ASSERT_FALSE(result.has_value()) << c.label;
            EXPECT_EQ(result.error(), c.error) << c.label;
            // A refused edit must leave the file exactly as it was, down to the text.
            EXPECT_EQ(testing_support::read_text(config::config_path()), before) << c.label;
        } else {
            ASSERT_TRUE(result.has_value()) << c.label << ": " << result.error();
            // "ghost" has no entry to look at, so for it only the comparison with the stored
            // configuration applies.
            auto* a = result->find_app(c.id);
            if (a) {
                EXPECT_EQ(a->port, c.port) << c.label;
            }
            EXPECT_EQ(config::load_config(), *result) << c.label;
        }
    }
}

// b holds 30000, so the lowest port open to a is its own 30001 and the call changes nothing. An
// unknown id is refused with the same text as an app whose Auto is off.
TEST_F(RegistryPorts, AutoAssignPicksTheLowestFreePort) {
    TempHome home;
    ASSERT_TRUE(
        config::save_config(with({app("a", 30001), app("b", 30000), app("off", 30002, false)},
                                 30000, 30003, {30003}))
            .has_value());
    auto again = apps::auto_assign_port("a");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->apps[0].port, 30001);  // its own port counts as free
    EXPECT_EQ(apps::auto_assign_port("off").error(),
              "auto port allocation is turned off for this app");
    EXPECT_EQ(apps::auto_assign_port("ghost").error(),
              "auto port allocation is turned off for this app");

    // This save replaces the first configuration with a range of a single port, which b holds, so
    // nothing is left for a.
    ASSERT_TRUE(config::save_config(with({app("a", std::nullopt), app("b", 30000)}, 30000, 30000))
                    .has_value());
    auto full = apps::auto_assign_port("a");
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), project::no_free_port_text(config::load_config().port_registry));
    // The failed call must not have stored a port for a.
    EXPECT_EQ(config::load_config().apps[0].port, std::nullopt);
}

TEST_F(RegistryPorts, RegistryEditsAreChecked) {
    struct Case {
        std::uint16_t min, max;
        std::vector<std::uint16_t> reserved;
        const char* error;
    };
    // A max of 0 is also below min, yet the zero message is the one given, so that check comes
    // before the min and max comparison. In the last case 30010 is fine and both other ports lie
    // outside, but the text names just 29999.
    const Case cases[] = {
        {0, 39999, {}, "port range bounds must be greater than 0"},
        {30000, 0, {}, "port range bounds must be greater than 0"},
        {40000, 30000, {}, "port range min must be <= max"},
        {30000,
         39999,
         {30010, 29999, 40000},
         "reserved port 29999 is outside the range 30000-39999"},
    };
    // One home serves all the cases, because each refused edit has to leave the file untouched.
    TempHome home;
    ASSERT_TRUE(config::save_config(with({app("a", 30001)})).has_value());
    auto before = testing_support::read_text(config::config_path());
    for (const auto& c : cases) {
        config::PortRegistry registry{c.min, c.max, c.reserved, true};
        auto result = apps::save_port_registry(registry);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(testing_support::read_text(config::config_path()), before);
    }
    // Turned off first, so that the edit below, which passes true, can show that saving a range
    // does not switch allocation back on.
    ASSERT_TRUE(apps::save_port_allocation_enabled(false).has_value());
    auto saved = apps::save_port_registry({20000, 20100, {20010, 20001, 20010}, true});
    ASSERT_TRUE(saved.has_value());
    // The reserved ports come back sorted with the duplicate 20010 removed, and the enabled flag
    // keeps its stored value of false.
    EXPECT_EQ(saved->port_registry, (config::PortRegistry{20000, 20100, {20001, 20010}, false}));
    EXPECT_EQ(saved->apps[0].port, 30001);  // ports are not moved by a range change
}

}  // namespace
