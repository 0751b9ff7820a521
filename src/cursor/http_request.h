// One HTTP/1.1 request as the hook endpoint reads it off a connection, bytes as they come: the
// head, then a body framed by Content-Length or chunked transfer coding, each with a bound, so
// that no caller can make the reader hold more than the bounds say. No sockets here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cursor::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string path;  // the target up to its query, percent escapes decoded
    Headers headers;   // in the order sent, values without surrounding blanks
    std::string body;  // chunked bodies decoded

    // The values of the header `name` (case does not matter), in order.
    [[nodiscard]] std::vector<std::string_view> header_values(std::string_view name) const;
    // The first of them, or the empty text.
    [[nodiscard]] std::string_view header(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string content_type{};  // no Content-Type header when empty
    std::string body{};
    Headers headers{};  // further headers
};

// The bytes on the wire. Every answer closes its connection, and says so.
[[nodiscard]] std::string response_bytes(const Response& response);

struct Limits {
    std::size_t head_bytes = 16 * 1024;  // the request line and headers, with their line ends
    std::size_t body_bytes = 0;          // the body as decoded
};

class RequestReader {
  public:
    enum class Stage { Head, Body, Done, Failed };

    explicit RequestReader(Limits limits) : limits_(limits) {}

    // The next bytes of the connection. Bytes after the end of the request are not looked at:
    // the answer closes the connection.
    void feed(std::string_view bytes);

    [[nodiscard]] Stage stage() const { return stage_; }
    // Whether the head has been read whole: from then on `request()` holds it, and once `Done`
    // the body too. A request can fail after its head, on its body.
    [[nodiscard]] bool has_head() const { return has_head_; }
    [[nodiscard]] const Request& request() const { return request_; }
    // Once `Failed`: the answer the request gets (400, 413, 431 or 501, with a short reason).
    [[nodiscard]] const Response& failure() const { return failure_; }

  private:
    enum class Chunk { Size, Data, DataEnd, Trailers };

    void advance(std::string_view& input);
    bool read_head(std::string_view& input);
    void read_body(std::string_view& input);
    void read_chunked(std::string_view& input);
    bool fail(int status, std::string reason);  // answers false, for the head's checks

    Limits limits_;
    Stage stage_ = Stage::Head;
    bool has_head_ = false;
    Request request_;
    Response failure_;
    std::string pending_;  // bytes not yet taken
    bool chunked_ = false;
    Chunk chunk_ = Chunk::Size;
    std::uint64_t remaining_ = 0;  // of the body (by length) or of the current chunk
    std::size_t trailer_bytes_ = 0;
};

}  // namespace cursor::http
