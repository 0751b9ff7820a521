#include "logs/log_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <regex>

#include "commands/table.h"
#include "process/fixtures.h"
#include "util/text.h"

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

// A line longer than the store keeps is kept up to the bound, never inside a character, and the
// cut says how many bytes were left out.
TEST(MonitorLogStore, ALineLongerThanTheBoundIsCutAtACharacterAndMarked) {
    const std::size_t most = logs::kLogLineMaxBytes;
    const std::string two = "\xC3\xA9";  // é
    struct Case {
        std::string text;
        std::size_t kept;  // bytes of the raw text kept
    };
    std::string odd_utf8 = "x";
    while (odd_utf8.size() <= most + 10) odd_utf8 += two;
    const Case cases[] = {
        {std::string(most, 'a'), most},
        {std::string(most + 1, 'a'), most},
        {std::string(3 * most, 'b'), most},
        {odd_utf8, most - 1},  // a character begins one byte before the bound
        {std::string(most - 1, 'c') + "\xE2\x9C\x93tail", most - 1},  // ✓ across the bound
        {"\x1b[31m" + std::string(most, 'r'), most},  // cut before cleaning; the codes go
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        EXPECT_EQ(logs::cut_length(c.text), c.kept);
        logs::LogStore store;
        auto answered = logs::push_log(store, "k", "stdout", c.text);
        std::string expected = clean_log_text(c.text.substr(0, c.kept));
        if (c.kept < c.text.size())
            expected += "\u2026 [" + std::to_string(c.text.size() - c.kept) + " bytes left out]";
        EXPECT_EQ(answered, expected);
        auto lines = logs::get_logs(store, "k");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, expected);
        EXPECT_TRUE(util::is_valid_utf8(lines[0].text));
    }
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
    logs::push_log_and_emit(store, app, "app-1", "custom:fmt", "stderr", "two");
    auto events = app.events("log-line");
    auto stored = logs::get_logs(store, "app-1:custom:fmt");
    ASSERT_EQ(events.size(), 2u);
    ASSERT_EQ(stored.size(), 2u);
    // The id comes last, after the keys the page has always read, and is the stored line's.
    EXPECT_EQ(util::to_compact_json(events[0].payload),
              R"({"appId":"app-1","mode":"custom:fmt","stream":"stdout","text":"ok","id":)" +
                  std::to_string(stored[0].id) + "}");
    EXPECT_EQ(events[1].payload["id"], stored[1].id);
    EXPECT_EQ(stored[0].text, "ok");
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

namespace {

TEST(MonitorLogEventText, WrittenByteForByteAsTheJsonWriterWritesIt) {
    const std::vector<std::string> texts = {
        "",
        "plain line",
        "quote \" and backslash \\ and slash /",
        std::string("nul \0 bell \a tab \t bs \b ff \f nl \n cr \r esc \x1b del \x7f", 44),
        "\x1f\x01 low controls",
        "accents é à, emoji 🚀, CJK 漢字",
    };
    for (const auto& text : texts) {
        std::string ours;
        logs::append_json_string(ours, text);
        EXPECT_EQ(ours, util::to_compact_json(util::Json(text))) << text;
        // The whole payload reads back as the one built as a value, keys in the same order.
        for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{42}, UINT64_MAX}) {
            auto payload =
                logs::log_line_json(logs::log_line_prefix("a\"pp", "custom:x", "stderr"), text, id);
            EXPECT_EQ(payload, util::to_compact_json(logs::log_line_payload("a\"pp", "custom:x",
                                                                            "stderr", text, id)));
        }
    }
    // No app id and mode spell the group of another pair.
    EXPECT_NE(logs::log_line_group("a:b", "dev"), logs::log_line_group("a", "b:dev"));
    EXPECT_NE(logs::log_line_group("ab", "c"), logs::log_line_group("a", "bc"));
}

// Plain lines are written in moves of sixteen bytes, their ids stepped in place: every event
// reads as the general way writes it, through every carry of the id and a change of head, for
// texts of every length around the moves' steps. The texts lie as read, a line feed apart, in
// an allocation that ends with the last one, and the events go into one of exactly their room
// and its slack: a read or a write past either is caught by the address sanitizer.
TEST(MonitorLogEventText, PlainLinesWrittenInMovesReadAsTheGeneralWay) {
    const std::string prefix = logs::log_line_prefix("app", "dev", "stdout");
    const std::uint64_t starts[] = {0, 7, 95, 999'990, 9'999'999'999'999'999'995u, UINT64_MAX - 12};
    const std::size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 48, 100, 255, 256, 257, 300};
    struct Frame {
        std::string_view head, tail;
    };
    const Frame frames[] = {{"", ""}, {R"({"event":"log-line","payload":)", "}\n"}};
    constexpr std::string_view kOtherHead = R"({"event":"other","payload":)";
    constexpr std::size_t kLines = 12;
    for (const auto& frame : frames)
        for (std::uint64_t start : starts)
            for (std::size_t length : lengths) {
                // The second half under another head: the front is made afresh, the id goes on.
                auto head = [&](std::size_t n) { return n < kLines / 2 ? frame.head : kOtherHead; };
                const std::size_t read_size = kLines * (length + 1) - 1;
                auto read = std::make_unique<char[]>(read_size);
                std::vector<std::string_view> texts;
                for (std::size_t n = 0; n < kLines; ++n) {
                    char* text = read.get() + n * (length + 1);
                    std::fill_n(text, length, static_cast<char>('a' + n));
                    if (n + 1 < kLines) text[length] = '\n';
                    texts.emplace_back(text, length);
                }
                logs::PlainLineEvents events;
                events.set_id(start);
                std::string expected;
                std::size_t room = logs::PlainLineEvents::kSlack;
                for (std::size_t n = 0; n < kLines; ++n) {
                    events.prepare(head(n), prefix, frame.tail);
                    room += events.frame_bytes() + length;
                    expected.append(head(n))
                        .append(logs::log_line_json(prefix, texts[n], start + n))
                        .append(frame.tail);
                }
                auto out = std::make_unique<char[]>(room);
                char* to = out.get();
                for (std::size_t n = 0; n < kLines; ++n) {
                    events.prepare(head(n), prefix, frame.tail);
                    to = events.write(to, texts[n], read.get() + read_size);
                }
                ASSERT_EQ(std::string_view(out.get(), static_cast<std::size_t>(to - out.get())),
                          expected)
                    << "from id " << start << ", texts of " << length;
                EXPECT_EQ(events.id(), std::to_string(start + kLines));
            }
}

// One append after the other, as the store trimmed before lines came in batches.
std::deque<std::uint64_t> one_by_one(std::deque<std::uint64_t> list, std::uint64_t first,
                                     std::size_t added) {
    for (std::size_t i = 0; i < added; ++i) {
        list.push_back(first + i);
        if (list.size() > logs::kLogMaxLines)
            list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(
                                                        list.size() - logs::kLogKeepAfterTrim));
    }
    return list;
}

TEST(MonitorLogStore, BatchAppendTrimsExactlyAsSingleAppends) {
    struct Case {
        std::size_t before, added;
    };
    const Case cases[] = {{0, 1},       {0, 5000},   {0, 5001},    {4999, 2},
                          {5000, 1},    {5000, 0},   {4000, 1001}, {4000, 1002},
                          {3000, 9000}, {10, 23456}, {4500, 5001}};
    for (auto c : cases) {
        logs::LogStore store;
        std::deque<std::uint64_t> expected;
        std::vector<logs::LogLine> lines;
        for (std::size_t i = 0; i < c.before; ++i) lines.push_back({i, "stdout", "", ""});
        store.append_all("k", lines);
        expected = one_by_one({}, 0, c.before);
        for (std::size_t i = 0; i < c.added; ++i)
            lines.push_back({1'000'000 + i, "stdout", "", ""});
        store.append_all("k", lines);
        EXPECT_TRUE(lines.empty());
        expected = one_by_one(expected, 1'000'000, c.added);
        std::deque<std::uint64_t> got;
        for (const auto& line : store.copy("k")) got.push_back(line.id);
        EXPECT_EQ(got, expected) << c.before << " + " << c.added;
        EXPECT_EQ(logs::bounded_length(c.before, c.added), expected.size());
    }
}

// However lines come in (one, a batch of whole lines, or a run of texts back to back) and however
// often the list is cut back, the store answers what a plain list of whole lines, trimmed after
// each append, would hold: the same ids, streams, texts and timestamps in the same order.
TEST(MonitorLogStore, EveryWayInAnswersWhatAPlainListWouldHold) {
    logs::LogStore store;
    std::deque<logs::LogLine> model;
    auto keep = [&](logs::LogLine line) {
        model.push_back(std::move(line));
        if (model.size() > logs::kLogMaxLines)
            model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(
                                                           model.size() - logs::kLogKeepAfterTrim));
    };
    std::uint32_t seed = 12345;
    auto next = [&](std::uint32_t below) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % below;
    };
    const std::string streams[] = {"stdout", "stderr", "system"};
    std::size_t made = 0;
    auto text = [&](int step) {
        ++made;
        if (step == 5 && made % 997 == 0) return std::string(3 << 20, 'L');  // outlives a trim
        switch (next(3)) {
            case 0:
                return std::string();
            case 1:
                return "line " + std::to_string(made);
            default:
                return std::string(next(300), static_cast<char>('a' + made % 26));
        }
    };
    std::uint64_t own_id = std::uint64_t{1} << 40;
    for (int step = 0; step < 120; ++step) {
        std::string stamp = "2026-01-01T00:00:00." + std::to_string(100 + step) + "+01:00";
        const std::string& stream = streams[next(3)];
        auto way = next(3);
        if (way == 0) {
            logs::LogLine line{own_id++, stream, text(step), stamp};
            store.append("k", line);
            keep(line);
        } else if (way == 1) {
            std::vector<logs::LogLine> batch;
            for (auto n = next(2500); n > 0; --n)
                batch.push_back({own_id++, streams[next(3)], text(step), stamp});
            for (const auto& line : batch) keep(line);
            store.append_all("k", batch);
        } else {
            std::size_t count = next(4) == 0 ? 6000 + next(2000) : 1 + next(1500);
            std::string texts;
            std::vector<std::string> run;
            std::vector<std::size_t> ends;
            for (std::size_t i = 0; i < count; ++i) {
                run.push_back(text(step));
                texts += run.back();
                ends.push_back(texts.size());
            }
            store.append_run("k", stream, stamp, texts, ends);
            // Ids come from the shared sequence: one each, in order, the newest line's last.
            std::uint64_t last = store.copy("k").back().id;
            for (std::size_t i = 0; i < count; ++i)
                keep({last - (count - 1 - i), stream, run[i], stamp});
        }
        auto got = store.copy("k");
        ASSERT_EQ(got.size(), model.size()) << "step " << step;
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], model[i]) << "step " << step << ", line " << i;
    }
    store.erase("k");
    EXPECT_TRUE(store.copy("k").empty());
}

// The ends of the plain lines at the front of a read, found a byte at a time.
std::vector<std::size_t> plain_line_ends_bytewise(std::string_view chunk) {
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        const auto c = static_cast<unsigned char>(chunk[i]);
        if (c == '\n')
            ends.push_back(i);
        else if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80)
            break;
    }
    return ends;
}

TEST(MonitorLogEventText, ShortWayStopsExactlyWhereTheByteByByteWayWould) {
    // Each byte of interest at every place around the 64- and 16-byte steps and the bytes left
    // after them, in lines of plain bytes.
    const std::string bytes = std::string("\0\x01\t\n\r\x1b\x1f\"\\\x7f\x80\xc3\xff ~a", 17);
    for (std::size_t size : {40, 56, 79, 150})
        for (unsigned char special : bytes) {
            for (std::size_t at = 0; at < size; ++at) {
                std::string line(size, 'x');
                line[at] = static_cast<char>(special);
                bool escaped = special < 0x20 || special == '"' || special == '\\';
                bool plain = !escaped && special < 0x80;
                EXPECT_EQ(logs::plain_prefix_length(line), plain ? line.size() : at)
                    << int(special) << " at " << at;
                // The same line among plain ones of a read, with a last line left unfinished.
                for (std::size_t before : {0, 5, 63}) {
                    const std::string chunk =
                        std::string(before, 'p') + "\n" + line + "\nafter\nunfinished";
                    const auto expected = plain_line_ends_bytewise(chunk);
                    // The steps this processor offers, and those of one without the wide ones.
                    for (auto* find : {&logs::plain_line_ends, &logs::plain_line_ends_narrow}) {
                        std::vector<std::size_t> ends;
                        const std::size_t taken = find(chunk, ends);
                        ASSERT_EQ(ends, expected)
                            << int(special) << " at " << at << " after " << before;
                        EXPECT_EQ(taken, expected.empty() ? 0 : expected.back() + 1);
                    }
                }
                if (special >= 0x80) continue;  // not UTF-8 on its own
                std::string ours;
                logs::append_json_string(ours, line);
                EXPECT_EQ(ours, util::to_compact_json(util::Json(line)))
                    << int(special) << " at " << at;
                EXPECT_EQ(
                    logs::log_line_json(logs::log_line_prefix("a", "dev", "stdout"), line, at),
                    util::to_compact_json(logs::log_line_payload("a", "dev", "stdout", line, at)));
            }
        }
}

// A plain line longer than the store keeps ends the plain lines of a read: it is cut elsewhere.
TEST(MonitorLogEventText, PlainLinesOfAReadStopAtOneLongerThanTheStoreKeeps) {
    for (std::size_t filler : {0, 1, 100}) {
        const std::string kept(logs::kLogLineMaxBytes, 'k');
        const std::string chunk = std::string(filler, 'a') + "\n" + kept + "\n" + kept + "x\nb\n";
        for (auto* find : {&logs::plain_line_ends, &logs::plain_line_ends_narrow}) {
            std::vector<std::size_t> ends;
            EXPECT_EQ(find(chunk, ends), filler + 1 + kept.size() + 1);
            EXPECT_EQ(ends, (std::vector<std::size_t>{filler, filler + 1 + kept.size()}));
        }
    }
}

// What a page that keeps each list as the store does shows after a sequence of events: "a" and
// "b" are log lines of two lists, "" an event of another kind (which may clear the list).
std::map<std::string, std::deque<std::size_t>> shown(const std::vector<std::string_view>& groups,
                                                     const std::vector<bool>& skip) {
    std::map<std::string, std::deque<std::size_t>> lists;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (!skip.empty() && skip[i]) continue;
        if (groups[i].empty()) {
            lists["a"].clear();
            continue;
        }
        auto& list = lists[std::string(groups[i])];
        list.push_back(i);
        if (list.size() > logs::kLogMaxLines)
            list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(
                                                        list.size() - logs::kLogKeepAfterTrim));
    }
    return lists;
}

TEST(MonitorLogEventText, LeftOutLinesChangeNothingThePageShows) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string_view, std::size_t>> pattern;  // group, count
        std::size_t left_out;
    };
    const Case cases[] = {
        {"too few to leave any out", {{"a", 6001}}, 0},
        {"one cycle", {{"a", 6002}}, 1001},
        {"several cycles", {{"a", 30000}}, 24024},
        {"another event ends the run", {{"a", 4000}, {"", 1}, {"a", 4000}}, 0},
        {"runs are counted apart", {{"a", 8000}, {"", 1}, {"a", 7000}}, 2002 + 1001},
        {"lists are counted apart", {{"a", 3000}, {"b", 7000}, {"a", 3500}}, 2002},
    };
    // The same events as runs of one line each, as the pattern's runs, and cut in runs of 37
    // lines: what goes depends on the events alone, not on how they are run together.
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{0}, std::size_t{37}}) {
            SCOPED_TRACE(std::string(c.name) + ", runs of " + std::to_string(piece));
            std::vector<logs::LogLineRun> runs;
            std::vector<std::string_view> groups;
            for (auto [group, count] : c.pattern) {
                groups.insert(groups.end(), count, group);
                for (std::size_t done = 0; done < count;) {
                    std::size_t n = piece == 0 ? count - done : std::min(piece, count - done);
                    if (group.empty()) n = 1;  // each event that is no log line stands alone
                    runs.push_back({group, n});
                    done += n;
                }
            }
            auto left_out = logs::superseded_log_lines(runs);
            ASSERT_EQ(left_out.size(), runs.size());
            std::vector<bool> skip;
            for (std::size_t i = 0; i < runs.size(); ++i) {
                ASSERT_LE(left_out[i], runs[i].count);
                for (std::size_t k = 0; k < runs[i].count; ++k) skip.push_back(k < left_out[i]);
            }
            EXPECT_EQ(static_cast<std::size_t>(std::count(skip.begin(), skip.end(), true)),
                      c.left_out);
            EXPECT_EQ(shown(groups, skip), shown(groups, {}));
            for (std::size_t i = 0; i < groups.size(); ++i)
                if (groups[i].empty()) {
                    EXPECT_FALSE(skip[i]) << "only log lines go";
                }
        }
    }
}

}  // namespace
