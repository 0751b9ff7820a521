/*
 * Checks how a command table turns a command name and JSON arguments into an answer or an error
 * text. A small table of probe commands decodes its arguments through the Call accessors and
 * counts each body that gets past them. A list of cases then compares the exact text of every
 * answer and requires a count of zero after an error, so rewording a decoder message means
 * changing its case here. A last test looks for one known command in the program's own table.
 */
#include <gtest/gtest.h>

#include "commands/table.h"
#include "config/records.h"
#include "support/null_app.h"

namespace {

using util::Json;

// The bodies keep a reference to body_runs, so the caller's counter must outlive the returned
// table.
commands::CommandTable probe_table(int& body_runs) {
    commands::CommandTable table;
    table.add("reassign_app_port", [&](const commands::Call& c) -> commands::Answer {
        auto id = c.text("appId");
        auto port = c.optional_u16("port");
        // Counted only after the accessors have returned: a refused argument leaves the body
        // before this line, so the count stays 0.
        ++body_runs;
        return Json::array({id, port ? Json(*port) : Json(nullptr)});
    });
    table.add("update_app", [&](const commands::Call& c) -> commands::Answer {
        auto app = c.record<config::AppEntry>("app");
        ++body_runs;
        return app.id;
    });
    // appId is read before the state, so the error about the state shows that appId was accepted.
    table.add("needs_state", [&](const commands::Call& c) -> commands::Answer {
        (void)c.text("appId");
        (void)c.state();
        ++body_runs;
        return commands::nothing();
    });
    return table;
}

TEST(CommandTable, DecodesOrRejectsBeforeTheBodyRuns) {
    int runs = 0;
    auto table = probe_table(runs);
    testing_support::NullApp app;
    struct Case {
        const char* name;
        std::string cmd;
        Json args;
        std::string answer;  // compact JSON value, or "!" + error text
    };
    // 70000 and -1 lie on either side of the u16 range 0 to 65535. An array is accepted for a
    // record, with its values taken by position, but as the whole arguments it counts as having no
    // keys.
    const std::vector<Case> cases = {
        {"port absent", "reassign_app_port", {{"appId", "a"}}, R"(["a",null])"},
        {"port null", "reassign_app_port", {{"appId", "a"}, {"port", nullptr}}, R"(["a",null])"},
        {"extra keys ignored",
         "reassign_app_port",
         {{"appId", "a"}, {"port", 5}, {"x", 1}},
         R"(["a",5])"},
        {"port too large",
         "reassign_app_port",
         {{"appId", "a"}, {"port", 70000}},
         "!invalid args `port` for command `reassign_app_port`: invalid value: integer `70000`, "
         "expected u16"},
        {"port negative",
         "reassign_app_port",
         {{"appId", "a"}, {"port", -1}},
         "!invalid args `port` for command `reassign_app_port`: invalid value: integer `-1`, "
         "expected u16"},
        {"empty object", "reassign_app_port", Json::object(),
         "!invalid args `appId` for command `reassign_app_port`: command reassign_app_port missing "
         "required key appId"},
        {"args not an object", "reassign_app_port", Json::array(),
         "!invalid args `appId` for command `reassign_app_port`: command reassign_app_port missing "
         "required key appId"},
        {"text of wrong type",
         "reassign_app_port",
         {{"appId", true}},
         "!invalid args `appId` for command `reassign_app_port`: invalid type: boolean `true`, "
         "expected a string"},
        {"record null",
         "update_app",
         {{"app", nullptr}},
         "!invalid args `app` for command `update_app`: invalid type: null, expected struct "
         "AppEntry"},
        {"record missing key",
         "update_app",
         {{"app", {{"id", "a"}}}},
         "!invalid args `app` for command `update_app`: missing field `name`"},
        {"record as array",
         "update_app",
         {{"app", Json::array({"a", "A", "/w", nullptr, nullptr, true, "d", "b", "s", true, true,
                               true, nullptr})}},
         R"("a")"},
        {"state not managed",
         "needs_state",
         {{"appId", "a"}},
         "!invalid args `state` for command `needs_state`: state not managed for field `state` on "
         "command `needs_state`"},
        {"case differs",
         "Reassign_app_port",
         {{"appId", "a"}},
         "!Command Reassign_app_port not found"},
        {"trailing blank", "update_app ", Json::object(), "!Command update_app  not found"},
    };
    for (const auto& c : cases) {
        runs = 0;
        auto answer = table.handle(c.cmd, c.args, app);
        // The leading mark keeps an error apart from a value. A string value keeps its JSON
        // quotes, which is why the record case expects them.
        std::string got = answer ? util::to_compact_json(*answer) : "!" + answer.error();
        EXPECT_EQ(got, c.answer) << c.name;
        if (!answer) {
            EXPECT_EQ(runs, 0) << c.name << ": the body must not run";
        }
    }
}

TEST(CommandTable, ProgramTableServesGetConfig) {
    auto names = commands::command_table().names();
    // Only presence is checked, so adding or reordering commands does not break this.
    EXPECT_NE(std::find(names.begin(), names.end(), "get_config"), names.end());
}

}  // namespace
