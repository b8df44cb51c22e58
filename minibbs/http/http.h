// A small HTTP/1.1 request reader for the web listener: request line and
// headers only (no bodies, no keep-alive), bounded, owning no socket. The
// loop feeds it received bytes until it has a whole request or an error with
// the status to answer; responses are built by http_response().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace minibbs::http {

// The request line and the headers together may be this long, blank line included.
inline constexpr std::size_t kMaxRequestHead = 8 * 1024;
inline constexpr std::size_t kMaxHeaders = 64;

struct Header {
  std::string name;   // as received; compare without case
  std::string value;  // leading and trailing blanks removed
};

struct Request {
  std::string method;  // "GET", "HEAD", ...
  std::string target;  // "/ws", "/index.html?x=1"
  int minor_version = 1;  // HTTP/1.<minor>
  std::vector<Header> headers;

  // The value of the only header of that name; nullopt when absent. A
  // repeated header is joined with ", " (as RFC 9110 allows for lists).
  std::optional<std::string> header(std::string_view name) const;
  int header_count(std::string_view name) const;
  // The target without its query string.
  std::string_view path() const;
};

// Whether a comma-separated header value holds the token (case ignored).
bool has_token(std::string_view list, std::string_view token);
// The comma-separated items of a header value, blanks trimmed, empty items skipped.
std::vector<std::string> split_list(std::string_view list);
bool iequals(std::string_view a, std::string_view b);

class RequestReader {
 public:
  enum class State : uint8_t { reading, done, failed };

  // Takes received bytes; returns the state after them. Bytes past the end
  // of the request head stay in leftover() (a WebSocket client may send its
  // first frame right behind the upgrade request).
  State feed(std::span<const uint8_t> bytes);
  State state() const { return state_; }

  // Valid when done.
  const Request& request() const { return request_; }
  std::span<const uint8_t> leftover() const;

  // Valid when failed: the status to answer (400, 413, 414, 431, 501, 505)
  // and why, for the log and the error page.
  int status() const { return status_; }
  const std::string& error() const { return error_; }

 private:
  void parse();
  bool fail(int status, std::string why);

  State state_ = State::reading;
  std::string head_;        // bytes received so far
  std::size_t scanned_ = 0; // where the search for the blank line resumes
  std::size_t head_end_ = 0;
  Request request_;
  int status_ = 0;
  std::string error_;
};

// The reason phrase of the statuses this server answers with.
std::string_view reason_phrase(int status);

// A complete response with Content-Length and "Connection: close".
// `extra_headers` are whole lines without their CRLF. HEAD gets no body.
std::string http_response(int status, std::string_view content_type, std::string_view body,
                          std::span<const std::string> extra_headers = {}, bool head_only = false);
// A short text/plain error response whose body says the status and `why`.
std::string http_error(int status, std::string_view why,
                       std::span<const std::string> extra_headers = {});

}  // namespace minibbs::http
