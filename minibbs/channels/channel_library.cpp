// The channel library: the terminal output path (the module's output buffer
// and the host's own text, LF turned into CR LF, then the channel's output
// layer), the prompt kept for giving it again, typed bytes (a running
// form, the module's interceptor, or the library's own line editing), and
// the channel services the module calls, with their table.
#include <algorithm>
#include <cstring>

#include "host/channel_io.h"
#include "minibbs/channels/host_state.h"
#include "minibbs/text/ascii.h"
#include "minibbs/text/sgr.h"

namespace minibbs {

using namespace minibbs::text;

using detail::g;

// Inlined at each use: as a call it cost every echoed key about 20 more
// instructions (bench_keys_ir).
[[gnu::always_inline]] inline void HostImpl::pass_to_sink(int n, Channel& c, std::string_view bytes) {
  c.last_sent = bytes.back();
  const std::string_view shown = c.terminal.pass(bytes);
  if (!shown.empty()) emit(n, c, shown);
}

void HostImpl::to_terminal(int n, std::string_view bytes, bool paged) {
  Channel* c = channel(n);
  if (!c || bytes.empty() || c->farewell_sent) return;
  c->at_line_start = bytes.back() == '\n';
  if (c->at_line_start) c->prompt_shown = false;
  if (c->pager.waiting() || (paged && c->mode > 0)) [[unlikely]] {
    page(n, *c, bytes, paged);
    return;
  }
  // Most output (every echoed key) holds no line feed: it goes as it is.
  if (bytes.size() == 1 ? bytes[0] != '\n' : bytes.find('\n') == std::string_view::npos) {
    pass_to_sink(n, *c, bytes);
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
  if (bytes.empty() || c.farewell_sent) return;
  // Most output (every echoed key) holds no line feed: it goes as it is.
  if (bytes.find('\n') == std::string_view::npos) {
    pass_to_sink(n, c, bytes);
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
  pass_to_sink(n, c, out);
}

void HostImpl::note_prompt(Channel& c, std::string_view text) {
  // Text that leaves the cursor after it on its line is a prompt.
  if (text.empty() || text.back() == '\n') return;
  const std::size_t newline = text.rfind('\n');
  c.prompt.assign(newline == std::string_view::npos ? text : text.substr(newline + 1));
  c.prompt_shown = true;
}

void HostImpl::prompt_again(int n, bool redraw_line) {
  Channel* c = channel(n);
  if (!c || c->prompt.empty()) return;
  std::string out = redraw_line ? std::string(join("\r", kReset, "\x1b[K")) : c->at_line_start ? "" : "\n";
  out += c->prompt;
  if (redraw_line && !c->line.empty()) {
    out += kReset;
    out += c->line;
  }
  to_terminal(n, out);
  c->prompt_shown = true;
}

std::string HostImpl::notice_over_line(const Channel& c, std::string_view text) const {
  // The cells the terminal line holds, the cursor after them: the prompt
  // (when it is on this line) and the typed line as shown.
  std::size_t shown = c.prompt_shown ? cells_of(c.prompt) : 0;
  if (c.echo == EchoMode::on) shown += cells_of(c.line);
  else if (c.echo == EchoMode::masked) shown += c.line.size();
  // A line that fills its last row exactly leaves the cursor there, in the
  // last column, until the next character.
  const std::size_t cols = std::size_t(std::max(c.cols, 1));
  const std::size_t rows_up = shown > 0 ? (shown - 1) / cols : 0;
  std::string out = "\r";
  if (rows_up > 0) out += "\x1b[" + std::to_string(rows_up) + "A";
  out += join(kReset, "\x1b[J");
  out += text;
  // A plain terminal gets no erase: the notice's own row is blanked to the
  // line's end with spaces instead.
  if (const std::size_t last_row = shown - rows_up * cols, written = cells_of(text);
      c.terminal.plain() && written < last_row)
    out.append(last_row - written, ' ');
  out += join("\n", kReset);
  if (c.prompt_shown) out.append(c.prompt).append(kReset);
  // The line comes back as it was shown: a password masked.
  if (c.echo == EchoMode::on) out += c.line;
  else if (c.echo == EchoMode::masked) out.append(c.line.size(), '*');
  return out;
}

std::string HostImpl::below_form(const Channel& c) const {
  return kReset + ("\x1b[" + std::to_string(std::max(c.rows, 1)) + ";1H\n");
}

void HostImpl::update_terminal(Channel& c) {
  const std::optional<TerminalKind> chosen = terminal_kind_of(c.account_terminal);
  const std::optional<TerminalKind> kind = chosen ? chosen : terminal_kind_of(c.terminal_type);
  c.terminal.set_kind(kind.value_or(kDefaultTerminalKind));
  // Before logon nobody's colour choice is known (and a telnet client's
  // type may not have come yet): every caller is plain until then.
  const TerminalName name = terminal_name_class(c.terminal_type);
  c.terminal.set_plain(!c.logged_on || !(c.account[bbs::kAccountAnsiByte] & 1) || name == TerminalName::dumb ||
                       (name == TerminalName::none && !chosen));
  const bool xterm = c.terminal.kind() == TerminalKind::xterm;
  c.terminal.set_utf8(xterm && (c.charset == ChannelLibraryState::Charset::automatic
                                    ? options.xterm_utf8 && c.transport != "web"
                                    : c.charset == ChannelLibraryState::Charset::utf8));
  // A change of kind, colour or terminal may take the black screen away.
  if (c.dark_screen_chosen && !dark_screen_refusal(c).empty()) c.dark_screen_chosen = false;
  call_colours(int(&c - channels.data()), c, c.dark_screen_chosen);
}

std::string HostImpl::dark_screen_refusal(const Channel& c) const {
  if (!c.logged_on || c.farewell_sent) return "you are not on";
  if (c.terminal.plain()) return "you are served plain text";
  if (c.transport == "web") return "the web page's screen is black already";
  if (c.terminal.kind() != TerminalKind::xterm) return "an ANSI-BBS terminal's screen is black already";
  if (!restores_own_colours(c.terminal_type))
    return "your terminal (" + c.terminal_type + ") cannot be given its own colours back";
  return {};
}

void HostImpl::call_colours(int n, Channel& c, bool on) {
  if (on == c.call_colours_set) return;
  c.call_colours_set = on;
  // OSC 11 and 10 set the background and foreground; OSC 111 and 110 give
  // back the terminal's own. Straight to the sink: they change no rendition.
  const std::string_view sequences = on ? "\x1b]11;#000000\x07\x1b]10;#aaaaaa\x07"
                                        : "\x1b]111\x07\x1b]110\x07";
  emit(n, c, sequences);
}

void HostImpl::host_text(int n, Channel& c, std::string_view text, bool paged) {
  note_prompt(c, text);
  if (c.form.running) {  // a goodbye while a form is up: below the form, not over it
    to_terminal(n, below_form(c) + std::string(text), paged);
  } else if (c.terminal.in_default_colours()) {
    to_terminal(n, text, paged);
  } else {
    std::string out = kReset;
    out += text;
    to_terminal(n, out, paged);
  }
}

namespace {

// ESC[s, spaces, ESC[u: what is at the cursor rubbed out without moving it.
bool is_blank_erase(std::string_view text) {
  constexpr std::string_view save = "\x1b[s", restore = "\x1b[u";
  if (text.size() <= save.size() + restore.size() || !text.starts_with(save) ||
      !text.ends_with(restore))
    return false;
  const std::string_view blank = text.substr(save.size(), text.size() - save.size() - restore.size());
  return blank.find_first_not_of(' ') == std::string_view::npos;
}

}  // namespace

// The line's colour belongs to the line: a new terminal line (the abort
// notice, a retyped line) and the cells an erase blanks start without it;
// the echo puts it back before the next typed character (echo_prefix). On
// ANSI-BBS terminals this adds an ESC[0m between the module's texts.
void HostImpl::module_text(int n, Channel& c, std::string_view text) {
  if (c.terminal.in_default_colours()) {
    to_terminal(n, text);
  } else if (text.starts_with("\r\n")) {
    std::string out = kReset;
    out += text;
    to_terminal(n, out);
  } else if (is_blank_erase(text)) {
    // Reset before the save, so an xterm-family ESC[u brings nothing back.
    std::string out = kReset;
    out += text;
    to_terminal(n, out);
  } else {
    to_terminal(n, text);
  }
}

void HostImpl::deliver_module_output(int n) {
  std::string out = std::move(output);
  output.clear();
  if (!channel(n)) {
    log("output with no channel to take it dropped (" + std::to_string(out.size()) + " bytes)");
    return;
  }
  note_prompt(channels[std::size_t(n)], out);
  to_terminal(n, out, true);  // the module's printed output is paged
}

void HostImpl::library_char(int n, Channel& c, int ch, bool echo) {
  auto echo_out = [&](std::string_view s) {
    if (echo && c.echo != EchoMode::off) to_terminal(n, s);
  };
  if (ch == 8 || ch == 127) {
    if (c.line.empty()) return;
    c.line.pop_back();
    // The blank goes in the terminal's own colours: a cell erased in the
    // line's background colour would keep that colour.
    static constexpr auto kResetBlank = join("\b", kReset, " \b");
    echo_out(c.terminal.in_default_colours() ? std::string_view("\b \b") : std::string_view(kResetBlank));
    c.terminal.line_changed();
  } else if (ch == 13) {
    queue_line(n, std::move(c.line));
    c.line.clear();
    c.terminal.line_changed();
    // A coloured line's colour ends with it: what follows is someone else's text.
    static constexpr auto kResetNewLine = join(kReset, "\r\n");
    if (echo) to_terminal(n, c.terminal.in_default_colours() ? std::string_view("\r\n") : std::string_view(kResetNewLine));
  } else if (ch < 32) {
    return;  // other control characters never reach the line
  } else if (c.line.size() >= std::size_t(bbs::kMaxInputLine)) {
    to_terminal(n, "\a");  // the line is full: refused
  } else {
    c.line += char(ch);
    char shown = c.echo == EchoMode::masked ? '*' : char(ch);
    if (!echo || c.echo == EchoMode::off) return;
    // The terminal's colour brought in step with the line's first, so the
    // echo shows the colour the character will carry.
    if (const std::string_view prefix = c.terminal.echo_prefix(c.line); !prefix.empty()) {
      std::string out(prefix);
      out += shown;
      to_terminal(n, out);
    } else if (!c.pager.waiting()) {
      // What to_terminal does for one byte that is no line feed.
      c.at_line_start = false;
      pass_to_sink(n, c, std::string_view(&shown, 1));
    } else {
      echo_out(std::string_view(&shown, 1));
    }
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
    const bool had_line = !c.line.empty();
    c.line_cleared = c.screen_cleared = false;
    // Lines the interceptor completes are dispatched after the byte, by receive.
    if (!call_module(n, [&] { r = c.interceptor(int16_t(n), int16_t(b)); }, After::deliver)) return;
    int result = uint8_t(r);
    if (result != 0) {
      library_char(n, c, result, true);
    } else if (c.screen_cleared) {
      prompt_again(n, true);  // the screen is empty but for the retyped line
    } else if (had_line && c.line_cleared && c.line.empty()) {
      prompt_again(n, false);  // the line was aborted
    }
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
    h.dispatch_completed_lines();
    if (c->generation != generation) return;  // hung up while handling the byte
    // A routine asked for by this byte runs before the next byte arrives.
    if (auto r = c->routine) h.call_module(channel, [&] { r(); });
    if (c->generation != generation) return;
  }
}

void Host::send(int channel, std::string_view bytes) {
  if (Channel* c = impl_->channel(channel)) impl_->host_text(channel, *c, bytes, false);
}

void Host::send_paged(int channel, std::string_view bytes) {
  if (Channel* c = impl_->channel(channel)) impl_->host_text(channel, *c, bytes, true);
}

void Host::ask_cursor_position(int channel) {
  if (Channel* c = impl_->channel(channel)) {
    c->cursor_reported = false;
    // Straight to the sink: the layer is plain before logon, and the
    // question changes no rendition.
    if (terminal_name_class(c->terminal_type) == TerminalName::named && !c->farewell_sent)
      impl_->emit(channel, *c, "\x1b[6n");
  }
}

bool Host::cursor_reported(int channel) const {
  const Channel* c = impl_->channel(channel);
  return c && c->cursor_reported;
}


void Host::send_notice(int channel, std::string_view text) {
  Channel* c = impl_->channel(channel);
  if (!c) return;
  if (c->form.running) {  // on the form's status line, as the idle warning is
    std::string out;
    c->form.form->notice(std::string(text), out);
    impl_->to_terminal(channel, out);
    return;
  }
  // The caller's partial line leaves the screen and comes back after the
  // notice, with its prompt; both start from plain attributes.
  const bool prompt_shown = c->prompt_shown;
  impl_->to_terminal(channel, impl_->notice_over_line(*c, text));
  c->prompt_shown = prompt_shown;
}

void Host::goodbye(int channel, std::string_view text) {
  Channel* c = impl_->channel(channel);
  if (!c || c->farewell_sent) return;
  // The terminal's own colours first: nothing may follow the last words.
  c->dark_screen_chosen = false;
  impl_->call_colours(channel, *c, false);
  std::string out = c->form.running ? impl_->below_form(*c) : std::string(kReset);
  out += text;
  impl_->write_terminal(channel, *c, out);  // past the pager: a More prompt may wait
  c->farewell_sent = true;
}

void Host::prompt_again(int channel) { impl_->prompt_again(channel, false); }

void Host::set_prompt(int channel, std::string_view prompt) {
  if (Channel* c = impl_->channel(channel)) c->prompt.assign(prompt);
}

std::string Host::kept_prompt(int channel) const {
  const Channel* c = impl_->channel(channel);
  return c ? c->prompt : std::string();
}

std::string Host::terminal_kind(int channel) const {
  const Channel* c = impl_->channel(channel);
  if (!c) return {};
  return c->terminal.plain() ? "plain" : terminal_kind_name(c->terminal.kind());
}

bool Host::set_dark_screen(int channel, bool on, std::string* why) {
  Channel* c = impl_->channel(channel);
  if (!c) return false;
  if (on) {
    if (std::string refusal = impl_->dark_screen_refusal(*c); !refusal.empty()) {
      if (why) *why = std::move(refusal);
      return false;
    }
  }
  c->dark_screen_chosen = on;
  impl_->call_colours(channel, *c, on);
  return true;
}

bool Host::dark_screen(int channel) const {
  const Channel* c = impl_->channel(channel);
  return c && c->call_colours_set;
}

void Host::set_echo(int channel, EchoMode mode) {
  if (Channel* c = impl_->channel(channel)) c->echo = mode;
}

void Host::set_screen_size(int channel, int cols, int rows) {
  Channel* c = impl_->channel(channel);
  if (!c || cols < kMinScreen.cols || rows < kMinScreen.rows || cols > kMaxScreenSide || rows > kMaxScreenSide)
    return;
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
  if (Channel* c = impl_->channel(channel)) {
    c->transport = name;
    impl_->update_terminal(*c);
  }
}

void Host::set_peer_address(int channel, std::string_view address) {
  if (Channel* c = impl_->channel(channel)) c->peer_address = address;
}

std::string Host::transport(int channel) const {
  const Channel* c = impl_->channel(channel);
  return c ? c->transport : std::string();
}

void Host::set_terminal_type(int channel, std::string_view type) {
  Channel* c = impl_->channel(channel);
  if (!c) return;
  c->terminal_type = type;
  impl_->update_terminal(*c);
}

std::string Host::terminal_type(int channel) const {
  const Channel* c = impl_->channel(channel);
  return c ? c->terminal_type : std::string();
}

bool Host::set_charset(int channel, std::string_view setting) {
  Channel* c = impl_->channel(channel);
  if (!c) return false;
  using Charset = ChannelLibraryState::Charset;
  if (ascii::equal_ignoring_case(setting, "utf-8") || ascii::equal_ignoring_case(setting, "utf8"))
    c->charset = Charset::utf8;
  else if (ascii::equal_ignoring_case(setting, "cp437"))
    c->charset = Charset::cp437;
  else if (ascii::equal_ignoring_case(setting, "auto"))
    c->charset = Charset::automatic;
  else
    return false;
  impl_->update_terminal(*c);
  return true;
}

std::string Host::charset(int channel) const {
  const Channel* c = impl_->channel(channel);
  return c && c->terminal.utf8() ? "utf-8" : "cp437";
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
  if (Channel* c = h->channel_or_log(channel, "clear_input")) {
    c->line.clear();
    c->line_cleared = true;
    c->terminal.line_changed();
  }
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
  c->terminal.line_changed();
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
  Channel* c = h->channel_or_log(channel, "send_text");
  if (!c) return;
  if (std::strstr(text, "\x1b[2J")) c->screen_cleared = true;
  h->module_text(channel, *c, text);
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
