// A caller's connection: what its transport reports goes to the host and the
// shell, the host's output goes to the transport, under the output bound.
#include "minibbs/net/server_loop.h"

#include "minibbs/channels/terminal_output.h"
#include "minibbs/shell/passwords.h"
#include "minibbs/text/caller_text.h"

namespace minibbs::net {

using namespace minibbs::text;
using namespace minibbs::shell;

Connection::Connection(Server& s, int slot_number, int line, std::string from, int port)
    : server(s), slot(slot_number), channel(line), address(std::move(from)),
      peer(peer_text(address, port)), call(s.next_call()), state(s.now() + kOpenTime) {}

Connection::~Connection() {
  if (on_line()) server.host().set_channel_output(channel, nullptr);
  if (!admission_key.empty()) server.release_address(admission_key);
}

void Connection::typed(std::string_view bytes) {
  if (!state.takes_input() || !on_line()) return;
  server.host().receive(channel, bytes);
}

void Connection::window_size(int columns, int rows) {
  if (!on_line()) return;  // the host ignores a size it cannot use
  server.host().set_screen_size(channel, columns, rows);
}

void Connection::terminal_type(std::string_view name) {
  if (!on_line()) return;
  const std::string type = caller_text(name, kMaxCallerName);
  server.host().set_terminal_type(channel, type);
  // What the type stands for once the caller is on (before logon every caller is plain).
  if (!quiet) log_line(peer + ": terminal type " + type + ", served as " + served_kind_of(type));
}

void Connection::session_open() {
  // on_line is tested first so that a connection without a line keeps its stage. open() is true
  // only once, so a repeated report starts no second session.
  if (!on_line() || !state.open()) return;
  server.shell().start_session(channel);
}

void Connection::output_ready() { server.mark_for_turn_end(*this); }

void Connection::input_ended() {
  if (input_over) return;
  input_over = true;
  server.input_over(*this);
}

void Connection::hang_up(std::string_view why) {
  if (state.transport_ended(why)) server.mark_for_turn_end(*this);
}

void Connection::auth_attempt(std::string_view what) {
  if (!quiet) log_line(peer + ": " + std::string(what));
}

void Connection::fault(std::string_view what) {
  if (!quiet && faults_logged++ < 3) log_line(peer + ": " + std::string(what), LogLevel::warning);
}

void Connection::check_password(std::string_view userid, std::string password) {
  if (!on_line() || !state.takes_logons()) {
    // The password arrives by value, so this copy is wiped when nobody will check it; otherwise it
    // is moved on to the shell.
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
  if (on_line() && state.takes_logons()) server.shell().key_logon(channel, userid);
}

void Connection::output(std::string_view bytes) {
  if (!state.takes_output() || !transport) return;
  transport->send(bytes);
  if (in_calls_ == 0) check_queue();  // else call_transport checks once the call is over
}

void Connection::hung_up() {
  if (state.closing()) return;
  state.mark_host_hung_up();
  server.start_closing(*this, "closed by the host");
  server.shell().on_disconnect(channel, "");  // the host hung up: it has logged why
}

void Connection::check_queue() {
  if (!transport) return;
  if (transport->queued() > kOutputBound) state.cut_off();  // acted on at the end of the turn
  if (state.end() != ConnectionState::End::none || transport->queued() > 0 || transport->wants_write() ||
      transport->wants_read() != want_read_)
    server.mark_for_turn_end(*this);
}

}  // namespace minibbs::net
