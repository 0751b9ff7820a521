#include "logs/log_store.h"

#include <gtest/gtest.h>

#include <regex>

#include "commands/table.h"
#include "process/fixtures.h"

namespace {

using logs::clean_log_text;

struct CleanCase {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(MonitorLogCleaning, RemovesTerminalCodesAndKeepsEverythingElse) {
    const std::string esc = "\x1b";
    const std::vector<CleanCase> cases = {
        {"colour around a word", esc + "[31mword" + esc + "[0m", "word"},
        {"carriage return inside", "a\rb", "ab"},
        {"only a carriage return", "\r", ""},
        {"empty line", "", ""},
        {"final escape dropped", "keep" + esc, "keep"},
        {"unterminated CSI eats the rest", "ab" + esc + "[12;", "ab"},
        {"CSI skips non-ASCII up to its final byte", esc + "[1\xC3\xA9mX", "X"},
        {"OSC ended by BEL", esc + "]0;title\aok", "ok"},
        {"OSC ended by ESC backslash", esc + "]0;title" + esc + "\\ok", "ok"},
        {"OSC with an inner escape that is not a terminator", esc + "]0;a" + esc + "x\aok", "ok"},
        {"OSC whose inner escape precedes BEL", esc + "]0;a" + esc + "\aok", "ok"},
        {"unterminated OSC eats the rest", "x" + esc + "]0;never", "x"},
        {"two-character form removes one character", esc + "(B", "B"},
        {"two-character form with a multi-byte character", esc + "\xC3\xA9rest", "rest"},
        {"tabs and other controls stay",
         "a\tb\x01"
         "c\x7f",
         "a\tb\x01"
         "c\x7f"},
        {"accents and emoji pass through", "caf\xC3\xA9 \xF0\x9F\x9A\x80",
         "caf\xC3\xA9 \xF0\x9F\x9A\x80"},
        {"codes between plain runs", "a" + esc + "[2Kb\rc" + esc + "=d", "abcd"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_log_text(c.input), c.expected) << c.name;
}

TEST(MonitorLogStore, PushAnswersCleanedTextAndStoresInOrder) {
    logs::LogStore store;
    EXPECT_EQ(logs::push_log(store, "a:dev", "stdout", "\x1b[1mbold\x1b[0m"), "bold");
    logs::push_log(store, "a:dev", "stderr", "");
    logs::push_log(store, "b:dev", "system", "other key");
    auto lines = logs::get_logs(store, "a:dev");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "bold");
    EXPECT_EQ(lines[0].stream, "stdout");
    EXPECT_EQ(lines[1].text, "");
    EXPECT_EQ(lines[1].stream, "stderr");
    EXPECT_LT(lines[0].id, lines[1].id);
    EXPECT_TRUE(logs::get_logs(store, "never:dev").empty());
}

TEST(MonitorLogStore, TrimsToTheNewestFourThousandPastFiveThousand) {
    logs::LogStore store;
    for (int i = 0; i < 5000; ++i) logs::push_log(store, "k:dev", "stdout", std::to_string(i));
    ASSERT_EQ(logs::get_logs(store, "k:dev").size(), 5000u);
    logs::push_log(store, "k:dev", "stdout", "5000");
    auto lines = logs::get_logs(store, "k:dev");
    ASSERT_EQ(lines.size(), 4000u);
    EXPECT_EQ(lines.front().text, "1001");
    EXPECT_EQ(lines.back().text, "5000");
    // Once full it is cut again only after 1000 more appends.
    for (int i = 5001; i < 6001; ++i) logs::push_log(store, "k:dev", "stdout", std::to_string(i));
    EXPECT_EQ(logs::get_logs(store, "k:dev").size(), 5000u);
}

TEST(MonitorLogStore, ClearedKeyStartsAgainWithLargerIds) {
    logs::LogStore store;
    logs::push_log(store, "k:build", "system", "one");
    logs::push_log(store, "k:build", "system", "two");
    auto before = logs::get_logs(store, "k:build");
    logs::clear_logs(store, "k:build");
    logs::clear_logs(store, "missing:dev");  // nothing to do, no failure
    EXPECT_TRUE(logs::get_logs(store, "k:build").empty());
    logs::push_log(store, "k:build", "system", "three");
    auto after = logs::get_logs(store, "k:build");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_GT(after[0].id, before.back().id);
}

TEST(MonitorLogStore, TimestampIsLocalRfc3339WithShortestFraction) {
    const std::regex form(
        R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?[+-]\d{2}:\d{2}$)");
    for (int i = 0; i < 200; ++i) {
        auto stamp = logs::log_timestamp_now();
        ASSERT_TRUE(std::regex_match(stamp, form)) << stamp;
        auto dot = stamp.find('.');
        if (dot != std::string::npos) {
            auto end = stamp.find_first_of("+-", dot);
            auto fraction = stamp.substr(dot + 1, end - dot - 1);
            // Never padded past what is needed: a 6- or 9-digit fraction never ends in "000".
            if (fraction.size() > 3) {
                EXPECT_NE(fraction.substr(fraction.size() - 3), "000") << stamp;
            }
        }
    }
}

TEST(MonitorLogStore, ReportAndJsonForms) {
    logs::LogStore store;
    EXPECT_EQ(logs::logs_report(store, "a:dev"), "");
    logs::push_log(store, "a:dev", "system", "Started Dev: x");
    auto one = logs::get_logs(store, "a:dev");
    EXPECT_EQ(logs::logs_report(store, "a:dev"),
              "[" + one[0].timestamp + "] system: Started Dev: x");
    logs::push_log(store, "a:dev", "stdout", "second");
    auto both = logs::get_logs(store, "a:dev");
    EXPECT_EQ(logs::logs_report(store, "a:dev"), "[" + both[0].timestamp +
                                                     "] system: Started Dev: x\n[" +
                                                     both[1].timestamp + "] stdout: second");

    auto json = logs::to_json(both[0]);
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "stream", "text", "timestamp"}));
    EXPECT_TRUE(json["id"].is_number_unsigned());
}

TEST(MonitorLogStore, LogLineEventCarriesKeyPartsAndCleanedText) {
    logs::LogStore store;
    auto shared = process_tests::make_recorder();
    auto& app = *shared;
    logs::push_log_and_emit(store, app, "app-1", "custom:fmt", "stdout", "\x1b[32mok\x1b[0m");
    auto events = app.events("log-line");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(util::to_compact_json(events[0].payload),
              R"({"appId":"app-1","mode":"custom:fmt","stream":"stdout","text":"ok"})");
    EXPECT_EQ(logs::get_logs(store, "app-1:custom:fmt").at(0).text, "ok");
}

TEST(MonitorLogCommands, ReadCopyAndClearThroughTheTable) {
    auto shared = process_tests::make_recorder();
    auto& app = *shared;
    app.state_ = backend::make_app_state();
    auto& logs = *app.state_->logs;
    logs::push_log(logs, "app-1:custom:lint", "stdout", "line one");
    logs::push_log(logs, "app-1:custom:lint", "stderr", "line two");
    const auto& table = commands::command_table();
    util::Json args = {{"appId", "app-1"}, {"mode", "custom:lint"}};

    auto listed = table.handle("get_logs", args, app);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[1]["text"], "line two");

    auto report = table.handle("copy_logs_report", args, app);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->get<std::string>(), logs::logs_report(logs, "app-1:custom:lint"));

    auto cleared = table.handle("clear_logs", args, app);
    ASSERT_TRUE(cleared.has_value());
    EXPECT_TRUE(cleared->is_null());
    EXPECT_TRUE(table.handle("get_logs", args, app)->empty());
    EXPECT_EQ(table.handle("copy_logs_report", args, app)->get<std::string>(), "");

    auto bad = table.handle("get_logs", util::Json{{"appId", "app-1"}}, app);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(
        bad.error(),
        "invalid args `mode` for command `get_logs`: command get_logs missing required key mode");
}

}  // namespace
