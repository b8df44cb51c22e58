// Line dispatch: the queue of completed lines, the order a line is offered
// in (the module's global command handlers, the host's own commands, the
// module's input routine, the shell), entering the module, the words of the
// line being handled and the command-line parse and housekeeping services.
#include <algorithm>
#include <cstring>

#include "minibbs/channels/host_state.h"

namespace minibbs {

using namespace minibbs::text;

using detail::g;

void HostImpl::list_channel(std::vector<int>& list, std::vector<uint8_t>& listed, int n) {
  if (listed[std::size_t(n)]) return;
  listed[std::size_t(n)] = 1;
  list.insert(std::lower_bound(list.begin(), list.end(), n), n);
}

void HostImpl::queue_line(int n, std::string&& line) {
  channels[std::size_t(n)].completed.push_back(std::move(line));
  list_channel(line_channels, line_listed, n);
}

// Words are runs of non-blanks; the words past kMaxWords are left out. The
// module may write into its words, so they get a copy of their own.
void HostImpl::set_line(std::string_view line) {
  const std::size_t size = line.size();
  // A line as long as the last one (the handlers are offered the same line)
  // only copies; memmove, as `line` may be the parse buffer itself.
  if (parse_line.size() != size) {
    parse_line.resize(size);
    word_text.resize(size);
  }
  if (size) {
    std::memmove(parse_line.data(), line.data(), size);
    std::memcpy(word_text.data(), parse_line.data(), size);
  }
  parse_pos = 0;
  char* const text = word_text.data();
  const std::string_view all(text, size);
  std::size_t count = 0;
  for (std::size_t pos = 0; count < kMaxWords;) {
    const std::string_view word = ascii::next_word(all, pos);
    if (word.empty()) break;
    word_ptrs[count++] = text + (word.data() - text);
    if (pos < size) text[pos++] = 0;  // the blank after the word ends it
  }
  word_ptrs[count] = nullptr;
  g.words = word_ptrs.data();
  g.word_count = int16_t(count);
}

// Dispatches completed lines in passes over the channels in order, one line
// of each channel a pass, until none is left; lines completed meanwhile join in.
void HostImpl::dispatch_completed_lines() {
  if (draining || line_channels.empty()) return;
  draining = true;
  for (bool again = true; again;) {
    again = false;
    // The list may grow while a line is dispatched: find the next channel
    // after the one just visited each time.
    for (int last = -1;;) {
      auto it = std::upper_bound(line_channels.begin(), line_channels.end(), last);
      if (it == line_channels.end()) break;
      const int n = *it;
      last = n;
      Channel& c = channels[std::size_t(n)];
      if (c.completed.empty()) continue;
      std::string line = std::move(c.completed.front());
      c.completed.pop_front();
      again = true;
      if (c.form.running) {
        log("channel " + std::to_string(n) + ": a line completed while a form runs was dropped");
        continue;
      }
      dispatch(n, line);
    }
  }
  for (int n : line_channels) line_listed[std::size_t(n)] = 0;
  line_channels.clear();
  draining = false;
}

HostImpl::Offered HostImpl::offer_to_handlers(int n, std::string_view line) {
  Offered o;
  for (std::size_t i = 0; i < handlers.size() && !o.taken; ++i) {
    // Each handler gets the line afresh: the one before may have written into its words.
    o.gone = !call_module(n, [&] {
      set_line(line);
      o.taken = handlers[i]() != 0;
    }, After::deliver);
    if (o.gone) break;
  }
  return o;
}

void HostImpl::run_input(int n, std::string_view line) {
  Channel& c = channels[std::size_t(n)];
  auto input = routines->input.get();
  int16_t r = 0;
  if (!call_module(n, [&] {
        set_line(line);
        r = input();
      }, After::deliver))
    return;
  if (r == 0) {
    const auto l = layout();
    bbs::store_le16(c.session.data() + l.state, 0);
    bbs::store_le16(c.session.data() + l.substate, 0);
    if (shell) shell->on_module_exit(n);
  }
}

// A logged-on caller's line goes to the module's global command handlers,
// then the host's own commands, then the module's input routine when the
// caller is in the module, and last to the shell. A caller not logged on,
// or answering a masked prompt (a password), only has the shell.
void HostImpl::dispatch(int n, const std::string& line) {
  Channel& c = channels[std::size_t(n)];
  if (!c.logged_on || c.echo != EchoMode::on) {
    if (shell) shell->on_line(n, line);
    return;
  }
  const Offered o = offer_to_handlers(n, line);
  if (o.gone) return;
  if (o.taken) {
    if (shell) shell->on_handled(n);
    return;
  }
  if (shell && shell->on_command(n, line)) return;
  if (routines && module_number != 0 && bbs::load_le16(c.session.data() + layout().state) == module_number &&
      routines->input.get()) {
    run_input(n, line);
    return;
  }
  if (shell) shell->on_line(n, line);
}

// ---- Host ----

void Host::enter_module(int channel) {
  HostImpl& h = *impl_;
  Channel* c = h.channel(channel);
  if (!c || !c->logged_on || !h.routines) return;
  const auto layout = h.layout();
  bbs::store_le16(c->session.data() + layout.state, int16_t(h.module_number));
  bbs::store_le16(c->session.data() + layout.substate, 0);
  if (!h.routines->input.get()) return;
  h.run_input(channel, "");
  h.dispatch_completed_lines();
}

bool Host::offer_global_command(int channel, std::string_view line) {
  HostImpl& h = *impl_;
  Channel* c = h.channel(channel);
  if (!c || !c->logged_on) return false;
  const bool taken = h.offer_to_handlers(channel, line).taken;
  h.dispatch_completed_lines();
  return taken;
}

// ---- the command-line parse and housekeeping services ----

namespace svc {

void select_channel(int16_t channel) {
  HostImpl* h = detail::active_host("select_channel");
  if (!h) return;
  if (!h->channel(channel)) h->log("select_channel: no channel " + std::to_string(channel));
  h->select(channel);
}

void begin_command_parse() {
  HostImpl* h = detail::active_host("begin_command_parse");
  if (!h) return;
  while (h->parse_pos < h->parse_line.size() && h->parse_line[h->parse_pos] == ' ') ++h->parse_pos;
}

int16_t next_command_char() {
  HostImpl* h = detail::active_host("next_command_char");
  if (!h) return 0;
  begin_command_parse();
  if (h->parse_pos >= h->parse_line.size()) return 0;
  return int16_t(uint8_t(ascii::upper(h->parse_line[h->parse_pos++])));
}

int16_t command_parse_done() {
  HostImpl* h = detail::active_host("command_parse_done");
  if (!h) return 1;
  begin_command_parse();
  return h->parse_pos >= h->parse_line.size() ? 1 : 0;
}

void cancel_command_parse() {
  HostImpl* h = detail::active_host("cancel_command_parse");
  if (h) h->parse_pos = h->parse_line.size();
}

void exit_housekeeping() {
  HostImpl* h = detail::active_host("exit_housekeeping");
  if (!h) return;
  cancel_command_parse();
  if (Channel* c = h->channel(g.current_channel)) c->mode = 20;
}

void prompt_housekeeping() {
  HostImpl* h = detail::active_host("prompt_housekeeping");
  if (!h) return;
  if (!h->output.empty()) {
    if (h->output.back() != '\n') h->output += '\n';
  } else if (Channel* c = h->channel(g.current_channel); c && !c->at_line_start) {
    h->output += '\n';
  }
}

void listing_housekeeping() {
  HostImpl* h = detail::active_host("listing_housekeeping");
  if (!h) return;
  prompt_housekeeping();
  h->deliver_output(g.current_channel);
}

}  // namespace svc
}  // namespace minibbs
