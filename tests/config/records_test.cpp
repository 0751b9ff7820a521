/*
 * Checks how JSON text and values turn into config records, and what those records write back.
 * Most tests run a table of texts through one helper that turns success into "<ok>", so a single
 * string comparison covers both acceptance and the exact error. The remaining tests feed
 * positional arrays to the same decoders, look for keys that encoding must leave out, and send a
 * config through its file form and back. The tests share constants and helpers but no changing
 * state, so they do not depend on their order.
 */
#include <gtest/gtest.h>

#include "config/records.h"
#include "util/codec.h"

namespace {

using config::AppEntry;
using config::CursorSettings;
using config::LauncherConfig;
using config::PortRegistry;
using config::UiSettings;
using util::Json;

// Ends before the closing brace so that app_with can append further keys; on its own it is not
// valid JSON.
const char* kMinimalApp =
    R"({"id":"a","name":"A","subfolder":"/w/a","devCommand":"npm run dev","buildCommand":"b","startCommand":"s")";

// `extra` is pasted in as text, so it is either empty or starts with a comma: `,"port":0` gives
// `..."startCommand":"s","port":0}`. Nothing is merged, which lets a case repeat a key.
std::string app_with(std::string_view extra) {
    return std::string(kMinimalApp) + std::string(extra) + "}";
}

// T appears in no parameter, so callers have to name it. The decoded value is dropped; tests that
// need it decode again.
template <class T>
std::string decode_error(std::string_view text) {
    auto decoded = util::decode_json_text<T>(text);
    return decoded ? std::string("<ok>") : decoded.error();
}

TEST(ConfigRecords, MinimalAppTakesEveryDefaultAndEncodesAllWrittenKeys) {
    auto app = util::decode_json_text<AppEntry>(app_with(""));
    ASSERT_TRUE(app) << app.error();
    EXPECT_FALSE(app->icon || app->port || app->cursor_project_path || app->group_id ||
                 app->group_label || app->package_path || app->preferred_mode);
    EXPECT_TRUE(app->auto_port && app->dev_enabled && app->build_enabled && app->start_enabled);
    EXPECT_FALSE(app->auto_start_dev || app->auto_start_prod || app->session_running_dev ||
                 app->session_running_prod);
    EXPECT_TRUE(app->custom_commands.empty());

    // Comparing vectors fixes the order of the 22 keys as well as their presence. Moving a field
    // in the record's table changes the written file and fails here.
    Json encoded = util::encode_json(*app);
    std::vector<std::string> keys;
    for (auto& [k, v] : encoded.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                              "name",
                                              "subfolder",
                                              "icon",
                                              "port",
                                              "autoPort",
                                              "devCommand",
                                              "buildCommand",
                                              "startCommand",
                                              "devEnabled",
                                              "buildEnabled",
                                              "startEnabled",
                                              "cursorProjectPath",
                                              "groupId",
                                              "groupLabel",
                                              "packagePath",
                                              "autoStartDev",
                                              "autoStartProd",
                                              "sessionRunningDev",
                                              "sessionRunningProd",
                                              "preferredMode",
                                              "customCommands"}));
    // An unset optional is written as null and an empty list as [], so neither key disappears from
    // the output.
    EXPECT_TRUE(encoded["icon"].is_null());
    EXPECT_EQ(encoded["customCommands"], Json::array());
}

struct DecodeCase {
    const char* name;
    std::string text;
    std::string error;  // "<ok>" when the text decodes
};

TEST(ConfigRecords, AppDecodingErrorsFollowTheRecordRules) {
    // Absent and null are different things: autoPort may be left out but not be null, while port
    // accepts both. Port is a u16, so 65535 passes and 65536 fails. The spelling of a number
    // decides its type before its value does: 3e3 equals 3000 but counts as floating point and is
    // reported as `3000.0`. With both name and buildCommand absent, name is reported because it
    // comes first in the table.
    const std::vector<DecodeCase> cases = {
        {"missing buildCommand",
         R"({"id":"a","name":"A","subfolder":"s","devCommand":"d","startCommand":"s"})",
         "missing field `buildCommand`"},
        {"first missing key in table order",
         R"({"id":"a","subfolder":"s","devCommand":"d","startCommand":"s"})",
         "missing field `name`"},
        {"null for a required text",
         R"({"id":"a","name":"A","subfolder":"s","devCommand":"d","buildCommand":null,"startCommand":"s"})",
         "invalid type: null, expected a string"},
        {"port null", app_with(R"(,"port":null)"), "<ok>"},
        {"port 65535", app_with(R"(,"port":65535)"), "<ok>"},
        {"port 0", app_with(R"(,"port":0)"), "<ok>"},
        {"port 65536", app_with(R"(,"port":65536)"),
         "invalid value: integer `65536`, expected u16"},
        {"port -1", app_with(R"(,"port":-1)"), "invalid value: integer `-1`, expected u16"},
        {"port 3000.0", app_with(R"(,"port":3000.0)"),
         "invalid type: floating point `3000.0`, expected u16"},
        {"port 3e3", app_with(R"(,"port":3e3)"),
         "invalid type: floating point `3000.0`, expected u16"},
        {"port as text", app_with(R"(,"port":"3000")"),
         R"(invalid type: string "3000", expected u16)"},
        {"null autoPort", app_with(R"(,"autoPort":null)"),
         "invalid type: null, expected a boolean"},
        {"null customCommands", app_with(R"(,"customCommands":null)"),
         "invalid type: null, expected a sequence"},
        {"custom command without label",
         app_with(R"(,"customCommands":[{"id":"c","command":"x"}])"), "missing field `label`"},
        {"not an object", "42", "invalid type: integer `42`, expected struct AppEntry"},
        {"repeated key, equal values", app_with(R"(,"port":1,"port":1)"), "duplicate field `port`"},
        {"unknown keys of any shape", app_with(R"(,"extra":{"x":[1,{"y":null}]},"AutoPort":false)"),
         "<ok>"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error<AppEntry>(c.text), c.error) << c.name;
    // The table shows merely that such a text decodes. Here the value is checked: false would mean
    // that AutoPort had been taken for autoPort.
    auto app = util::decode_json_text<AppEntry>(app_with(R"(,"AutoPort":false)"));
    EXPECT_TRUE(app->auto_port) << "a key differing in case is foreign";
}

TEST(ConfigRecords, UiAndPortRegistryWidthsAndNulls) {
    // Positions are signed and panel widths are not, so windowX takes -200 while mainPanelWidth
    // refuses -1. 2147483648 is 2^31, one above the largest i32.
    const std::vector<DecodeCase> cases = {
        {"negative window position", R"({"windowX":-200})", "<ok>"},
        {"negative width", R"({"mainPanelWidth":-1})", "invalid value: integer `-1`, expected u32"},
        {"null view mode", R"({"viewMode":null})", "invalid type: null, expected a string"},
        {"null show group", R"({"showGroup":null})", "invalid type: null, expected a boolean"},
        {"null section order", R"({"sectionOrder":null})",
         "invalid type: null, expected a sequence"},
        {"window position beyond i32", R"({"windowY":2147483648})",
         "invalid value: integer `2147483648`, expected i32"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error<UiSettings>(c.text), c.error) << c.name;
    EXPECT_EQ(decode_error<PortRegistry>(R"({"reserved":[80,70000]})"),
              "invalid value: integer `70000`, expected u16");

    // There are two sets of defaults. Decoding `{}` gives "list" and true, whereas
    // UiSettings::empty() gives "" and false; swapping one for the other changes what a user sees.
    auto empty = util::decode_json_text<UiSettings>("{}");
    EXPECT_EQ(empty->view_mode, "list");
    EXPECT_TRUE(empty->show_group);
    EXPECT_EQ(UiSettings::empty().view_mode, "");
    EXPECT_FALSE(UiSettings::empty().show_group);
}

TEST(ConfigRecords, ArrayFormsNeedTheirLeadingElements) {
    // In array form the position names the field. Thirteen values, up to the place of
    // cursorProjectPath at index 12, are enough, and the rest take defaults. Dropping the last one
    // below leaves 12, which is refused with a message that cites the full 24, not the minimum.
    Json app13 = Json::array(
        {"a", "A", "/w", nullptr, nullptr, true, "d", "b", "s", true, true, true, nullptr});
    auto decoded = util::decode_json<AppEntry>(app13);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->dev_command, "d");
    EXPECT_TRUE(decoded->custom_commands.empty());

    Json app12 = app13;
    app12.erase(12);
    EXPECT_EQ(util::decode_json<AppEntry>(app12).error(),
              "invalid length 12, expected struct AppEntry with 24 elements");

    // Grows the 13 values to 24. Indexes 16 to 19 and 22 hold booleans and 21 holds a list, none
    // of which accepts null, so those are overwritten; 13 to 15, 20 and 23 can stay null. The 25th
    // value comes later and must be refused.
    Json app25 = app13;
    for (int i = 0; i < 11; ++i) app25.push_back(nullptr);
    app25[16] = false;
    app25[17] = false;
    app25[18] = false;
    app25[19] = false;
    app25[21] = Json::array();
    app25[22] = false;
    ASSERT_EQ(app25.size(), 24u);
    EXPECT_TRUE(util::decode_json<AppEntry>(app25)) << "24 values fill the record";
    app25.push_back(nullptr);
    EXPECT_EQ(util::decode_json<AppEntry>(app25).error(),
              "invalid length 25, expected fewer elements in array");

    // Five nulls suffice for a record of 15, and the view mode and group flag still get their
    // decoding defaults. A single null is too short.
    auto ui =
        util::decode_json<UiSettings>(Json::array({nullptr, nullptr, nullptr, nullptr, nullptr}));
    ASSERT_TRUE(ui) << ui.error();
    EXPECT_EQ(ui->view_mode, "list");
    EXPECT_TRUE(ui->show_group);
    EXPECT_EQ(util::decode_json<UiSettings>(Json::array({nullptr})).error(),
              "invalid length 1, expected struct UiSettings with 15 elements");

    // This record has no optional tail: four of five values fail, and adding the port makes it
    // decode.
    EXPECT_EQ(
        util::decode_json<CursorSettings>(Json::array({"agent", nullptr, true, true})).error(),
        "invalid length 4, expected struct CursorSettings with 5 elements");
    EXPECT_TRUE(util::decode_json<CursorSettings>(Json::array({"agent", nullptr, true, true, 1})));
    EXPECT_TRUE(util::decode_json<PortRegistry>(Json::array()));
    EXPECT_EQ(util::decode_json<LauncherConfig>(Json::array({"", Json::array()})).error(),
              "invalid length 2, expected struct LauncherConfig with 5 elements");
}

TEST(ConfigRecords, LauncherConfigRequiresAppsAndCompleteCursor) {
    // A bare fragment without braces or a trailing comma, so the cases put it last in their
    // object.
    const char* cursor =
        R"("cursor":{"cliPath":"agent","autoBuildOnStop":true,"autoFixOnBuildFail":true,"httpPort":19420})";
    // ui and rootFolder may be absent, as the first case shows, but null is refused for both.
    // Errors inside cursor come out unchanged, without naming the enclosing key.
    const std::vector<DecodeCase> cases = {
        {"only apps and cursor", std::string(R"({"apps":[],)") + cursor + "}", "<ok>"},
        {"no apps", std::string("{") + cursor + "}", "missing field `apps`"},
        {"cursor without httpPort",
         R"({"apps":[],"cursor":{"cliPath":"agent","autoBuildOnStop":true,"autoFixOnBuildFail":true}})",
         "missing field `httpPort`"},
        {"httpPort out of range",
         R"({"apps":[],"cursor":{"cliPath":"a","autoBuildOnStop":true,"autoFixOnBuildFail":true,"httpPort":70000}})",
         "invalid value: integer `70000`, expected u16"},
        {"null ui", std::string(R"({"apps":[],"ui":null,)") + cursor + "}",
         "invalid type: null, expected struct UiSettings"},
        {"null rootFolder", std::string(R"({"rootFolder":null,"apps":[],)") + cursor + "}",
         "invalid type: null, expected a string"},
        {"apps twice", std::string(R"({"apps":[],"apps":[],)") + cursor + "}",
         "duplicate field `apps`"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error<LauncherConfig>(c.text), c.error) << c.name;
}

TEST(ConfigRecords, ReadOnlyKeysAreNeverWritten) {
    // The flag is still true on the record, so its absence from the output is the encoder's choice
    // and not a value lost in decoding.
    auto app =
        util::decode_json_text<AppEntry>(app_with(R"(,"autoStart":true,"autoStartMode":"prod")"));
    ASSERT_TRUE(app);
    EXPECT_TRUE(app->auto_start);
    auto encoded = util::encode_json(*app);
    EXPECT_FALSE(encoded.contains("autoStart"));
    EXPECT_FALSE(encoded.contains("autoStartMode"));

    auto ui =
        util::decode_json_text<UiSettings>(R"({"popoverWidth":420,"sectionOrder":["b","a"]})");
    auto ui_json = util::encode_json(*ui);
    EXPECT_FALSE(ui_json.contains("popoverWidth"));
    EXPECT_EQ(ui_json["sectionOrder"], Json::array({"b", "a"}));

    LauncherConfig cfg;
    cfg.root_folder = "/base";
    cfg.cursor.api_key = "secret";
    // The page learns that a key exists from apiKeySet, while apiKey stays null although the
    // record holds a value.
    auto page = config::config_to_page(cfg, true);
    EXPECT_FALSE(page.contains("rootFolder"));
    EXPECT_EQ(
        util::to_compact_json(page["cursor"]),
        R"({"cliPath":"agent","apiKey":null,"apiKeySet":true,"autoBuildOnStop":true,"autoFixOnBuildFail":true,"httpPort":19420})");
    EXPECT_EQ(config::encode_config_file(cfg).find("secret"), std::string::npos);
}

TEST(ConfigRecords, PrettyFormIsStableWithoutFinalNewline) {
    LauncherConfig cfg;
    AppEntry app;
    app.id = "id-1";
    app.name = "Caf\xC3\xA9 \xF0\x9F\x9A\x80";
    app.subfolder = "/w\t\"q\"\x1f";
    app.port = 3000;
    cfg.apps.push_back(app);
    auto text = config::encode_config_file(cfg);
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(text, config::encode_config_file(cfg));
    EXPECT_NE(text.find("\"name\": \"Caf\xC3\xA9 \xF0\x9F\x9A\x80\""), std::string::npos) << text;
    EXPECT_NE(text.find(R"("subfolder": "/w\t\"q\"\u001f")"), std::string::npos) << text;
    // Pins the two-space indent: the list at depth one, its object at four spaces, the object's
    // keys at six.
    EXPECT_NE(text.find("\n  \"apps\": [\n    {\n      \"id\": \"id-1\","), std::string::npos)
        << text;
    EXPECT_NE(text.find("\"reserved\": [],"), std::string::npos);
    // Equality holds because the test sets none of the fields that encoding drops, such as the API
    // key or root folder.
    auto back = util::decode_json_text<LauncherConfig>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, cfg);
}

}  // namespace
