// Malformed and mistyped input, fed to the file reader and the command decoder, must give an
// error and never crash (run under the sanitizers in CI).
#include <gtest/gtest.h>

#include <random>

#include "commands/table.h"
#include "config/store.h"
#include "support/files.h"
#include "support/null_app.h"
#include "support/temp_home.h"

namespace {

// A valid configuration with strings, numbers, booleans, null, lists and nested records, so small
// edits reach many kinds of decoding. It has to stay readable, or the assertion before the fuzz
// loop fails.
const std::string kSeed =
    R"({"apps":[{"id":"a","name":"A","subfolder":"/w","icon":"lucide:box:90","port":3000,"autoPort":true,"devCommand":"npm run dev","buildCommand":"npm run build","startCommand":"npm start","customCommands":[{"id":"c","label":"L","command":"ls"}]}],"cursor":{"cliPath":"agent","apiKey":null,"autoBuildOnStop":true,"autoFixOnBuildFail":false,"httpPort":19420},"ui":{"windowX":-20,"sectionOrder":["app:a"],"viewMode":"list"},"portRegistry":{"min":30000,"max":39999,"reserved":[30001],"enabled":true}})";

// Makes 1 to 4 edits, each erasing up to 8 bytes, inserting a piece or overwriting one byte, so
// much of the JSON stays intact and later decoding steps can be reached too.
std::string mutate(std::string text, std::mt19937& rng) {
    // Pieces that upset the grammar, the number ranges, the expected types or the encoding: 70000
    // is above a u16, and the byte ff occurs in no valid UTF-8.
    static const std::vector<std::string> pieces = {
        "{",     "}",    "[",           "]",      ",",
        ":",     "\"",   "null",        "-1",     "1e999",
        "70000", "3.5",  "true",        "\"x\"",  "\\u0000",
        "\xff",  "\xc3", "\"apps\":1,", "[[[[[[", "\"id\":\"a\",",
        "\\"};
    int edits = 1 + static_cast<int>(rng() % 4);
    // Erasing can empty the text, and taking a remainder by a size of 0 below would be undefined.
    for (int i = 0; i < edits && !text.empty(); ++i) {
        std::size_t at = rng() % text.size();
        switch (rng() % 3) {
            case 0:
                text.erase(at, 1 + rng() % 8);
                break;
            case 1:
                text.insert(at, pieces[rng() % pieces.size()]);
                break;
            default:
                text[at] = static_cast<char>(rng() % 256);
                break;
        }
    }
    return text;
}

TEST(ConfigFuzz, MutatedFilesAreReadOrRefusedWhole) {
    testing_support::TempHome home;
    auto path = home.path() / "fuzz.json";
    testing_support::write_text(path, kSeed);
    ASSERT_TRUE(config::read_config_file(path));
    // A fixed seed gives the same mutations on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        testing_support::write_text(path, mutate(kSeed, rng));
        (void)config::read_config_file(path);
    }
}

TEST(ConfigFuzz, CommandDecoderAnswersTextForAnyArguments) {
    commands::CommandTable table;
    // The first accessor that refuses ends the body, so the later ones run only on inputs whose
    // earlier fields survived.
    table.add("probe", [](const commands::Call& c) -> commands::Answer {
        (void)c.text("appId");
        (void)c.optional_u16("port");
        (void)c.u32("width");
        (void)c.text_list("ids");
        (void)c.record<config::LauncherConfig>("config");
        return commands::nothing();
    });
    testing_support::NullApp app;
    std::mt19937 rng(99);
    const std::string seed =
        std::string(R"({"appId":"a","port":1,"width":2,"ids":["x"],"config":)") + kSeed + "}";
    for (int i = 0; i < 3000; ++i) {
        auto parsed = util::parse_json_strict(mutate(seed, rng));
        // Text that is no longer JSON is skipped, since the table takes parsed values only.
        if (!parsed) continue;
        auto answer = table.handle("probe", *parsed, app);
        if (!answer) {
            EXPECT_FALSE(answer.error().empty());
        }
    }
}

}  // namespace
