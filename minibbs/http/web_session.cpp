// A web connection: the HTTP exchange, then the WebSocket line.
#include "minibbs/http/web_session.h"

#include <arpa/inet.h>

#include <algorithm>

namespace minibbs::http {
namespace {

// Answers one HTTP request per connection with a page, an error or an upgrade to a caller's line.
// feed() runs the reader until it is done or failed; then respond() ends the exchange, or answer()
// holds the 101 back and reports on_upgraded, after which open_line() sends it and hands the line
// over. http_over_ marks the end of the HTTP phase in both cases. The address helpers turn
// X-Forwarded-For into the caller's address, which counts only when the peer is a listed proxy.
bool valid_ip(const std::string& s, int family) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(family, s.c_str(), buf) == 1;
}

// At most five digits keep the sum at 99999 or less, so it cannot overflow before the range check.
bool valid_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return false;
  unsigned port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + unsigned(c - '0');
  }
  return port <= 65535;
}

// The address of one X-Forwarded-For item as proxies write it: bare
// ("192.0.2.1", "2001:db8::1"), IPv4 with a port ("192.0.2.1:5678"), or
// IPv6 in brackets with or without one ("[2001:db8::1]:443"); "" for
// anything else.
std::string forwarded_ip(std::string_view item) {
  // Nothing inet_pton would stop early at (a NUL) or take past.
  if (item.find_first_not_of("0123456789abcdefABCDEF.:[]") != std::string_view::npos) return {};
  if (!item.empty() && item.front() == '[') {
    const auto close = item.find(']');
    if (close == std::string_view::npos) return {};
    const std::string_view rest = item.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !valid_port(rest.substr(1)))) return {};
    const std::string inside(item.substr(1, close - 1));
    return valid_ip(inside, AF_INET6) ? inside : std::string();
  }
  const std::string bare(item);
  // Tried whole first, because the last group of a bare IPv6 address can look like a port and
  // would be cut off below. What is left may only be IPv4 with a port.
  if (valid_ip(bare, AF_INET6) || valid_ip(bare, AF_INET)) return bare;
  const auto colon = item.rfind(':');
  if (colon == std::string_view::npos || !valid_port(item.substr(colon + 1))) return {};
  const std::string v4(item.substr(0, colon));
  return valid_ip(v4, AF_INET) ? v4 : std::string();
}

}  // namespace

bool forwarded_by_proxy(std::string_view peer, const Request& request,
                        const std::vector<std::string>& proxies) {
  return request.header("X-Forwarded-For") &&
         std::find(proxies.begin(), proxies.end(), peer) != proxies.end();
}

std::string forwarded_address(std::string_view peer, const Request& request,
                              const std::vector<std::string>& proxies) {
  bool trusted = false;
  for (const auto& p : proxies) trusted = trusted || p == peer;
  if (!trusted) return std::string(peer);
  const auto header = request.header("X-Forwarded-For");
  if (!header) return std::string(peer);
  const auto items = split_list(*header);
  // The proxy appends the address it saw: only the last one is its word.
  if (items.empty()) return std::string(peer);
  const std::string address = forwarded_ip(items.back());
  return address.empty() ? std::string(peer) : address;
}

void WebSession::feed(std::span<const uint8_t> bytes) {
  // This holds after an upgrade too: later bytes have to go to the line, as they are dropped here.
  if (http_over_) return;
  switch (reader_.feed(bytes)) {
    case RequestReader::State::reading:
      return;
    case RequestReader::State::failed:
      respond(reader_.status(), reader_.error(), http_error(reader_.status(), reader_.error()));
      return;
    case RequestReader::State::done:
      answer(reader_.request());
      return;
  }
}

WebSession::OpenedLine WebSession::open_line(LineSink& sink) {
  // Empty before an upgrade and after the first successful call; the returned line is then null.
  if (upgrade_response_.empty()) return {};
  // The 101 has to go out before start() sends its first telnet frames.
  sink.on_send({reinterpret_cast<const uint8_t*>(upgrade_response_.data()), upgrade_response_.size()});
  upgrade_response_.clear();
  OpenedLine opened{std::make_unique<WebLine>(sink, subprotocol_), {}};
  opened.line->start();
  // Copied, since leftover() is only a view and the line may read the bytes after the session is
  // gone.
  const auto rest = reader_.leftover();
  opened.behind_request.assign(rest.begin(), rest.end());
  return opened;
}

void WebSession::respond(int status, std::string_view what, const std::string& response) {
  // Set before the sink is called, so a feed() from inside a callback does nothing.
  http_over_ = true;
  sink_.on_send({reinterpret_cast<const uint8_t*>(response.data()), response.size()});
  sink_.on_http_done(status, what);
}

void WebSession::answer(const Request& request) {
  const std::string_view path = request.path();
  if (path == "/ws") {
    // A trusted proxy forwards the public name as Host: the proxy is the
    // one on loopback, and the page's own origin is that name.
    OriginPolicy origins = settings_.origins;
    if (forwarded_by_proxy(peer_, request, settings_.proxies)) origins.loopback_hosts_only = false;
    const Handshake h = websocket_handshake(request, origins);
    if (h.status != 101) return respond(h.status, h.error, h.response);
    http_over_ = true;
    address_ = forwarded_address(peer_, request, settings_.proxies);
    // Stored before on_upgraded, so the sink may call open_line() from inside it.
    upgrade_response_ = h.response;
    subprotocol_ = h.subprotocol;
    sink_.on_upgraded(address_, h.subprotocol);
    return;
  }
  const bool head = request.method == "HEAD";
  if (request.method != "GET" && !head) {
    const std::string allow[] = {"Allow: GET, HEAD"};
    return respond(405, request.method, http_error(405, "this server only serves pages", allow));
  }
  // Content-Length must be absent or exactly "0"; any Transfer-Encoding is refused.
  if (request.header("Transfer-Encoding") ||
      request.header("Content-Length").value_or("0") != "0")
    return respond(413, "a body", http_error(413, "requests here take no body"));
  const Asset* asset = site_ ? site_->find(path) : nullptr;
  if (!asset) {
    // Without a Site only the page's own two paths get 503; the rest stay 404.
    if (!site_ && (path == "/" || path == "/index.html"))
      return respond(503, "no page", http_error(503, "the web page files are not installed"));
    return respond(404, path, http_error(404, "no such page"));
  }
  const std::string extra[] = {"Cache-Control: no-cache", "X-Content-Type-Options: nosniff"};
  respond(200, path, http_response(200, asset->content_type, asset->body, extra, head));
}

}  // namespace minibbs::http
