/*
 * Checks the hook token and the API key against the in-memory credential store, and the event list
 * against a recording app. The token tests look at both sides: what the call returns and what the
 * store then holds. The event tests push numbered or named messages, then compare the list, which
 * is trimmed, with the broadcasts, which are not.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "caches/recording_app.h"
#include "cursor/cursor_fixture.h"
#include "cursor/events.h"
#include "cursor/hook_token.h"
#include "secrets/credentials.h"

namespace {

using testing_support::RecordingApp;

using HookToken = testing_support::CursorTest;

TEST_F(HookToken, IsMadeOnceAndKept) {
    auto first = cursor::hook_token();
    ASSERT_TRUE(first);
    EXPECT_TRUE(cursor::is_valid_hook_token(*first)) << *first;
    EXPECT_EQ(store_->contents().at("cursor-hook-token"), *first);
    EXPECT_EQ(cursor::hook_token(), first);
    // Making a token gives a new value and leaves the kept one alone.
    EXPECT_NE(cursor::make_hook_token(), first);
}

TEST_F(HookToken, TwoFirstUsesAtOnceGetTheSameToken) {
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, and the vector has its full size beforehand, so the
    // references stay valid and no lock is needed.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = cursor::hook_token().value(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
}

TEST_F(HookToken, AStoredValueOfAnotherFormIsReplaced) {
    // One value for each rule: too short, a letter that is no hex digit, upper case, and the right
    // length of 64 with a line break as its last character.
    for (std::string bad : {std::string("short"), std::string(64, 'G'), std::string(64, 'A'),
                            std::string(63, 'a') + "\n"}) {
        ASSERT_TRUE(store_->store(secrets::kHookTokenAccount, bad));
        auto token = cursor::hook_token();
        ASSERT_TRUE(token);
        EXPECT_TRUE(cursor::is_valid_hook_token(*token));
        EXPECT_EQ(store_->contents().at("cursor-hook-token"), *token);
    }
}

TEST_F(HookToken, IsNotMadeWhenTheStoreCannotKeepIt) {
    store_->set_refuse(true);
    // A token that cannot be kept is not handed out, because the next call would come up with a
    // different one.
    EXPECT_FALSE(cursor::hook_token());
    store_->set_refuse(false);
    EXPECT_TRUE(store_->contents().empty());
}

TEST_F(HookToken, TheApiKeyIsReadStoredAndRemoved) {
    EXPECT_EQ(secrets::read_api_key(), std::nullopt);
    ASSERT_TRUE(secrets::store_api_key("sk-1"));
    EXPECT_EQ(secrets::read_api_key(), "sk-1");
    ASSERT_TRUE(secrets::remove_api_key());
    EXPECT_EQ(secrets::read_api_key(), std::nullopt);
    EXPECT_TRUE(secrets::remove_api_key());  // nothing stored: nothing happens
}

TEST(EventStore, KeepsAtMost200AndTrimsToTheNewest150) {
    RecordingApp app;
    auto state = cursor::make_cursor_state(app, nullptr);
    struct Step {
        // The total pushed since the start of the test, not the number added in this step.
        int pushed;
        std::size_t held;
        int oldest;  // number of the oldest event held, counting from 1
    };
    int pushed = 0;
    // The 201st event takes the list over 200, so it is cut to the newest 150, numbers 52 to 201.
    // Fifty more fill it to 200 without a cut. The 252nd cuts it again, leaving 103 to 252.
    for (auto [until, held, oldest] :
         {Step{200, 200, 1}, Step{201, 150, 52}, Step{251, 200, 52}, Step{252, 150, 103}}) {
        while (pushed < until) {
            ++pushed;
            cursor::push_event(*state, "agent_stopped", std::to_string(pushed), std::nullopt,
                               "received");
        }
        auto events = cursor::get_cursor_events(*state);
        EXPECT_EQ(events.size(), held) << until;
        EXPECT_EQ(events.front().message, std::to_string(oldest)) << until;
        EXPECT_EQ(events.back().message, std::to_string(until));
    }
    // Trimming affects only the list: every push was broadcast.
    EXPECT_EQ(app.events_named("cursor-event").size(), 252u);
}

TEST(EventStore, OnlyStoredEventsAreListedAndEachHasItsOwnId) {
    RecordingApp app;
    auto state = cursor::make_cursor_state(app, nullptr);
    cursor::push_event(*state, "agent_stopped", "first", std::nullopt, "received");
    // This form takes the app and no state, so the event is broadcast but does not enter the list.
    cursor::push_event_static(app, "build_start", "Building Shop", "app-1", "running");
    cursor::push_event(*state, "error", "second", std::nullopt, "error");

    auto events = cursor::get_cursor_events(*state);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "first");
    EXPECT_EQ(events[1].message, "second");
    EXPECT_NE(events[0].id, events[1].id);

    auto broadcast = app.events_named("cursor-event");
    ASSERT_EQ(broadcast.size(), 3u);
    EXPECT_EQ(broadcast[1].payload["appId"], "app-1");
    const auto& json = broadcast[0].payload;
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    // The order of the keys is part of the check, so the JSON type used must keep insertion order.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "timestamp", "kind", "message", "appId", "status"}));
    EXPECT_TRUE(json["appId"].is_null());
    EXPECT_EQ(json["id"].get<std::string>().size(), 36u);
    // In the 36-character text form of a UUID, the character at index 14 is the version digit.
    EXPECT_EQ(json["id"].get<std::string>()[14], '4');
    EXPECT_EQ(cursor::to_json(events[0]), json);
}

}  // namespace
