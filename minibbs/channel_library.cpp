// The channel library: the terminal output path (the module's output buffer
// and the host's own text, LF turned into CR LF), typed bytes (a running
// form, the module's interceptor, or the library's own line editing), and
// the channel services the module calls, with their table.
#include "host/channel_io.h"
#include "minibbs/host_impl.h"

namespace minibbs {

using detail::g;

void HostImpl::to_terminal(int n, std::string_view bytes, bool paged) {
  Channel* c = channel(n);
  if (!c || bytes.empty()) return;
  c->at_line_start = bytes.back() == '\n';
  if (c->pager.waiting() || (paged && c->mode > 0)) [[unlikely]] {
    page(n, *c, bytes, paged);
    return;
  }
  // Most output (every echoed key) holds no line feed: it goes as it is.
  if (bytes.find('\n') == std::string_view::npos) {
    c->last_sent = bytes.back();
    if (sink) sink->on_output(n, bytes);
    return;
  }
  write_terminal(n, *c, bytes);
}

void HostImpl::page(int n, Channel& c, std::string_view bytes, bool paged) {
  std::string now;
  c.pager.write(bytes, paged, page_of(c), now);
  write_terminal(n, c, now);
}

void HostImpl::write_terminal(int n, Channel& c, std::string_view bytes) {
  if (bytes.empty()) return;
  // Most output (every echoed key) holds no line feed: it goes as it is.
  if (bytes.find('\n') == std::string_view::npos) {
    c.last_sent = bytes.back();
    if (sink) sink->on_output(n, bytes);
    return;
  }
  std::string out;
  out.reserve(bytes.size() + 8);
  char prev = c.last_sent;  // a CR LF may be split between two sends
  for (char ch : bytes) {
    if (ch == '\n' && prev != '\r') out += '\r';
    out += ch;
    prev = ch;
  }
  c.last_sent = out.back();
  if (sink) sink->on_output(n, out);
}

void HostImpl::deliver_output(int n) {
  if (output.empty()) return;
  std::string out = std::move(output);
  output.clear();
  if (!channel(n)) {
    log("output with no channel to take it dropped (" + std::to_string(out.size()) + " bytes)");
    return;
  }
  to_terminal(n, out, true);  // the module's printed output is paged
}

void HostImpl::library_char(int n, Channel& c, int ch, bool echo) {
  auto echo_out = [&](std::string_view s) {
    if (echo && c.echo != EchoMode::off) to_terminal(n, s);
  };
  if (ch == 8 || ch == 127) {
    if (c.line.empty()) return;
    c.line.pop_back();
    echo_out("\b \b");
  } else if (ch == 13) {
    queue_line(n, std::move(c.line));
    c.line.clear();
    if (echo) to_terminal(n, "\r\n");
  } else if (ch < 32) {
    return;  // other control characters never reach the line
  } else if (c.line.size() >= std::size_t(bbs::kMaxInputLine)) {
    to_terminal(n, "\a");  // the line is full: refused
  } else {
    c.line += char(ch);
    char shown = c.echo == EchoMode::masked ? '*' : char(ch);
    echo_out(std::string_view(&shown, 1));
  }
}

void HostImpl::process_byte(int n, uint8_t b) {
  Channel& c = channels[std::size_t(n)];
  if (c.pager.waiting()) {  // the More prompt takes the key
    std::string out;
    c.pager.key(b, page_of(c), out);
    write_terminal(n, c, out);
    return;
  }
  c.pager.input();
  if (c.form.running) {
    std::string out;
    auto status = c.form.form->feed(b, out);
    to_terminal(n, out);
    if (status != forms::Form::Status::running)
      end_form(n, 1, status == forms::Form::Status::saved);
    return;
  }
  // A masked prompt (a password) is the host's own: the module's keys never see it.
  if (c.interceptor && c.echo == EchoMode::on) {
    int16_t r = 0;
    // Lines the interceptor completes are dispatched after the byte, by receive.
    if (!call_module(n, [&] { r = c.interceptor(int16_t(n), int16_t(b)); }, After::deliver)) return;
    int result = uint8_t(r);
    if (result != 0) library_char(n, c, result, true);
    return;
  }
  // Without an interceptor the library edits the line itself: a terminal's
  // escape sequences (cursor keys: ESC [ A, ESC O A, ...) are dropped whole,
  // so none of their bytes land in the line.
  uint8_t final = 0;
  if (c.escape.consume(b, &final)) {
    c.cursor_reported = c.cursor_reported || final == 'R';  // the answer to ESC [ 6 n
    return;
  }
  library_char(n, c, b, true);
}

// ---- Host: typed bytes and the host's own output ----

void Host::receive(int channel, std::string_view bytes) {
  HostImpl& h = *impl_;
  Channel* c = h.channel(channel);
  if (!c) return;
  uint64_t generation = c->generation;
  if (!bytes.empty()) h.idle.key(channel, h.clock->now());
  for (char b : bytes) {
    h.process_byte(channel, uint8_t(b));
    h.drain();
    if (c->generation != generation) return;  // hung up while handling the byte
    // A routine asked for by this byte runs before the next byte arrives.
    if (auto r = c->routine) h.call_module(channel, [&] { r(); });
    if (c->generation != generation) return;
  }
}

void Host::send(int channel, std::string_view bytes) { impl_->to_terminal(channel, bytes); }
void Host::send_paged(int channel, std::string_view bytes) { impl_->to_terminal(channel, bytes, true); }

void Host::ask_cursor_position(int channel) {
  if (Channel* c = impl_->channel(channel)) {
    c->cursor_reported = false;
    impl_->to_terminal(channel, "\x1b[6n");
  }
}

bool Host::cursor_reported(int channel) const {
  const Channel* c = impl_->channel(channel);
  return c && c->cursor_reported;
}

void Host::set_echo(int channel, EchoMode mode) {
  if (Channel* c = impl_->channel(channel)) c->echo = mode;
}

void Host::set_screen_size(int channel, int cols, int rows) {
  Channel* c = impl_->channel(channel);
  if (!c) return;
  const bool changed = c->cols != cols || c->rows != rows;
  c->cols = cols;
  c->rows = rows;
  if (c->form.form) c->form.form->set_screen_size(cols, rows);
  if (changed && c->form.running && !impl_->end_form_if_too_big(channel))
    impl_->to_terminal(channel, c->form.form->draw());
}

int Host::screen_cols(int channel) const {
  const Channel* c = impl_->channel(channel);
  return c ? c->cols : 80;
}

int Host::screen_rows(int channel) const {
  const Channel* c = impl_->channel(channel);
  return c ? c->rows : 24;
}

void Host::set_transport(int channel, std::string_view name) {
  if (Channel* c = impl_->channel(channel)) c->transport = name;
}

std::string Host::transport(int channel) const {
  const Channel* c = impl_->channel(channel);
  return c ? c->transport : std::string();
}

void Host::set_terminal_type(int channel, std::string_view type) {
  if (Channel* c = impl_->channel(channel)) c->terminal_type = type;
}

std::string Host::terminal_type(int channel) const {
  const Channel* c = impl_->channel(channel);
  return c ? c->terminal_type : std::string();
}

// ---- the channel services ----

namespace svc {

void send_output(int16_t channel) {
  HostImpl* h = detail::active_host("send_output");
  if (!h) return;
  h->deliver_output(channel);
}

void set_char_interceptor(int16_t channel, bbs::char_interceptor_routine routine) {
  HostImpl* h = detail::active_host("set_char_interceptor");
  if (!h) return;
  if (Channel* c = h->channel_or_log(channel, "set_char_interceptor")) c->interceptor = routine;
}

void clear_input(int16_t channel) {
  HostImpl* h = detail::active_host("clear_input");
  if (!h) return;
  if (Channel* c = h->channel_or_log(channel, "clear_input")) c->line.clear();
}

int16_t input_length(int16_t channel) {
  HostImpl* h = detail::active_host("input_length");
  if (!h) return 0;
  Channel* c = h->channel_or_log(channel, "input_length");
  return c ? int16_t(c->line.size()) : 0;
}

int16_t copy_input(int16_t channel, char* buffer) {
  HostImpl* h = detail::active_host("copy_input");
  if (!h || !buffer) return 0;
  Channel* c = h->channel_or_log(channel, "copy_input");
  if (!c) return 0;
  std::memcpy(buffer, c->line.data(), c->line.size());  // at most 255 bytes
  buffer[c->line.size()] = 0;
  return bbs::kCopyInputDone;
}

void inject_input(int16_t channel, int16_t character) {
  HostImpl* h = detail::active_host("inject_input");
  if (!h) return;
  Channel* c = h->channel_or_log(channel, "inject_input");
  if (!c) return;
  uint8_t ch = uint8_t(character);
  if (ch == 8) {
    if (!c->line.empty()) c->line.pop_back();
  } else if (ch == 13) {
    h->queue_line(channel, std::move(c->line));
    c->line.clear();
  } else if (ch != 0 && c->line.size() < std::size_t(bbs::kMaxInputLine)) {
    c->line += char(ch);
  }
}

void send_text(int16_t channel, const char* text) {
  HostImpl* h = detail::active_host("send_text");
  if (!h || !text) return;
  if (h->channel_or_log(channel, "send_text")) h->to_terminal(channel, text);
}

void set_channel_mode(int16_t channel, int16_t value) {
  HostImpl* h = detail::active_host("set_channel_mode");
  if (!h) return;
  if (Channel* c = h->channel_or_log(channel, "set_channel_mode")) c->mode = value;
}

}  // namespace svc

namespace {

const bbs::ChannelServices kChannelTable = {
    sizeof(bbs::ChannelServices), bbs::kChannelServicesVersion, svc::set_char_interceptor,
    svc::clear_input,             svc::input_length,            svc::copy_input,
    svc::inject_input,            svc::send_text,               svc::set_channel_mode,
};

}  // namespace

const void* detail::channel_services_table() { return &kChannelTable; }

}  // namespace minibbs
