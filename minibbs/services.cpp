// The host services a module calls, one implementation for every flavour.
// Each acts on the active host; a call with no host active is logged on
// stderr and does nothing.
#include "minibbs/services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>

#include "minibbs/host_impl.h"

namespace minibbs {
namespace {

using detail::g;

// Numbers 1..6 are kept for the host's own sections; modules get 7 onwards.
constexpr int kFirstModuleNumber = 7;
// This limit, 67,108,864 bytes, applies to one allocate call and not to the sum of them.
constexpr uint32_t kMaxAllocation = 64u << 20;
// This limit, 1,048,576 bytes, applies to the sum of all declare_scratch calls during start-up.
constexpr uint32_t kMaxScratch = 1u << 20;

// The message goes to stderr because the log belongs to a host and there is none here. The result
// may be null, so a service must test it before touching any host state.
Host::Impl* host(const char* service) {
  if (!detail::g_active) std::fprintf(stderr, "minibbs: %s called with no host active\n", service);
  return detail::g_active;
}

// Only ASCII letters change, whatever the locale: 'A' is 65 and becomes 97. Callers cast to
// uint8_t first, so bytes from 128 up arrive as positive values and pass through unchanged.
int lower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Testing one string for the end is enough: once the folded bytes are equal, a NUL in a means a
// NUL in b. Neither pointer may be null.
bool same(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (lower(uint8_t(*a)) != lower(uint8_t(*b))) return false;
    if (*a == 0) return true;
  }
}

// The module's handle is compared by address with the host's own list and is not followed, so a
// stale or foreign pointer yields null. Closed entries stay in the list, hence the extra test.
OpenMessageFile* message_handle(Host::Impl& h, bbs::message_file* f) {
  for (auto& m : h.message_files)
    if (reinterpret_cast<bbs::message_file*>(m.get()) == f && !m->closed) return m.get();
  return nullptr;
}

// For services where a wrong channel number is worth a log line. The caller must still handle the
// null result.
Channel* channel_or_log(Host::Impl& h, int16_t n, const char* service) {
  Channel* c = h.channel(n);
  if (!c) h.log(std::string(service) + ": no channel " + std::to_string(n));
  return c;
}

// Cuts spaces and tabs only. For "  a b\t", b is 2 and e is 4, so three characters, "a b", remain;
// a blank string gives an empty one.
std::string trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// Reads a module definition file: "key = value" lines, ';' comments, blank
// lines; the one setting is "title". Returns the title or "" with *error.
std::string read_definition(const std::filesystem::path& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = path.string() + ": cannot read the module definition file";
    return {};
  }
  std::string line, title;
  bool have_title = false;
  for (int n = 1; std::getline(in, line); ++n) {
    // getline removes only the newline. The '\r' of a CRLF file would survive trim and make the
    // title fail the control character test below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = trim(line);
    // A ';' starts a comment only as the first non-blank character; later in a line it is part of
    // the value.
    if (t.empty() || t[0] == ';') continue;
    // The split is at the first '=', so "title = a=b" gives the value "a=b".
    std::size_t eq = t.find('=');
    std::string where = path.string() + ":" + std::to_string(n) + ": ";
    if (eq == std::string::npos) {
      *error = where + "expected \"setting = value\"";
      return {};
    }
    std::string key = trim(t.substr(0, eq));
    std::string value = trim(t.substr(eq + 1));
    if (!same(key.c_str(), "title")) {  // setting names ignore case
      *error = where + "unknown setting \"" + key + "\"";
      return {};
    }
    if (have_title) {
      *error = where + "the title is given twice";
      return {};
    }
    // The size counts bytes, so a character that takes two bytes in the file uses two of the 80.
    if (value.empty() || value.size() > 80) {
      *error = where + "the title must have 1 to 80 characters";
      return {};
    }
    // The cast to uint8_t lets bytes from 128 up pass; as signed chars they would be negative and
    // look like control characters. A tab inside the title is refused, while tabs at its ends are
    // already trimmed.
    for (char c : value)
      if (uint8_t(c) < 32 || c == 127) {
        *error = where + "the title holds a control character";
        return {};
      }
    title = value;
    have_title = true;
  }
  if (!have_title) *error = path.string() + ": no title setting";
  return title;
}

// A file name the module may use inside the data dir or the module dir.
bool safe_file_name(const char* name) {
  // The null test must come first, as strlen and strcmp below need a real string. A name of 64
  // bytes passes and one of 65 does not.
  if (!name || !*name || std::strlen(name) > 64) return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (const char* p = name; *p; ++p)
    if (*p == '/' || *p == '\\' || uint8_t(*p) < 32) return false;
  return true;
}

}  // namespace

namespace svc {

// ---- set-up ----

int16_t register_module(bbs::module_routines* table) {
  Host::Impl* h = host("register_module");
  if (!h || !table) return 0;
  if (!h->loading) {
    h->log("register_module: refused outside the module's start-up");
    return 0;
  }
  // A second call gets the number given by the first, 7, and not the 0 of a refusal.
  if (h->routines) {
    h->log("register_module: the module registered twice; the first table stays");
    return int16_t(h->module_number);
  }
  // The host keeps the pointer and does not copy the table, so the module must keep the table in
  // place for as long as the host uses it.
  h->routines = table;
  h->module_number = kFirstModuleNumber;
  return int16_t(h->module_number);
}

const char* module_title_from_definition(const char* file) {
  Host::Impl* h = host("module_title_from_definition");
  if (!h) return "";
  if (!safe_file_name(file)) {
    h->load_error("module_title_from_definition: bad file name");
    return "";
  }
  std::string error;
  std::string title = read_definition(h->module_dir / file, &error);
  if (!error.empty()) {
    h->load_error(error);
    return "";
  }
  // The text is kept in the host because the local string ends with this call. The returned
  // pointer is good until a later successful call replaces the title.
  h->title_from_definition = title;
  return h->title_from_definition.c_str();
}

void register_text_variable(const char* name, bbs::text_variable_routine routine) {
  Host::Impl* h = host("register_text_variable");
  if (!h || !name || !routine) return;
  // Names are unique without regard to case: registering "Time" after "TIME" replaces the routine
  // and keeps the first spelling.
  for (auto& [n, r] : h->text_vars)
    if (same(n.c_str(), name)) {
      r = routine;
      return;
    }
  h->text_vars.emplace_back(name, routine);
}

void register_global_command(bbs::global_command_routine routine) {
  Host::Impl* h = host("register_global_command");
  // Routines are added in order of registration, and one registered twice is listed twice.
  if (h && routine) h->handlers.push_back(routine);
}

void declare_scratch(uint32_t bytes) {
  Host::Impl* h = host("declare_scratch");
  if (!h) return;
  if (!h->loading) {
    h->log("declare_scratch: refused outside the module's start-up");
    return;
  }
  // The test of bytes alone keeps the sum from wrapping: in 32 bits, a total of 1 plus a request
  // of 4294967295 would come to 0 and pass.
  if (bytes > kMaxScratch || h->scratch_total + bytes > kMaxScratch) {
    h->load_error("declare_scratch: more than " + std::to_string(kMaxScratch) +
                  " bytes of scratch per channel");
    return;
  }
  h->scratch_total += bytes;
}

void* allocate(uint32_t bytes) {
  Host::Impl* h = host("allocate");
  // There is no log and no block to return, and a null result would be used unchecked.
  if (!h) std::abort();
  std::unique_ptr<uint8_t[]> block;
  // A request for 0 bytes still gets one byte, so the module receives a real address. The nothrow
  // form turns lack of memory into null, which then shares the failure path with a request over
  // the limit.
  if (bytes <= kMaxAllocation) block.reset(new (std::nothrow) uint8_t[bytes ? bytes : 1]);
  if (!block) {
    // The module cannot go on without its memory and does not check.
    std::string what = "allocate: cannot allocate " + std::to_string(bytes) + " bytes; the host stops";
    h->log(what);
    std::fprintf(stderr, "minibbs: %s\n", what.c_str());
    // _Exit ends the process without running destructors or atexit handlers, so nothing runs on a
    // half-served call. The message must therefore be written before this point.
    std::_Exit(70);
  }
  // Fresh memory is not zero, so that a reader of uncleared memory shows up.
  std::memset(block.get(), 0xA5, bytes);
  // The address is taken before the block moves into the host's list. Moving the unique_ptr leaves
  // the memory where it is, so p stays valid while the list holds the block.
  void* p = block.get();
  h->allocations.emplace_back(std::move(block), bytes);
  return p;
}

// ---- message files and the output buffer ----

bbs::message_file* open_message_file(const char* name) {
  Host::Impl* h = host("open_message_file");
  if (!h) return nullptr;
  auto m = std::make_unique<OpenMessageFile>();
  m->name = name ? name : "";
  std::string error;
  if (!safe_file_name(name))
    error = "open_message_file: bad file name \"" + m->name + "\"";
  else
    m->file = MessageFile::load(h->module_dir / name, &error);
  // A failed load is reported, yet the entry is still listed, made current and returned with no
  // file behind it. Later prints from it take the "missing" path of print_message.
  if (!m->file) h->load_error(error);
  OpenMessageFile* p = m.get();
  h->message_files.push_back(std::move(m));
  // Opening makes the file current: start-up asks for form room right after.
  if (h->current_messages) h->message_stack.push(h->current_messages);
  h->current_messages = p;
  return reinterpret_cast<bbs::message_file*>(p);
}

void select_message_file(bbs::message_file* file) {
  Host::Impl* h = host("select_message_file");
  if (!h) return;
  // The count goes up before the handle is checked, so refused selections count too;
  // select_data_file does the same.
  ++h->selections;
  OpenMessageFile* m = message_handle(*h, file);
  if (!m) {
    h->log("select_message_file: not an open message file");
    return;
  }
  // The file being left goes on the stack, so each successful select can be paired with one
  // restore_message_file.
  if (h->current_messages) h->message_stack.push(h->current_messages);
  h->current_messages = m;
}

void restore_message_file() {
  Host::Impl* h = host("restore_message_file");
  // With nothing stacked, the current file stays as it is.
  if (!h || h->message_stack.empty()) return;
  h->current_messages = h->message_stack.pop();
}

void close_message_file(bbs::message_file* file) {
  Host::Impl* h = host("close_message_file");
  if (!h) return;
  OpenMessageFile* m = message_handle(*h, file);
  if (!m) return;
  // The entry is only marked closed and its object stays in the list. Clearing the current pointer
  // and removing it from the stack keeps a later restore from bringing a closed file back.
  m->closed = true;
  if (h->current_messages == m) h->current_messages = nullptr;
  h->message_stack.erase(m);
}

void print_message(int16_t number, const bbs::message_arg* args, int16_t count) {
  Host::Impl* h = host("print_message");
  if (!h) return;
  const std::string* text = nullptr;
  // The number is looked up in whichever file is current now, so the same number can give
  // different text after a select. An entry whose load failed has a null file and must be tested
  // as well.
  if (h->current_messages && h->current_messages->file) text = h->current_messages->file->find(number);
  if (!text) {
    h->log("print_message: message " + std::to_string(number) + " missing in " +
           (h->current_messages ? h->current_messages->name : std::string("(no message file)")));
    // The gap is also shown in the output, so a missing message is visible on the channel and not
    // just in the log.
    h->output += "[message " + std::to_string(number) + " missing]";
    return;
  }
  h->output += format_message(*text, args, count);
}

void print_text(const char* format, const bbs::message_arg* args, int16_t count) {
  Host::Impl* h = host("print_text");
  if (!h || !format) return;
  // The text goes through the same formatter as a stored message, so it is a format and not plain
  // text. It waits in the output buffer until something delivers it.
  h->output += format_message(format, args, count);
}

void send_output(int16_t channel) {
  Host::Impl* h = host("send_output");
  if (!h) return;
  h->deliver_output(channel);
}

// ---- text ----

int16_t has_key(const char* key) {
  Host::Impl* h = host("has_key");
  if (!h || !key) return 0;
  if (!*key) return 1;  // an empty key name is held by everyone
  // Keys are looked up on the channel chosen by the host's select, not through g.current_channel.
  const Channel* c = h->selected_channel;
  if (!c || !c->logged_on) return 0;
  return c->keys.has(key) ? 1 : 0;
}

int16_t same_text(const char* a, const char* b) {
  if (!a || !b) return 0;
  return same(a, b) ? 1 : 0;
}

// The size includes the closing NUL: with size 4, "hello" becomes "hel". A null source gives an
// empty string, and memmove allows source and dest to overlap.
void copy_bounded(char* dest, const char* source, int16_t size) {
  if (!dest || size <= 0) return;
  std::size_t n = 0;
  if (source)
    while (n + 1 < std::size_t(size) && source[n]) ++n;
  if (n) std::memmove(dest, source, n);
  dest[n] = 0;
}

// ---- timing ----

void schedule_once(int16_t seconds, bbs::timer_routine routine) {
  Host::Impl* h = host("schedule_once");
  if (!h || !routine) return;
  // A negative delay counts as 0, so the timer is due at once.
  auto due = h->clock->now() + std::chrono::seconds(seconds < 0 ? 0 : seconds);
  // The sequence number tells timers with the same due time apart by order of creation.
  h->timers.push_back(Timer{due, h->timer_seq++, routine});
}

void start_channel_routine(int16_t channel, bbs::channel_routine routine) {
  Host::Impl* h = host("start_channel_routine");
  if (!h) return;
  if (Channel* c = channel_or_log(*h, channel, "start_channel_routine")) {
    // A channel has one routine slot: a new routine replaces the old one, and null empties the
    // slot without a note to the host.
    c->routine = routine;
    if (routine) h->note_routine(channel);
  }
}

void stop_channel_routine(int16_t channel) {
  Host::Impl* h = host("stop_channel_routine");
  if (!h) return;
  if (Channel* c = channel_or_log(*h, channel, "stop_channel_routine")) c->routine = nullptr;
}

// ---- data files ----

bbs::data_file* open_data_file(const char* name, int16_t record_length) {
  Host::Impl* h = host("open_data_file");
  if (!h) return nullptr;
  std::string n = name ? name : "";
  // The host's own databases are refused here in any letter case, so a module cannot open them as
  // its data files.
  if (!safe_file_name(name) || same(name, kGenericDatabaseFile) || same(name, "accounts.db")) {
    h->load_error("open_data_file: bad file name \"" + n + "\"");
    n.clear();
  }
  // After a refused name this still runs, with an empty name, so the module gets a handle in
  // either case.
  OpenDataFile* f = h->open_data(n, record_length);
  return &f->handle;
}

void select_data_file(bbs::data_file* file) {
  Host::Impl* h = host("select_data_file");
  if (!h) return;
  ++h->selections;
  OpenDataFile* f = h->data(file);
  if (!f) {
    h->log("select_data_file: not an open data file");
    return;
  }
  if (h->current_data) h->data_stack.push(h->current_data);
  h->current_data = f;
}

void restore_data_file() {
  Host::Impl* h = host("restore_data_file");
  if (!h || h->data_stack.empty()) return;
  h->current_data = h->data_stack.pop();
}

void close_data_file(bbs::data_file* file) {
  Host::Impl* h = host("close_data_file");
  if (!h) return;
  OpenDataFile* f = h->data(file);
  // The host's generic file stays open: a module's request to close it is ignored.
  if (!f || f == h->generic.get()) return;
  // The store and the record position go, but the object stays, so a handle the module still holds
  // does not point at freed memory. usable_file checks both the mark and the store.
  f->closed = true;
  f->store.reset();
  f->current.reset();
  if (h->current_data == f) h->current_data = nullptr;
  h->data_stack.erase(f);
}

namespace {

// The current data file, usable for record calls; null (logged) otherwise.
OpenDataFile* usable_file(Host::Impl& h, const char* service) {
  // Being current is not enough: an entry can be current without a store, and the record calls
  // below use the store without a further test.
  OpenDataFile* f = h.current_data;
  if (!f || f->closed || !f->store) {
    h.log(std::string(service) + ": no usable data file is current" +
          (f ? " (" + f->name + ")" : std::string()));
    return nullptr;
  }
  return f;
}

bool length_ok(Host::Impl& h, OpenDataFile& f, int16_t length, const char* service) {
  // The store's insert and update are given a pointer without a length, so this is where the
  // caller's byte count is tied to the record size. Shorter writes are refused as well as longer
  // ones.
  if (length == f.handle.record_length) return true;
  h.log(std::string(service) + ": " + f.name + " holds records of " +
        std::to_string(f.handle.record_length) + " bytes; a write of " + std::to_string(length) +
        " was refused");
  return false;
}

}  // namespace

int16_t find_equal(void* buffer, const void* key, int16_t keyno, int16_t op) {
  Host::Impl* h = host("find_equal");
  if (!h) return 0;
  OpenDataFile* f = usable_file(*h, "find_equal");
  if (!f || !key) return 0;
  if (keyno != 0 || op != 5) {
    h->log("find_equal: only key 0 with operation 5 (equal) is served; got key " +
           std::to_string(keyno) + ", operation " + std::to_string(op));
    return 0;
  }
  std::string error;
  auto found = f->store->find(f->store->key_of(static_cast<const uint8_t*>(key)), &error);
  if (!found) {
    if (!error.empty()) h->log("find_equal: " + error);
    f->current.reset();  // a later update or delete must not hit an older record
    return 0;
  }
  // A null buffer means the file's own buffer. A whole record is copied and no size is passed, so
  // a caller's buffer must have room for a full record.
  std::memcpy(buffer ? buffer : f->buffer.data(), found->data.data(), found->data.size());
  // This position is what update_record and delete_record act on.
  f->current = found->id;
  return 1;
}

int16_t update_record_len(const void* buffer, int16_t length) {
  Host::Impl* h = host("update_record");
  if (!h) return 0;
  OpenDataFile* f = usable_file(*h, "update_record");
  if (!f || !buffer || !length_ok(*h, *f, length, "update_record")) return 0;
  // The position comes from a successful find_equal or insert; after a failed find or a delete
  // there is none, and the update is refused.
  if (!f->current) {
    h->log("update_record: " + f->name + " has no current record");
    return 0;
  }
  std::string error;
  if (!f->store->update(*f->current, static_cast<const uint8_t*>(buffer), &error)) {
    h->log("update_record: " + error);
    return 0;
  }
  return 1;
}

int16_t insert_record_len(const void* buffer, int16_t length) {
  Host::Impl* h = host("insert_record");
  if (!h) return 0;
  OpenDataFile* f = usable_file(*h, "insert_record");
  if (!f || !buffer || !length_ok(*h, *f, length, "insert_record")) return 0;
  std::string error;
  int64_t id = 0;
  if (!f->store->insert(static_cast<const uint8_t*>(buffer), &error, &id)) {
    h->log("insert_record: " + error);
    return 0;
  }
  // The new record becomes the current one, so an update straight after an insert changes it. A
  // failed insert leaves the earlier position alone.
  f->current = id;
  return 1;
}

int16_t update_record(const void* buffer) {
  Host::Impl* h = host("update_record");
  if (!h) return 0;
  OpenDataFile* f = usable_file(*h, "update_record");
  if (!f) return 0;
  // With null for the buffer, the file's own buffer is written, which find_equal fills when it is
  // also given null: find, edit in place, update. Passing the file's own record length makes the
  // length check succeed.
  return update_record_len(buffer ? buffer : f->buffer.data(), f->handle.record_length);
}

int16_t insert_record(const void* buffer) {
  Host::Impl* h = host("insert_record");
  if (!h) return 0;
  OpenDataFile* f = usable_file(*h, "insert_record");
  if (!f) return 0;
  return insert_record_len(buffer ? buffer : f->buffer.data(), f->handle.record_length);
}

int16_t delete_record() {
  Host::Impl* h = host("delete_record");
  if (!h) return 0;
  OpenDataFile* f = usable_file(*h, "delete_record");
  if (!f) return 0;
  if (!f->current) {
    h->log("delete_record: " + f->name + " has no current record");
    return 0;
  }
  std::string error;
  bool ok = f->store->erase(*f->current, &error);
  // The position is dropped even when the erase fails, so a repeated delete needs a new find
  // first.
  f->current.reset();
  if (!ok) h->log("delete_record: " + error);
  return ok ? 1 : 0;
}

// ---- channels ----

void select_channel(int16_t channel) {
  Host::Impl* h = host("select_channel");
  if (!h) return;
  // An unknown number is logged but still handed to select.
  if (!h->channel(channel)) h->log("select_channel: no channel " + std::to_string(channel));
  h->select(channel);
}

// ---- command-line parse ----

void begin_command_parse() {
  Host::Impl* h = host("begin_command_parse");
  if (!h) return;
  while (h->parse_pos < h->parse_line.size() && h->parse_line[h->parse_pos] == ' ') ++h->parse_pos;
}

// Blanks are skipped before each character and letters come back in upper case: "r  12" gives 'R',
// '1', '2', then 0 for the end.
int16_t next_command_char() {
  Host::Impl* h = host("next_command_char");
  if (!h) return 0;
  begin_command_parse();
  if (h->parse_pos >= h->parse_line.size()) return 0;
  // The cast keeps bytes from 128 up positive; the position moves on, so each call uses up one
  // character.
  int c = uint8_t(h->parse_line[h->parse_pos++]);
  return int16_t(c >= 'a' && c <= 'z' ? c - 32 : c);
}

// Blanks left at the end count as done. With no host the answer is 1, so a loop that waits for the
// end can stop.
int16_t command_parse_done() {
  Host::Impl* h = host("command_parse_done");
  if (!h) return 1;
  begin_command_parse();
  return h->parse_pos >= h->parse_line.size() ? 1 : 0;
}

void cancel_command_parse() {
  Host::Impl* h = host("cancel_command_parse");
  // The line itself stays; moving the position to its end makes next_command_char return 0.
  if (h) h->parse_pos = h->parse_line.size();
}

void exit_housekeeping() {
  Host::Impl* h = host("exit_housekeeping");
  if (!h) return;
  cancel_command_parse();
  if (Channel* c = h->channel(g.current_channel)) c->mode = 20;
}

void prompt_housekeeping() {
  Host::Impl* h = host("prompt_housekeeping");
  if (!h) return;
  // Pending output decides first, as it will be the last thing on the screen once sent. Only with
  // an empty buffer does the channel's own line state matter, and then a newline is added if the
  // cursor is within a line.
  if (!h->output.empty()) {
    if (h->output.back() != '\n') h->output += '\n';
  } else if (Channel* c = h->channel(g.current_channel); c && !c->at_line_start) {
    h->output += '\n';
  }
}

void listing_housekeeping() {
  Host::Impl* h = host("listing_housekeeping");
  if (!h) return;
  // The newline has to be in the buffer before the delivery, or it would wait for the next one.
  prompt_housekeeping();
  h->deliver_output(g.current_channel);
}

// ---- full-screen data entry ----

namespace {

// The lookup uses the message file that is current at the time of the call. The file with the
// template must therefore be current for fsd_room, fsd_prepare and fsd_template alike.
const std::string* template_text(Host::Impl& h, int16_t number) {
  if (!h.current_messages || !h.current_messages->file) return nullptr;
  return h.current_messages->file->find(number);
}

}  // namespace

int16_t fsd_room(int16_t template_number, const char* field_list, int16_t mode) {
  Host::Impl* h = host("fsd_room");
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
  // Mode 0 just measures and needs no channel, so it works during start-up; mode 1 sets up the
  // form on the current channel. The result is capped because 40000 in an int16_t would turn into
  // -25536.
  if (mode == 0) {
    std::size_t n = forms::scratch_bytes(*text, *fields);
    return int16_t(n > 32767 ? 32767 : n);
  }
  if (mode != 1) {
    h->log(where + "unknown mode " + std::to_string(mode));
    return 0;
  }
  Channel* c = channel_or_log(*h, g.current_channel, "fsd_room");
  if (!c) return 0;
  // Replacing the state would destroy a form that is in use, so the reset below is allowed only
  // while none is running.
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
  Host::Impl* h = host("fsd_prepare");
  if (!h) return;
  Channel* c = channel_or_log(*h, g.current_channel, "fsd_prepare");
  if (!c) return;
  (void)scratch;  // the form engine keeps its own copy; the area is the module's
  // Stays 0 when the template is not found, so no shortage is reported. A shortage is logged and
  // the preparation goes on.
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
    // std::less_equal gives a total order for pointers into unrelated objects, where the plain
    // operator promises none.
    std::less_equal<const char*> le;
    // With a 1000-byte buffer and answers starting at offset 900, the limit becomes 100. The end
    // address itself is outside, so the limit is at least 1.
    if (le(begin, answers) && !le(begin + bytes, answers)) limit = std::size_t(begin + bytes - answers);
  };
  inside(g.scratch_text, sizeof g.scratch_text);
  if (!c->scratch.empty()) inside(reinterpret_cast<const char*>(c->scratch.data()), c->scratch.size());
  bool ended = false;
  for (std::size_t i = 0; i < limit && !ended; ++i) {
    c->form.answers.push_back(answers[i]);
    // Two NULs in a row end the block, and so does a NUL as the very first byte, which means no
    // answers. For "a", NUL, "b", NUL, NUL, five bytes are copied.
    ended = answers[i] == 0 && (i == 0 || answers[i - 1] == 0);
  }
  if (!ended) {
    h->log("fsd_prepare: the answers text does not end with two NULs within its " +
           std::to_string(limit) + "-byte buffer; it was cut there");
    // The last byte copied becomes a NUL and one more is added, so the stored text has the double
    // ending too. The loop ran at least once, so back() has an element.
    c->form.answers.back() = 0;
    c->form.answers.push_back(0);
  }
}

const char* fsd_template() {
  Host::Impl* h = host("fsd_template");
  if (!h) return "";
  Channel* c = channel_or_log(*h, g.current_channel, "fsd_template");
  if (!c) return "";
  const std::string* t = template_text(*h, c->form.template_number);
  if (!t) {
    h->log("fsd_template: no template " + std::to_string(c->form.template_number));
    return "";
  }
  // The pointer leads into the message file's own text, not a copy, so it is good only while that
  // text is.
  return t->c_str();
}

void fsd_show(const char* text) {
  Host::Impl* h = host("fsd_show");
  if (!h) return;
  // fsd_start builds the form from this text and not from the template, so this call must come
  // before it.
  if (Channel* c = channel_or_log(*h, g.current_channel, "fsd_show")) c->form.shown = text ? text : "";
}

void fsd_start(bbs::fsd_verify_routine verify, bbs::fsd_done_routine done) {
  Host::Impl* h = host("fsd_start");
  if (!h) return;
  int n = g.current_channel;
  Channel* c = channel_or_log(*h, int16_t(n), "fsd_start");
  if (!c) return;
  FormState& f = c->form;
  std::string error;
  if (f.running) {
    h->log("fsd_start: a form is running on channel " + std::to_string(n));
    return;
  }
  // This uses what the earlier calls left on the channel: fields from fsd_room, answers from
  // fsd_prepare and the text from fsd_show.
  f.form = forms::Form::create(f.shown, f.fields, f.answers.data(), f.answers.size(), &error);
  f.verify = verify;
  f.done = done;
  if (!f.form) {
    // The module waits for its completion routine: end the form as not saved.
    h->log("fsd_start: the form cannot run: " + error);
    c->fsd.saved = 0;
    // The routine runs before fsd_start returns, with no form on the channel, so fsd_answer gives
    // empty text inside it.
    if (done) done(0);
    return;
  }
  // The verify routine runs later, when another channel may be current. The wrapper therefore
  // switches back to channel n first, so services called from it reach the right form. It holds
  // the host by plain pointer, so the form must not outlive the host.
  Host::Impl* self = h;
  if (verify)
    f.form->set_verify([self, n, verify](int16_t field, char* answer) -> int16_t {
      g.current_channel = int16_t(n);
      self->select(n);
      return verify(field, answer);
    });
  // The size must be set before draw, which produces the first screen.
  f.form->set_screen_size(c->cols, c->rows);
  f.running = true;
  c->fsd.saved = 0;
  // Text still in the buffer goes out before the form, otherwise it would arrive on top of the
  // drawn screen.
  h->deliver_output(n);
  h->to_terminal(n, f.form->draw());
}

void fsd_answer(int16_t field, char* dest, int16_t size) {
  Host::Impl* h = host("fsd_answer");
  if (!h || !dest || size <= 0) return;
  Channel* c = h->channel(g.current_channel);
  std::string value;
  // Without a form the value stays empty, so dest still receives a valid empty string.
  if (c && c->form.form) value = std::string(c->form.form->answer(field));
  copy_bounded(dest, value.c_str(), size);
}

int16_t fsd_choice(int16_t field) {
  Host::Impl* h = host("fsd_choice");
  if (!h) return -1;
  Channel* c = h->channel(g.current_channel);
  if (!c || !c->form.form) return -1;
  return int16_t(c->form.form->choice(field));
}

int16_t fsd_default_verify(int16_t field, char* answer) {
  Host::Impl* h = host("fsd_default_verify");
  if (!h || !answer) return 0;
  Channel* c = h->channel(g.current_channel);
  if (!c) return 0;
  if (c->form.form) return c->form.form->default_verify(field, answer);
  // Before the form exists, only the minimum length from the field list is checked: with a minimum
  // of 3, "ab" gives 0 and "abc" gives 1. Field numbers start at 0.
  if (field < 0 || std::size_t(field) >= c->form.fields.size()) return 0;
  return std::strlen(answer) >= std::size_t(c->form.fields[std::size_t(field)].min_length) ? 1 : 0;
}

void prepare_answer_text(char* text) {
  if (!text) return;
  // Drop control characters, then trim blanks at both ends, in place.
  std::size_t w = 0;
  // The write index w never passes the read index r, so no unread byte is overwritten. A tab
  // followed by " a b " becomes " a b " here and "a b" after the trim.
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
  // The two ranges can overlap, which memmove allows and memcpy does not.
  std::memmove(text, text + b, e - b);
  text[e - b] = 0;
}

// ---- channel library ----

void set_char_interceptor(int16_t channel, bbs::char_interceptor_routine routine) {
  Host::Impl* h = host("set_char_interceptor");
  if (!h) return;
  if (Channel* c = channel_or_log(*h, channel, "set_char_interceptor")) c->interceptor = routine;
}

void clear_input(int16_t channel) {
  Host::Impl* h = host("clear_input");
  if (!h) return;
  if (Channel* c = channel_or_log(*h, channel, "clear_input")) c->line.clear();
}

int16_t input_length(int16_t channel) {
  Host::Impl* h = host("input_length");
  if (!h) return 0;
  Channel* c = channel_or_log(*h, channel, "input_length");
  return c ? int16_t(c->line.size()) : 0;
}

// No size is passed, so the buffer must have room for the whole line and its closing NUL.
int16_t copy_input(int16_t channel, char* buffer) {
  Host::Impl* h = host("copy_input");
  if (!h || !buffer) return 0;
  Channel* c = channel_or_log(*h, channel, "copy_input");
  if (!c) return 0;
  std::memcpy(buffer, c->line.data(), c->line.size());  // at most 255 bytes
  buffer[c->line.size()] = 0;
  return bbs::kCopyInputDone;
}

void inject_input(int16_t channel, int16_t character) {
  Host::Impl* h = host("inject_input");
  if (!h) return;
  Channel* c = channel_or_log(*h, channel, "inject_input");
  if (!c) return;
  // Only the low byte counts, so 269 acts as 13.
  uint8_t ch = uint8_t(character);
  // Backspace on an empty line does nothing. On a full line further characters are dropped, while
  // backspace and return still work.
  if (ch == 8) {
    if (!c->line.empty()) c->line.pop_back();
  } else if (ch == 13) {
    // The text is moved into the queue, which leaves the line in an unspecified state; the clear
    // that follows makes it empty again for the next input.
    h->queue_line(channel, std::move(c->line));
    c->line.clear();
  } else if (ch != 0 && c->line.size() < std::size_t(bbs::kMaxInputLine)) {
    c->line += char(ch);
  }
}

void send_text(int16_t channel, const char* text) {
  Host::Impl* h = host("send_text");
  if (!h || !text) return;
  // This goes straight to the terminal and past the output buffer, so text printed earlier but not
  // yet sent appears after it.
  if (channel_or_log(*h, channel, "send_text")) h->to_terminal(channel, text);
}

void set_channel_mode(int16_t channel, int16_t value) {
  Host::Impl* h = host("set_channel_mode");
  if (!h) return;
  if (Channel* c = channel_or_log(*h, channel, "set_channel_mode")) c->mode = value;
}

}  // namespace svc
}  // namespace minibbs
