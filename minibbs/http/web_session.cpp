// A web connection: the HTTP exchange, then the WebSocket line.
#include "minibbs/http/web_session.h"

#include <arpa/inet.h>

#include <algorithm>

namespace minibbs::http {
namespace {

bool valid_ip(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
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
  if (items.empty() || !valid_ip(items.back())) return std::string(peer);
  return items.back();
}

void WebSession::feed(std::span<const uint8_t> bytes) {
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
  if (upgrade_response_.empty()) return {};
  sink.on_send({reinterpret_cast<const uint8_t*>(upgrade_response_.data()), upgrade_response_.size()});
  upgrade_response_.clear();
  OpenedLine opened{std::make_unique<WebLine>(sink, subprotocol_), {}};
  opened.line->start();
  const auto rest = reader_.leftover();
  opened.behind_request.assign(rest.begin(), rest.end());
  return opened;
}

void WebSession::respond(int status, std::string_view what, const std::string& response) {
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
  if (request.header("Transfer-Encoding") ||
      request.header("Content-Length").value_or("0") != "0")
    return respond(413, "a body", http_error(413, "requests here take no body"));
  const Asset* asset = site_ ? site_->find(path) : nullptr;
  if (!asset) {
    if (!site_ && (path == "/" || path == "/index.html"))
      return respond(503, "no page", http_error(503, "the web page files are not installed"));
    return respond(404, path, http_error(404, "no such page"));
  }
  const std::string extra[] = {"Cache-Control: no-cache", "X-Content-Type-Options: nosniff"};
  respond(200, path, http_response(200, asset->content_type, asset->body, extra, head));
}

}  // namespace minibbs::http
