// A caller's connection: what its transport reports goes to the host and the
// shell, the host's output goes to the transport, under the output bound.
#include "minibbs/net/server_loop.h"

#include "minibbs/shell/passwords.h"

namespace minibbs::server {

Connection::Connection(Server& s, int slot_number, int line, std::string from, int port)
    : server(s), slot(slot_number), channel(line), address(std::move(from)),
      peer(address + ":" + std::to_string(port)), call(s.next_call()) {}

Connection::~Connection() {
  if (!admission_key.empty()) server.release_address(admission_key);
}

void Connection::typed(std::string_view bytes) {
  if (closing || cut_off || gone || !on_line()) return;
  server.host().receive(channel, bytes);
}

void Connection::window_size(int columns, int rows) {
  // 0 means "unknown" (telnet NAWS, ssh without a terminal); absurd sizes
  // are a client's fault. Either way the last good size (or 80x24) stays.
  if (!on_line() || columns < 20 || rows < 5 || columns > 1000 || rows > 1000) return;
  server.host().set_screen_size(channel, columns, rows);
}

void Connection::terminal_type(std::string_view name) {
  if (!on_line()) return;
  server.host().set_terminal_type(channel, name);
  log_line(peer + ": terminal type " + std::string(name) + ", served as " +
           server.host().terminal_kind(channel));
}

void Connection::session_open() {
  if (opened || !on_line() || closing) return;
  opened = true;
  server.shell().start_session(channel);
}

void Connection::output_ready() { server.touch(*this); }

void Connection::hang_up(std::string_view why) {
  if (gone) return;
  gone = true;
  if (!closing) reason = why;  // a closing connection keeps the reason it was closed for
  server.touch(*this);
}

void Connection::fault(std::string_view what) {
  if (faults_logged++ < 3) log_line(peer + ": " + std::string(what), LogLevel::warning);
}

void Connection::check_password(std::string_view userid, std::string password) {
  if (!on_line() || closing || gone) {
    wipe(password);
    return;
  }
  server.shell().check_logon(channel, userid, std::move(password));
}

std::vector<std::string> Connection::authorized_keys(std::string_view userid) {
  if (!on_line()) return {};
  // A locked account's keys open nothing.
  if (auto account = server.host().find_account(userid); !account || account->locked) return {};
  return server.host().authorized_keys(userid);
}

void Connection::key_accepted(std::string_view userid) {
  if (on_line() && !closing && !gone) server.shell().key_logon(channel, userid);
}

void Connection::send(std::string_view bytes) {
  if (cut_off || gone || !transport) return;
  transport->send(bytes);
  after_call();
}

void Connection::after_call() {
  if (!transport) return;
  if (transport->queued() > kOutputBound) cut_off = true;  // acted on at the end of the turn
  if (cut_off || transport->queued() > 0 || transport->wants_write()) server.touch(*this);
}

}  // namespace minibbs::server
