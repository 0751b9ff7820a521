/*
 * Turns the bytes of one connection into a request, and a response back into bytes. Each call of
 * feed runs a small state machine: the head is parsed whole once its blank line has come, its
 * framing headers choose a counted or a chunked body, and the body is then collected piece by
 * piece. Bytes that cannot be used yet wait in pending_ for the next call. A failed check stores a
 * ready answer in failure_ and moves the reader to Failed, after which further input is ignored.
 */
#include "cursor/http_request.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace cursor::http {
namespace {

// A chunk-size line carries little beyond its hex digits; extensions are allowed but bounded.
constexpr std::size_t kChunkLineBytes = 1024;

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts matter because std::tolower is undefined for negative char values.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A blank is not in the set, so a header line such as "Host : x" is refused for the blank before
// its colon.
bool is_token(std::string_view text) {
    constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string::npos;
    });
}

std::string_view trim_blanks(std::string_view text) {
    auto first = text.find_first_not_of(" \t");
    // Text of blanks only must leave here, since the length below is computed from a position that
    // was found.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". An escape that is cut short or
// has a non-hex digit stays as it was sent: "%2F" gives 2 * 16 + 15 = 47, a slash, while "%zz"
// stays "%zz".
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

constexpr std::pair<int, const char*> kReasons[] = {
    {200, "OK"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {413, "Payload Too Large"},
    {415, "Unsupported Media Type"},
    {422, "Unprocessable Content"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
};

const char* reason_phrase(int status) {
    for (const auto& [code, phrase] : kReasons)
        if (code == status) return phrase;
    // A status missing from the table still gets a complete status line, so a new status needs a
    // row above only for its proper phrase.
    return "Unknown";
}

// The transfer codings of a request, every field's list in order with empty elements dropped.
// Only chunked is read, and only once and last: otherwise the body's end cannot be known (400),
// and a coding applied before it is one this reader does not implement (501).
std::optional<std::pair<int, std::string>> check_codings(
    const std::vector<std::string_view>& fields) {
    std::vector<std::string_view> codings;
    for (auto field : fields) {
        // Each round takes the text up to the next comma or the field's end. At the last element
        // `comma` is the field's size, so `at` becomes one more than that and the loop ends.
        for (std::size_t at = 0; at <= field.size();) {
            auto comma = std::min(field.find(',', at), field.size());
            if (auto coding = trim_blanks(field.substr(at, comma - at)); !coding.empty())
                codings.push_back(coding);
            at = comma + 1;
        }
    }
    auto chunked = [](std::string_view coding) { return same_name(coding, "chunked"); };
    // "chunked, gzip" stops here. The check for an empty list must also come before the next one,
    // which steps back from end().
    if (codings.empty() || !chunked(codings.back()))
        return std::pair{400, std::string("The body's transfer coding must end with chunked")};
    if (std::any_of(codings.begin(), codings.end() - 1, chunked))
        return std::pair{400, std::string("A body is chunked once only")};
    // Whatever stands before the final chunked is now known to be another coding: "gzip, chunked"
    // gets 501 naming gzip.
    if (codings.size() > 1)
        return std::pair{501, fmt::format("Unsupported transfer coding {}", codings.front())};
    return std::nullopt;
}

// Takes one line ending in CRLF off the front of `input`; none while the line end has not come.
std::optional<std::string_view> take_line(std::string_view& input) {
    // The line returned is a view into the caller's bytes, without its CRLF. When there is no line
    // end yet, `input` is left untouched so the same bytes can be tried again.
    auto end = input.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    auto line = input.substr(0, end);
    input.remove_prefix(end + 2);
    return line;
}

}  // namespace

// The views point into `headers`, so they hold only while the request lives and its headers are
// not changed.
std::vector<std::string_view> Request::header_values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) out.push_back(value);
    return out;
}

std::string_view Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) return value;
    // A header that is absent and one sent with an empty value look the same here; header_values
    // tells them apart.
    return {};
}

std::string response_bytes(const Response& response) {
    auto out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason_phrase(response.status));
    if (!response.content_type.empty()) out += "Content-Type: " + response.content_type + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    // The length is written even for an empty body, as "Content-Length: 0", and the blank line
    // after the headers ends the head.
    out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", response.body.size());
    return out + response.body;
}

// Returning false lets read_head refuse and leave in one statement, which also keeps advance from
// going on to the body.
bool RequestReader::fail(int status, std::string reason) {
    stage_ = Stage::Failed;
    failure_.status = status;
    failure_.content_type = "text/plain; charset=utf-8";
    failure_.body = std::move(reason);
    return false;
}

void RequestReader::feed(std::string_view bytes) {
    if (stage_ == Stage::Done || stage_ == Stage::Failed) return;
    // Body bytes need no copy unless a line is cut between two reads.
    if (pending_.empty() && stage_ == Stage::Body) {
        // advance shortens `bytes` to what it did not take. If the body is still open, that rest
        // is the start of a cut line, or nothing, and it is kept for the next call.
        advance(bytes);
        if (stage_ == Stage::Body) pending_.assign(bytes);
        return;
    }
    pending_.append(bytes);
    // `input` is a view into pending_, so pending_ must not change until advance returns. Only
    // then is the used front erased: with 100 bytes held and 2 left over, the first 98 go.
    std::string_view input(pending_);
    advance(input);
    if (stage_ == Stage::Head || stage_ == Stage::Body)
        pending_.erase(0, pending_.size() - input.size());
    else
        pending_.clear();
}

void RequestReader::advance(std::string_view& input) {
    // A head that ends inside this input falls through to the body, because the same read may
    // already hold body bytes.
    if (stage_ == Stage::Head && !read_head(input)) return;
    if (stage_ == Stage::Body) {
        if (chunked_)
            read_chunked(input);
        else
            read_body(input);
    }
}

bool RequestReader::read_head(std::string_view& input) {
    auto end = input.find("\r\n\r\n");
    // A head counts with its closing blank line, so one of exactly head_bytes passes. Without an
    // end in sight the reader waits, until head_bytes bytes are held: by then no head that ends
    // later could fit.
    if (end == std::string_view::npos || end + 4 > limits_.head_bytes) {
        if (input.size() >= limits_.head_bytes) fail(431, "The request head is too large");
        return false;
    }
    // One CRLF of the blank line stays in `head`, so the last header ends like the others and the
    // first take_line has a line to return, if only an empty one.
    auto head = input.substr(0, end + 2);
    input.remove_prefix(end + 4);

    auto line = *take_line(head);
    auto first = line.find(' ');
    // The request line must hold exactly two spaces; a missing second one or a third is refused
    // below.
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
        return fail(400, "Malformed request line");
    auto method = line.substr(0, first);
    auto target = line.substr(first + 1, second - first - 1);
    auto version = line.substr(second + 1);
    if (!is_token(method) || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0"))
        return fail(400, "Malformed request line");
    // A target is made of visible characters only; a control byte in it is no target at all.
    if (std::any_of(target.begin(), target.end(), [](char c) {
            auto u = static_cast<unsigned char>(c);
            return u < 0x20 || u == 0x7f;
        }))
        return fail(400, "Malformed request line");
    request_.method = method;
    // The query is cut off before decoding, so an escaped question mark stays in the path:
    // "/a%3Fb?x=1" gives "/a?b".
    request_.path = percent_decoded(target.substr(0, target.find('?')));

    // Lines are copied into request_.headers as they pass, so after a malformed line the earlier
    // ones are there but has_head() stays false.
    while (auto header = take_line(head)) {
        auto colon = header->find(':');
        if (colon == std::string_view::npos || !is_token(header->substr(0, colon)))
            return fail(400, "Malformed header line");
        auto value = trim_blanks(header->substr(colon + 1));
        if (std::any_of(value.begin(), value.end(), [](char c) {
                auto u = static_cast<unsigned char>(c);
                return (u < 0x20 && c != '\t') || u == 0x7f;
            }))
            return fail(400, "Malformed header line");
        request_.headers.emplace_back(header->substr(0, colon), value);
    }
    // Set before the framing checks, so a request refused for its framing or its length still
    // counts as having its head.
    has_head_ = true;

    // The framing: a length, or chunks, never both (a request read two ways is a smuggled one).
    auto lengths = request_.header_values("Content-Length");
    if (auto fields = request_.header_values("Transfer-Encoding"); !fields.empty()) {
        // An HTTP/1.0 sender knows no transfer codings: its framing is faulty whatever it says.
        if (version == "HTTP/1.0" || !lengths.empty())
            return fail(400, "Transfer-Encoding is not allowed here");
        if (auto refused = check_codings(fields)) return fail(refused->first, refused->second);
        chunked_ = true;
        stage_ = Stage::Body;
        return true;
    }
    std::uint64_t length = 0;
    // Repeated lengths pass only when their texts are identical: "5" and "5" give 5, but "5" and
    // "05" are refused. from_chars takes no sign for an unsigned value and reports overflow, so
    // "+5" and a number past 64 bits are refused as well.
    for (auto text : lengths) {
        std::uint64_t value = 0;
        auto [end_of_digits, error] =
            std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc() || end_of_digits != text.data() + text.size() ||
            (text != lengths[0]))
            return fail(400, "Malformed Content-Length");
        length = value;
    }
    // Checked before any body byte is collected. With the default body_bytes of 0, any length
    // above zero is refused.
    if (length > limits_.body_bytes) return fail(413, "The request body is too large");
    remaining_ = length;
    // No length header, or a length of 0, ends the request with its head.
    stage_ = length == 0 ? Stage::Done : Stage::Body;
    return true;
}

void RequestReader::read_body(std::string_view& input) {
    // The minimum never exceeds input.size(), so the cast loses nothing. Bytes past the declared
    // length stay in `input` and are dropped by feed.
    auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
    request_.body.append(input.substr(0, take));
    input.remove_prefix(take);
    remaining_ -= take;
    if (remaining_ == 0) stage_ = Stage::Done;
}

// Goes round until the input runs out or the stage leaves Body; chunk_ and remaining_ carry the
// position from one call to the next. For "4\r\nWiki\r\n0\r\n\r\n", Size reads 4, Data takes
// "Wiki", DataEnd drops the CRLF, Size reads 0, and Trailers meets the empty line and sets Done.
void RequestReader::read_chunked(std::string_view& input) {
    while (stage_ == Stage::Body) {
        switch (chunk_) {
            case Chunk::Size: {
                auto line = take_line(input);
                if (!line) {
                    // An unfinished line may wait for more bytes only up to the bound, so a size
                    // line that never ends cannot grow pending_ without limit.
                    if (input.size() > kChunkLineBytes) fail(400, "Malformed chunk size");
                    return;
                }
                // The size comes first, in hex; blanks may come after it only before an
                // extension's ";".
                auto digits = line->substr(0, line->find_first_not_of("0123456789abcdefABCDEF"));
                auto rest = trim_blanks(line->substr(digits.size()));
                // "1a ;x=y" passes with size 26. "5 6" fails because the rest does not start with
                // a semicolon, and "5 " because a blank follows the digits with no extension after
                // it.
                bool tail_ok = rest.empty() ? digits.size() == line->size() : rest[0] == ';';
                std::uint64_t size = 0;
                auto [end, error] =
                    std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
                if (line->size() > kChunkLineBytes || digits.empty() || !tail_ok ||
                    error != std::errc() || end != digits.data() + digits.size())
                    return (void)fail(400, "Malformed chunk size");
                // The body never grows past body_bytes, since each chunk passes this check first,
                // so the subtraction cannot wrap. Adding instead could overflow on a huge size.
                // With a bound of 10 and 7 bytes held, a chunk of 3 passes and one of 4 gets 413.
                if (size > limits_.body_bytes - request_.body.size())
                    return (void)fail(413, "The request body is too large");
                remaining_ = size;
                // The zero chunk has no data and no CRLF of its own, so it goes straight to the
                // trailers.
                chunk_ = size == 0 ? Chunk::Trailers : Chunk::Data;
                break;
            }
            case Chunk::Data: {
                auto take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
                request_.body.append(input.substr(0, take));
                input.remove_prefix(take);
                remaining_ -= take;
                if (remaining_ > 0) return;
                chunk_ = Chunk::DataEnd;
                break;
            }
            case Chunk::DataEnd:
                // A lone "\r" at the end of a read is left in `input` until its partner comes.
                if (input.size() < 2) return;
                if (!input.starts_with("\r\n")) return (void)fail(400, "Malformed chunk");
                input.remove_prefix(2);
                chunk_ = Chunk::Size;
                break;
            case Chunk::Trailers: {
                auto line = take_line(input);
                // An unfinished line counts too, so a trailer without a line end cannot pass the
                // bound. Trailers are measured and dropped; they do not join the request's
                // headers.
                auto held = line ? line->size() : input.size();
                if (trailer_bytes_ + held > limits_.head_bytes)
                    return (void)fail(431, "The request trailers are too large");
                if (!line) return;
                if (line->empty()) {
                    stage_ = Stage::Done;
                    return;
                }
                // The 2 is for the CRLF that take_line removed.
                trailer_bytes_ += line->size() + 2;
                break;
            }
        }
    }
}

}  // namespace cursor::http
