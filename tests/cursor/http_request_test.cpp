/*
 * Checks an incremental HTTP request reader and the serializer for responses. A table pairs raw
 * request text with the stage, failure status and body the reader should end with, and each row is
 * replayed in several piece sizes, so a result that depends on where the input is split shows up
 * as a failure. Every reader is built afresh from one shared set of small limits, which lets short
 * inputs cross them. Two further tests look at what a parsed head yields to its caller and at the
 * exact bytes of a response.
 */
#include "cursor/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cursor::http::RequestReader;
using Stage = RequestReader::Stage;

// Several rows are sized around these two numbers: a body of 16 passes and 17 fails with 413,
// while 300 filler characters overrun 256 in a head or in trailers and give 431. Changing a limit
// means resizing those rows.
constexpr cursor::http::Limits kLimits{.head_bytes = 256, .body_bytes = 16};

// Rows fill this by position, so the order of the fields matters, and a row that needs a later
// field must spell out the ones before it.
struct Case {
    const char* name;
    std::string input;
    Stage stage;
    int status = 0;         // of the failure
    std::string body = "";  // once done
    // Stays true for requests refused after the header block was read, such as a bad length or
    // chunk, and is false where the reader is still in the head or rejects the head itself.
    bool has_head = true;
};

// The reader's verdict on `input` fed in pieces of `step` bytes.
RequestReader read_in_steps(const std::string& input, std::size_t step) {
    // `step` must be above zero, or the loop would never advance. Feeding goes on after the reader
    // is done or has failed, so later pieces must leave the verdict as it was: with one-byte
    // steps, "llo" still arrives after a two-byte body "he" is complete.
    RequestReader reader(kLimits);
    for (std::size_t at = 0; at < input.size(); at += step)
        reader.feed(std::string_view(input).substr(at, step));
    // The last piece may be shorter than `step`, since `substr` cuts the count at the end of the
    // input.
    return reader;
}

TEST(HttpRequestReader, FramesTheBodyWithinItsBoundsHoweverTheBytesCome) {
    // Ends after a complete header line but without the blank line that closes a head, so each row
    // can add headers before its own "\r\n".
    const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\n";
    // Chunk sizes are hexadecimal: "3" and "A" give 3 + 10 = 13 bytes, "hello, world!". Sizes
    // count towards the limit as soon as they are announced: after 9 bytes a chunk of 8 would make
    // 17, so 413 comes before any of its data. The NUL row passes its length, 22, because a plain
    // literal would end at the NUL.
    const std::vector<Case> cases = {
        {"no body", post + "\r\n", Stage::Done},
        {"a length", post + "Content-Length: 5\r\n\r\nhello", Stage::Done, 0, "hello"},
        {"bytes after the request are not read", post + "Content-Length: 2\r\n\r\nhello",
         Stage::Done, 0, "he"},
        {"a body still coming", post + "Content-Length: 5\r\n\r\nhel", Stage::Body},
        {"a head still coming", post, Stage::Head, 0, "", false},
        {"chunks, with an extension and a trailer",
         post + "Transfer-Encoding: chunked\r\n\r\n3;x=y\r\nhel\r\nA\r\nlo, world!\r\n0\r\nT: "
                "1\r\n\r\n",
         Stage::Done, 0, "hello, world!"},
        {"the length at the limit", post + "Content-Length: 16\r\n\r\n" + std::string(16, 'a'),
         Stage::Done, 0, std::string(16, 'a')},
        {"the length past the limit, before the body comes", post + "Content-Length: 17\r\n\r\n",
         Stage::Failed, 413},
        {"chunks past the limit together",
         post + "Transfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n8\r\n", Stage::Failed, 413},
        {"one chunk past the limit",
         post + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n", Stage::Failed, 413},
        {"a chunk size that is no number", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
         Stage::Failed, 400},
        {"a chunk without its line end", post + "Transfer-Encoding: chunked\r\n\r\n1\r\nabc\r\n",
         Stage::Failed, 400},
        {"a length and chunks both",
         post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", Stage::Failed, 400},
        {"another transfer coding", post + "Transfer-Encoding: gzip\r\n\r\n", Stage::Failed, 400},
        {"two lengths that differ", post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n",
         Stage::Failed, 400},
        {"a negative length", post + "Content-Length: -1\r\n\r\n", Stage::Failed, 400},
        {"a length with a sign", post + "Content-Length: +1\r\n\r\n", Stage::Failed, 400},
        {"a head past its bound", post + "X: " + std::string(300, 'a'), Stage::Failed, 431, "",
         false},
        {"trailers past the bound",
         post + "Transfer-Encoding: chunked\r\n\r\n0\r\nT: " + std::string(300, 'a'), Stage::Failed,
         431},
        {"a request line of two parts", "POST /p\r\n\r\n", Stage::Failed, 400, "", false},
        {"another protocol", "POST /p HTTP/2.0\r\n\r\n", Stage::Failed, 400, "", false},
        {"a header without a colon", "POST /p HTTP/1.1\r\nHost\r\n\r\n", Stage::Failed, 400, "",
         false},
        {"a folded header line", "POST /p HTTP/1.1\r\nA: b\r\n c\r\n\r\n", Stage::Failed, 400, "",
         false},
        {"a blank before the colon", "POST /p HTTP/1.1\r\nA : b\r\n\r\n", Stage::Failed, 400, "",
         false},
        {"a control character in a value", std::string("POST /p HTTP/1.1\r\nA: b\x01\r\n\r\n"),
         Stage::Failed, 400, "", false},
        // A target holds visible characters only: a control byte makes the request line invalid.
        {"a tab in the target", "POST /p\tq HTTP/1.1\r\n\r\n", Stage::Failed, 400, "", false},
        {"a control byte in the target", std::string("POST /p\x01 HTTP/1.1\r\n\r\n"), Stage::Failed,
         400, "", false},
        {"a NUL in the target", std::string("POST /p\0q HTTP/1.1\r\n\r\n", 22), Stage::Failed, 400,
         "", false},
        {"DEL in the target", "POST /p\x7f HTTP/1.1\r\n\r\n", Stage::Failed, 400, "", false},
        // An HTTP/1.0 message with a transfer coding has faulty framing, chunked or not.
        {"chunks in an HTTP/1.0 request",
         "POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
         Stage::Failed, 400},
        // The size is 1*HEXDIG at the line's start; blanks only before an extension's ";".
        {"a blank before a chunk size",
         post + "Transfer-Encoding: chunked\r\n\r\n 2\r\nab\r\n0\r\n\r\n", Stage::Failed, 400},
        {"a tab before a chunk size",
         post + "Transfer-Encoding: chunked\r\n\r\n\t2\r\nab\r\n0\r\n\r\n", Stage::Failed, 400},
        {"a blank after a chunk size with nothing after it",
         post + "Transfer-Encoding: chunked\r\n\r\n2 \r\nab\r\n0\r\n\r\n", Stage::Failed, 400},
        {"blanks before an extension",
         post + "Transfer-Encoding: chunked\r\n\r\n2 \t;x\r\nab\r\n0\r\n\r\n", Stage::Done, 0,
         "ab"},
        // Chunked may be applied once, and last: chunked twice cannot be framed as sent.
        {"chunked twice in one field",
         post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", Stage::Failed, 400},
        {"chunked in two fields",
         post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         Stage::Failed, 400},
        {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n", Stage::Failed, 400},
        {"an empty coding list", post + "Transfer-Encoding: ,\r\n\r\n", Stage::Failed, 400},
        // Framed by chunks, but under a coding this reader does not implement.
        {"a coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n",
         Stage::Failed, 501},
        {"empty list elements and any case",
         post + "Transfer-Encoding: , CHUNKED ,\r\n\r\n2\r\nab\r\n0\r\n\r\n", Stage::Done, 0, "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole input at once, then single bytes, then sevens, which cut through names,
        // numbers and line ends at varying places.
        for (std::size_t step : {c.input.size(), std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE(step);
            auto reader = read_in_steps(c.input, step);
            EXPECT_EQ(reader.stage(), c.stage);
            EXPECT_EQ(reader.has_head(), c.has_head);
            // The status is compared only for failures and the body only for finished requests, so
            // the row that stops at "hel" checks just the stage and the head.
            if (c.stage == Stage::Failed) {
                EXPECT_EQ(reader.failure().status, c.status);
            }
            if (c.stage == Stage::Done) {
                EXPECT_EQ(reader.request().body, c.body);
            }
        }
    }
}

// With neither a length nor chunks, the request is complete at the blank line.
TEST(HttpRequestReader, ReadsTheHeadAsSent) {
    RequestReader reader(kLimits);
    reader.feed(
        "GET /cursor/agent%2Dstopped?x=%41 HTTP/1.0\r\nauthorization:  Bearer a b \t\r\n"
        "X-Two: 1\r\nx-two: 2\r\nEmpty:\r\n\r\n");
    // Stops the test here on a mismatch, as the checks below need a finished request.
    ASSERT_EQ(reader.stage(), Stage::Done);
    const auto& request = reader.request();
    EXPECT_EQ(request.method, "GET");
    // "%2D" is decoded to "-", and the query from "?" on is not part of the path.
    EXPECT_EQ(request.path, "/cursor/agent-stopped");
    // Lookup ignores case. Blanks around the value are dropped while those inside it stay.
    EXPECT_EQ(request.header("Authorization"), "Bearer a b");
    // Repeated fields keep their order of arrival. The extra parentheses stop the macro from
    // splitting its arguments at the comma inside the braces.
    EXPECT_EQ(request.header_values("X-TWO"), (std::vector<std::string_view>{"1", "2"}));
    // A field sent without a value yields one empty string, which differs from an absent field,
    // which yields no entries.
    EXPECT_EQ(request.header_values("Empty"), (std::vector<std::string_view>{""}));
    EXPECT_TRUE(request.header_values("Missing").empty());
}

TEST(HttpResponse, ClosesTheConnectionAndCountsItsBody) {
    cursor::http::Response response{
        .status = 405, .content_type = "text/plain", .body = "no", .headers = {{"Allow", "POST"}}};
    // The reason phrase follows from 405 and the length 2 from the body "no"; the caller sets
    // neither. The comparison is exact, so header order counts too.
    EXPECT_EQ(cursor::http::response_bytes(response),
              "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nAllow: POST\r\n"
              "Content-Length: 2\r\nConnection: close\r\n\r\nno");
}

}  // namespace
