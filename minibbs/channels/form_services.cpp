// The full-screen form services: room for a form, its answers, its start
// on a channel and its end. The form itself runs in forms/form.cpp; typed
// bytes reach it through the channel library (channel_library.cpp).
#include <algorithm>
#include <cstring>
#include <functional>

#include "minibbs/channels/host_state.h"
#include "minibbs/text/escape_lexer.h"
#include "minibbs/text/sgr.h"

namespace minibbs {

using namespace minibbs::text;

using detail::g;

void HostImpl::end_form(int n, int16_t flag, bool saved) {
  Channel& c = channels[std::size_t(n)];
  c.form.running = false;
  c.fsd.saved = saved ? 1 : 0;
  const int outer = saving_form;
  if (saved && flag != 0) saving_form = n;
  if (auto done = c.form.done) call_module(n, [&] { done(flag); });
  saving_form = outer;
}

void HostImpl::report_form_write(const std::string& file, const std::string& key) {
  Channel* c = channel(saving_form);
  if (!c || !options.event) return;
  // The form's title is its template's first line, without colour.
  std::string title;
  const std::string& shown = c->form.shown;
  for (std::size_t i = 0; i < shown.size() && shown[i] != '\n' && shown[i] != '\r'; ++i) {
    if (shown[i] == '\x1b') {
      i += escape_sequence_length(std::string_view(shown).substr(i)) - 1;
      continue;
    }
    if (static_cast<unsigned char>(shown[i]) >= 32) title += shown[i];
  }
  std::string shown_key = key;
  std::replace(shown_key.begin(), shown_key.end(), '\x1f', '/');
  options.event(saving_form, c->userid,
                "saved the form \"" + std::string(ascii::trim(title)) + "\" (template " +
                    std::to_string(c->form.template_number) + "): " + file + " record " + shown_key +
                    " written");
}

namespace {

// "This form needs 80x24; your window is 60x20.", or "" when it fits.
std::string too_small(const Channel& c) {
  if (c.cols >= c.form_cols && c.rows >= c.form_rows) return {};
  return "This form needs " + std::to_string(c.form_cols) + "x" + std::to_string(c.form_rows) +
         "; your window is " + std::to_string(c.cols) + "x" + std::to_string(c.rows) + ".";
}

}  // namespace

bool HostImpl::end_form_if_too_big(int n) {
  Channel& c = channels[std::size_t(n)];
  const std::string why = too_small(c);
  if (why.empty()) return false;
  // The form's screen is garbled at the new size: start from a clear one.
  to_terminal(n, std::string(join(kReset, "\x1b[2J\x1b[H")) + why + "\n");
  end_form(n, 0, false);
  return true;
}

namespace svc {

namespace {

constexpr const char* kFormNeedsAnsi =
    "\nThis form needs an ANSI terminal, and you are served plain text (/TERM and /COLOR say why).\n";

const std::string* template_text(HostImpl& h, int16_t number) {
  if (!h.current_messages || !h.current_messages->file) return nullptr;
  return h.current_messages->file->find(number);
}

}  // namespace

int16_t fsd_room(int16_t template_number, const char* field_list, int16_t mode) {
  HostImpl* h = detail::active_host("fsd_room");
  if (!h) return 0;
  std::string where = "fsd_room(" + std::to_string(template_number) + "): ";
  const std::string* text = template_text(*h, template_number);
  if (!text) {
    h->load_error(where + "no template message " + std::to_string(template_number) +
                  " in the current message file");
    return 0;
  }
  std::string error;
  auto fields = forms::parse_field_spec(field_list ? field_list : "", &error);
  if (!fields) {
    h->load_error(where + "bad field list: " + error);
    return 0;
  }
  if (mode == 0) {
    std::size_t n = forms::scratch_bytes(*text, *fields);
    return int16_t(n > 32767 ? 32767 : n);
  }
  if (mode != 1) {
    h->log(where + "unknown mode " + std::to_string(mode));
    return 0;
  }
  Channel* c = h->channel_or_log(g.current_channel, "fsd_room");
  if (!c) return 0;
  if (c->form.running) {
    h->log(where + "a form is running on channel " + std::to_string(g.current_channel));
    return 0;
  }
  c->form = FormState{};
  c->form.template_number = template_number;
  c->form.field_list = field_list;
  c->form.fields = std::move(*fields);
  return 1;
}

void fsd_prepare(void* scratch, uint16_t size, const char* answers) {
  HostImpl* h = detail::active_host("fsd_prepare");
  if (!h) return;
  Channel* c = h->channel_or_log(g.current_channel, "fsd_prepare");
  if (!c) return;
  (void)scratch;  // the form engine keeps its own copy; the area is the module's
  std::size_t needed = 0;
  if (const std::string* t = template_text(*h, c->form.template_number))
    needed = forms::scratch_bytes(*t, c->form.fields);
  if (size < needed)
    h->log("fsd_prepare: the form needs " + std::to_string(needed) + " scratch bytes, " +
           std::to_string(size) + " given");
  c->form.answers.clear();
  if (!answers) return;
  // The block ends with two NULs. Inside the scratch text or the channel's
  // scratch area it is read no further than that buffer's end, so a block
  // without its end is cut instead of read past the buffer.
  std::size_t limit = 4096;
  auto inside = [&](const char* begin, std::size_t bytes) {
    std::less_equal<const char*> le;
    if (le(begin, answers) && !le(begin + bytes, answers)) limit = std::size_t(begin + bytes - answers);
  };
  inside(g.scratch_text, sizeof g.scratch_text);
  if (!c->scratch.empty()) inside(reinterpret_cast<const char*>(c->scratch.data()), c->scratch.size());
  bool ended = false;
  for (std::size_t i = 0; i < limit && !ended; ++i) {
    c->form.answers.push_back(answers[i]);
    ended = answers[i] == 0 && (i == 0 || answers[i - 1] == 0);
  }
  if (!ended) {
    h->log("fsd_prepare: the answers text does not end with two NULs within its " +
           std::to_string(limit) + "-byte buffer; it was cut there");
    c->form.answers.back() = 0;
    c->form.answers.push_back(0);
  }
}

const char* fsd_template() {
  HostImpl* h = detail::active_host("fsd_template");
  if (!h) return "";
  Channel* c = h->channel_or_log(g.current_channel, "fsd_template");
  if (!c) return "";
  const std::string* t = template_text(*h, c->form.template_number);
  if (!t) {
    h->log("fsd_template: no template " + std::to_string(c->form.template_number));
    return "";
  }
  return t->c_str();
}

void fsd_show(const char* text) {
  HostImpl* h = detail::active_host("fsd_show");
  if (!h) return;
  if (Channel* c = h->channel_or_log(g.current_channel, "fsd_show")) c->form.shown = text ? text : "";
}

void fsd_start(bbs::fsd_verify_routine verify, bbs::fsd_done_routine done) {
  HostImpl* h = detail::active_host("fsd_start");
  if (!h) return;
  int n = g.current_channel;
  Channel* c = h->channel_or_log(int16_t(n), "fsd_start");
  if (!c) return;
  FormState& f = c->form;
  std::string error;
  if (f.running) {
    h->log("fsd_start: a form is running on channel " + std::to_string(n));
    return;
  }
  f.verify = verify;
  f.done = done;
  if (c->terminal.plain()) {
    // A full-screen form needs cursor addressing: a plain caller is told so
    // and the form ends unsaved, which gives the module's menu back.
    h->deliver_output(n);
    h->to_terminal(n, kFormNeedsAnsi);
    c->fsd.saved = 0;
    if (done) done(0);
    return;
  }
  f.form = forms::Form::create(f.shown, f.fields, f.answers.data(), f.answers.size(), &error);
  if (!f.form) {
    // The module waits for its completion routine: end the form as not saved.
    h->log("fsd_start: the form cannot run: " + error);
    c->fsd.saved = 0;
    if (done) done(0);
    return;
  }
  const auto need = forms::screen_needed(f.shown);
  c->form_cols = need.cols;
  c->form_rows = need.rows;
  if (const std::string why = too_small(*c); !why.empty()) {
    // Drawn on a smaller screen the form would be garbled: the module gets
    // done(0) and shows its menu again.
    h->log("fsd_start: channel " + std::to_string(n) + ": " + why);
    h->deliver_output(n);
    h->to_terminal(n, "\n" + why + "\n");
    c->fsd.saved = 0;
    if (done) done(0);
    return;
  }
  HostImpl* self = h;
  if (verify)
    f.form->set_verify([self, n, verify](int16_t field, char* answer) -> int16_t {
      int16_t r = 0;
      // Mid-key: what verify prints goes out with the form's own output later.
      self->call_module(n, [&] { r = verify(field, answer); }, After::keep);
      return r;
    });
  f.form->set_screen_size(c->cols, c->rows);
  f.running = true;
  c->fsd.saved = 0;
  h->deliver_output(n);
  h->to_terminal(n, f.form->draw());
}

void fsd_answer(int16_t field, char* dest, int16_t size) {
  HostImpl* h = detail::active_host("fsd_answer");
  if (!h || !dest || size <= 0) return;
  Channel* c = h->channel(g.current_channel);
  std::string value;
  if (c && c->form.form) value = std::string(c->form.form->answer(field));
  copy_bounded(dest, value.c_str(), size);
}

int16_t fsd_choice(int16_t field) {
  HostImpl* h = detail::active_host("fsd_choice");
  if (!h) return -1;
  Channel* c = h->channel(g.current_channel);
  if (!c || !c->form.form) return -1;
  return int16_t(c->form.form->choice(field));
}

int16_t fsd_default_verify(int16_t field, char* answer) {
  HostImpl* h = detail::active_host("fsd_default_verify");
  if (!h || !answer) return 0;
  Channel* c = h->channel(g.current_channel);
  if (!c) return 0;
  if (c->form.form) return c->form.form->default_verify(field, answer);
  if (field < 0 || std::size_t(field) >= c->form.fields.size()) return 0;
  return std::strlen(answer) >= std::size_t(c->form.fields[std::size_t(field)].min_length) ? 1 : 0;
}

void prepare_answer_text(char* text) {
  if (!text) return;
  // Drop control characters, then trim blanks at both ends, in place.
  std::size_t w = 0;
  for (std::size_t r = 0; text[r]; ++r) {
    uint8_t c = uint8_t(text[r]);
    if (c < 32 || c == 127) continue;
    text[w++] = char(c);
  }
  text[w] = 0;
  std::size_t b = 0;
  while (text[b] == ' ') ++b;
  std::size_t e = w;
  while (e > b && text[e - 1] == ' ') --e;
  std::memmove(text, text + b, e - b);
  text[e - b] = 0;
}

}  // namespace svc
}  // namespace minibbs
