// The text services: message files (open, select, close), printing
// messages and text into the module's output buffer, keys, and comparing
// and copying text.
#include <cstring>

#include "minibbs/channels/host_state.h"

namespace minibbs {

using namespace minibbs::text;
using namespace minibbs::storage;
namespace {

// Matches by address alone and never reads through f, so a stale, foreign or null handle just
// yields nullptr. Closed entries stay in the list but no longer match.
OpenMessageFile* message_handle(HostImpl& h, bbs::message_file* f) {
  for (auto& m : h.message_files)
    if (reinterpret_cast<bbs::message_file*>(m.get()) == f && !m->closed) return m.get();
  return nullptr;
}

}  // namespace

namespace svc {

// ---- message files and the output buffer ----

bbs::message_file* open_message_file(const char* name) {
  HostImpl* h = detail::active_host("open_message_file");
  if (!h) return nullptr;
  auto m = std::make_unique<OpenMessageFile>();
  m->name = name ? name : "";
  std::string error;
  if (!name || !ascii::safe_file_name(name))
    error = "open_message_file: bad file name \"" + m->name + "\"";
  else
    m->file = MessageFile::load(h->module_dir / name, &error);
  // A failed load is reported here, yet the caller still gets a non-null handle. The entry keeps a
  // null file, and print_message then treats its messages as missing.
  if (!m->file) h->load_error(error);
  OpenMessageFile* p = m.get();
  h->message_files.push_back(std::move(m));
  // Opening makes the file current: start-up asks for form room right after.
  if (h->current_messages) h->message_stack.push(h->current_messages);
  h->current_messages = p;
  return reinterpret_cast<bbs::message_file*>(p);
}

void select_message_file(bbs::message_file* file) {
  HostImpl* h = detail::active_host("select_message_file");
  if (!h) return;
  // Counts the call before the handle is checked, so a refused selection counts too.
  ++h->selections;
  OpenMessageFile* m = message_handle(*h, file);
  if (!m) {
    h->log("select_message_file: not an open message file");
    return;
  }
  if (h->current_messages) h->message_stack.push(h->current_messages);
  h->current_messages = m;
}

// With nothing saved, the current file stays as it is rather than being cleared.
void restore_message_file() {
  HostImpl* h = detail::active_host("restore_message_file");
  if (!h || h->message_stack.empty()) return;
  h->current_messages = h->message_stack.pop();
}

void close_message_file(bbs::message_file* file) {
  HostImpl* h = detail::active_host("close_message_file");
  if (!h) return;
  OpenMessageFile* m = message_handle(*h, file);
  if (!m) return;
  // The entry is only marked, not freed, so p from open_message_file keeps pointing at a live
  // object and message_handle can turn it down.
  m->closed = true;
  if (h->current_messages == m) h->current_messages = nullptr;
  // Without this, a later restore_message_file could make the closed file current again.
  h->message_stack.erase(m);
}

void print_message(int16_t number, const bbs::message_arg* args, int16_t count) {
  HostImpl* h = detail::active_host("print_message");
  if (!h) return;
  const std::string* text = nullptr;
  // Both tests are needed: no file may be current, or the current one may have failed to load.
  if (h->current_messages && h->current_messages->file) text = h->current_messages->file->find(number);
  if (!text) {
    h->log("print_message: message " + std::to_string(number) + " missing in " +
           (h->current_messages ? h->current_messages->name : std::string("(no message file)")));
    h->output += "[message " + std::to_string(number) + " missing]";
    return;
  }
  h->output += format_message(*text, args, count);
}

void print_text(const char* format, const bbs::message_arg* args, int16_t count) {
  HostImpl* h = detail::active_host("print_text");
  if (!h || !format) return;
  h->output += format_message(format, args, count);
}

// ---- text ----

int16_t has_key(const char* key) {
  HostImpl* h = detail::active_host("has_key");
  if (!h || !key) return 0;
  // Answered before the channel is looked at, so it holds even with no channel selected or nobody
  // logged on.
  if (!*key) return 1;  // an empty key name is held by everyone
  const Channel* c = h->selected_channel;
  if (!c || !c->logged_on) return 0;
  return c->keys.has(key) ? 1 : 0;
}

// A null never equals anything, not even another null.
int16_t same_text(const char* a, const char* b) {
  if (!a || !b) return 0;
  return ascii::equal_ignoring_case(a, b) ? 1 : 0;
}

// The size counts the terminating NUL: copying "minibbs" with size 5 stops at n = 4 and leaves
// "mini". A null source gives an empty string, and a size of zero or less writes nothing.
void copy_bounded(char* dest, const char* source, int16_t size) {
  if (!dest || size <= 0) return;
  std::size_t n = 0;
  if (source)
    while (n + 1 < std::size_t(size) && source[n]) ++n;
  // memmove, because source may overlap dest.
  if (n) std::memmove(dest, source, n);
  dest[n] = 0;
}

}  // namespace svc
}  // namespace minibbs
