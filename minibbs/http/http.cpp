// The HTTP request reader and response builder.
#include "minibbs/http/http.h"

#include <algorithm>
#include <array>

namespace minibbs::http {
namespace {

// RFC 9110 token characters: the letters and digits and !#$%&'*+-.^_`|~
constexpr std::array<bool, 256> make_token_table() {
  // Starts all false, so bytes from 128 up and control characters stay outside the token set.
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[std::size_t(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[std::size_t(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[std::size_t(c)] = true;
  // The cast to uint8_t matters where char is signed: a negative value would index outside the 256
  // entries.
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[uint8_t(c)] = true;
  return t;
}
constexpr auto kTokenChar = make_token_table();

// An empty string is not a token, which lets parse() reject an empty method or header name with
// this one call.
bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return kTokenChar[uint8_t(c)]; });
}

// Folds ASCII letters only and ignores the locale, so other bytes must match exactly in iequals().
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Returns a view into the caller's buffer, so it must not outlive that buffer. A string of blanks
// only gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Blank items are dropped: "a, ,b" gives "a" and "b". The items are copies, so they may outlive
// the argument.
std::vector<std::string> split_list(std::string_view list) {
  std::vector<std::string> items;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = trim(list.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    // Without this break the last item would not end the loop, because npos + 1 wraps to 0 and
    // nothing would be removed.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return items;
}

// Compares whole items without regard to case: "keep-alive, Upgrade" has "upgrade", but "upgrades"
// would not match it.
bool has_token(std::string_view list, std::string_view token) {
  for (const auto& item : split_list(list))
    if (iequals(item, token)) return true;
  return false;
}

// Repeated headers are joined with ", " in order of arrival. An absent header gives nullopt, while
// one sent with no value gives an empty string.
std::optional<std::string> Request::header(std::string_view name) const {
  std::optional<std::string> value;
  for (const auto& h : headers) {
    if (!iequals(h.name, name)) continue;
    if (value) *value += ", " + h.value;
    else value = h.value;
  }
  return value;
}

int Request::header_count(std::string_view name) const {
  return int(std::count_if(headers.begin(), headers.end(),
                           [&](const Header& h) { return iequals(h.name, name); }));
}

// The view points into target and lives only as long as it. "/a?b=1" gives "/a"; with no '?', find
// returns npos and the whole target is returned.
std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

// Clearing head_ invalidates the views parse() holds into it, so callers must return straight
// after this. Headers parsed before the failure stay in request_.
bool RequestReader::fail(int status, std::string why) {
  state_ = State::failed;
  status_ = status;
  error_ = std::move(why);
  head_.clear();
  return false;
}

// May be called repeatedly with pieces of any size. Once the state is done or failed, further
// bytes are ignored and not stored.
RequestReader::State RequestReader::feed(std::span<const uint8_t> bytes) {
  if (state_ != State::reading) return state_;
  head_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The head ends at the first empty line (LF or CR LF alone after a LF).
  for (std::size_t i = scanned_; i < head_.size() && head_end_ == 0; ++i) {
    if (head_[i] != '\n') continue;
    if (i + 1 < head_.size() && head_[i + 1] == '\n') head_end_ = i + 2;
    else if (i + 2 < head_.size() && head_[i + 1] == '\r' && head_[i + 2] == '\n') head_end_ = i + 3;
  }
  if (head_end_ == 0) {
    if (head_.size() > kMaxRequestHead) {
      // The limit is already passed with no empty line found. If the first LF is missing or lies
      // beyond the limit, the request line itself is too long (414); otherwise the headers are
      // (431).
      if (head_.find('\n') == std::string::npos || head_.find('\n') > kMaxRequestHead)
        fail(414, "the request line is longer than " + std::to_string(kMaxRequestHead) + " bytes");
      else
        fail(431, "the request head is longer than " + std::to_string(kMaxRequestHead) + " bytes");
      return state_;
    }
    // The last two bytes are scanned again because an LF there may still lack its successors:
    // after "\n\r" the deciding "\n" comes with the next call. Any earlier LF has been fully
    // judged.
    scanned_ = head_.size() >= 2 ? head_.size() - 2 : 0;
    return state_;
  }
  // The end can arrive in the same piece that passes the limit, so the size is checked here too.
  // Only the head counts, not bytes after it.
  if (head_end_ > kMaxRequestHead) {
    fail(431, "the request head is longer than " + std::to_string(kMaxRequestHead) + " bytes");
    return state_;
  }
  parse();
  return state_;
}

// Bytes received after the head, such as the start of a body. The span points into head_, so the
// reader must outlive it.
std::span<const uint8_t> RequestReader::leftover() const {
  if (state_ != State::done) return {};
  return {reinterpret_cast<const uint8_t*>(head_.data()) + head_end_, head_.size() - head_end_};
}

void RequestReader::parse() {
  std::string_view head(head_.data(), head_end_);
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // The head always ends in LF, so lf is never npos here; npos + 1 would be 0 and the loop would
    // never end.
    head.remove_prefix(lf + 1);
  }
  lines.pop_back();  // the empty line
  if (lines.empty()) return void(fail(400, "empty request"));

  // method SP request-target SP HTTP-version
  const std::string_view line = lines[0];
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed: "GET /a b HTTP/1.1" has three and fails.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return void(fail(400, "malformed request line"));
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method)) return void(fail(400, "malformed method"));
  // The range test also rejects bytes from 0x80 up, whether char is signed or not.
  if (target.empty() || target[0] != '/' ||
      !std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7f; }))
    return void(fail(400, "malformed request target"));
  // The length is tested first, which makes the fixed indexes valid: in "HTTP/1.1" the digits are
  // at 5 and 7.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
    return void(fail(400, "malformed HTTP version"));
  if (version[5] != '1') return void(fail(505, "only HTTP/1.x is served"));
  request_.method = method;
  request_.target = target;
  request_.minor_version = version[7] - '0';

  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view h = lines[i];
    // h[0] exists because the head ends at the first empty line, so no header line is empty.
    if (h[0] == ' ' || h[0] == '\t') return void(fail(400, "folded header line"));
    const std::size_t colon = h.find(':');
    // The name runs right up to the colon, so "Host : x" fails on its space.
    if (colon == std::string_view::npos || !is_token(h.substr(0, colon)))
      return void(fail(400, "malformed header line"));
    const std::string_view value = trim(h.substr(colon + 1));
    // The cast keeps bytes from 0x80 up from counting as negative and so as controls. A stray CR
    // inside the value is caught here, since only one at the line end was removed.
    if (std::any_of(value.begin(), value.end(),
                    [](char c) { return (uint8_t(c) < 0x20 && c != '\t') || c == 0x7f; }))
      return void(fail(400, "control character in a header value"));
    // Tested before adding, so exactly kMaxHeaders lines are accepted.
    if (request_.headers.size() == kMaxHeaders)
      return void(fail(431, "more than " + std::to_string(kMaxHeaders) + " header lines"));
    request_.headers.push_back({std::string(h.substr(0, colon)), std::string(value)});
  }
  const int hosts = request_.header_count("Host");
  if (hosts > 1) return void(fail(400, "more than one Host header"));
  // HTTP/1.0 requests may omit Host; later 1.x versions may not.
  if (hosts == 0 && request_.minor_version >= 1) return void(fail(400, "no Host header"));
  // Reached only after every check has passed, so a done state means request_ is complete.
  state_ = State::done;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    // A status not listed still gets a phrase, so the status line keeps its form.
    default: return "Error";
  }
}

// Each extra header is a full "Name: value" line without its line end, and is copied as it stands.
std::string http_response(int status, std::string_view content_type, std::string_view body,
                          std::span<const std::string> extra_headers, bool head_only) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
  if (!content_type.empty()) r += "Content-Type: " + std::string(content_type) + "\r\n";
  // Counts the body even when head_only leaves it out, so a HEAD reply states the length that GET
  // would send.
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& h : extra_headers) r += h + "\r\n";
  r += "Connection: close\r\n\r\n";
  if (!head_only) r += body;
  return r;
}

// The body is one line: 404 with "no such page" gives "404 Not Found: no such page".
std::string http_error(int status, std::string_view why, std::span<const std::string> extra_headers) {
  const std::string body = std::to_string(status) + " " + std::string(reason_phrase(status)) + ": " +
                           std::string(why) + "\n";
  return http_response(status, "text/plain; charset=utf-8", body, extra_headers);
}

}  // namespace minibbs::http
