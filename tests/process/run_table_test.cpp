// The typed key of a supervised run, read from and written as the text the log store and the
// page use.
#include "process/run_table.h"

#include <gtest/gtest.h>

namespace {

using process::RunKey;

TEST(ProcessRunKey, ReadsAndWritesEveryKindOfRun) {
    struct Case {
        const char* text;
        // An empty key marks a text that parse must refuse.
        std::optional<RunKey> key;
    };
    // What follows "custom:" is taken whole, so "a:custom:x:y" gives the name "x:y", and an empty
    // name still makes a key. Mode words match by case: "a:dev" parses, "a:Dev" does not.
    const Case cases[] = {
        {"a:dev", RunKey::of("a", process::ProcessMode::Dev)},
        {"a:prod", RunKey::of("a", process::ProcessMode::Prod)},
        {"a:build", RunKey::build("a")},
        {"a:custom:lint", RunKey::custom("a", "lint")},
        {"a:custom:x:y", RunKey::custom("a", "x:y")},
        {"a:custom:", RunKey::custom("a", "")},
        {"a:Dev", std::nullopt},
        {"a:", std::nullopt},
        {"nocolon", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = RunKey::parse(c.text);
        EXPECT_EQ(parsed, c.key);
        // Only an accepted text has a key to write back, and it must come out unchanged.
        if (parsed) {
            EXPECT_EQ(parsed->text(), c.text);
        }
    }
    EXPECT_NE(RunKey::of("a", process::ProcessMode::Dev),
              RunKey::of("b", process::ProcessMode::Dev));
    // A custom command named "dev" must not share a key with the app's dev run.
    EXPECT_NE(RunKey::custom("a", "dev"), RunKey::of("a", process::ProcessMode::Dev));
}

TEST(ProcessRunTable, RecordsLeftIdleAreDropped) {
    process::RunTable table;
    auto key = RunKey::build("a");
    // The key has no record yet, so this update has to create one; the building flag keeps it from
    // being idle.
    table.update(key, [](process::RunRecord& run) { run.building = true; });
    int seen = 0;
    table.each([&](const RunKey&, const process::RunRecord&) { ++seen; });
    EXPECT_EQ(seen, 1);
    // Clearing the only flag set leaves the record idle, so the same update must also remove it.
    table.update(key, [](process::RunRecord& run) { run.building = false; });
    seen = 0;
    table.each([&](const RunKey&, const process::RunRecord&) { ++seen; });
    EXPECT_EQ(seen, 0);
    EXPECT_FALSE(table.read(key, [](const process::RunRecord& run) { return run.building; }));
}

}  // namespace
