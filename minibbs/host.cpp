// The host: channels, line dispatch, timers, module loading, and the C entry
// points through which a module finds the service tables.
#include "minibbs/host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <cstring>

#include <strings.h>

#include "minibbs/host_impl.h"

namespace minibbs {

namespace detail {
// One set of globals serves the whole process, because a module reads its current channel, records
// and words from here. Host code therefore sets current_channel and calls select before each call
// into the module.
Globals g;
// The host that owns g. The first Host built while this is null takes it and only that host's
// destructor clears it; a second Host alive at the same time can keep accounts and channels but
// load_module refuses it.
Host::Impl* g_active = nullptr;
}  // namespace detail

using detail::g;

namespace {

constexpr int kGenericRecordLength = 1024;

// The name is appended to the data directory, so a separator of either kind, "." or ".." is
// refused: any of them would make the path name something other than a file directly inside that
// directory.
bool valid_data_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  return name.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace

// ---- Impl ----

Host::Impl::Impl(HostOptions o) : options(std::move(o)) {
  if (!options.clock) own_clock = std::make_unique<SystemClock>();
  // A clock passed in the options is only borrowed and must outlive the host; own_clock is filled
  // just when none was given.
  clock = options.clock ? options.clock : own_clock.get();
  // Checked before the channel vector is sized, and the upper bound also matters for the later
  // narrowing of channel numbers to int16_t.
  if (options.channels < 1 || options.channels > kMaxChannels)
    throw HostError("the number of channels must be 1.." + std::to_string(kMaxChannels) + ", not " +
                    std::to_string(options.channels));
  if (!bbs::is_flavour(uint32_t(options.flavour)))
    throw HostError("unknown host flavour " + std::to_string(uint32_t(options.flavour)));
  // The error_code form does not throw, and a directory that exists already is no error. The
  // second test catches a path that exists but is something else.
  std::error_code ec;
  std::filesystem::create_directories(options.data_dir, ec);
  if (ec || !std::filesystem::is_directory(options.data_dir))
    throw HostError(options.data_dir.string() + ": cannot create the data directory" +
                    (ec ? " (" + ec.message() + ")" : std::string()));
  std::string error;
  accounts = AccountStore::open(options.data_dir / "accounts.db", &error);
  if (!accounts) throw HostError(error);
  generic = std::make_unique<OpenDataFile>();
  generic->name = kGenericDatabaseFile;
  generic->store =
      DataStore::open(options.data_dir / kGenericDatabaseFile, kGenericRecordLength, kGenericKey, &error);
  if (!generic->store) throw HostError(error);
  generic->buffer.assign(kGenericRecordLength, 0);
  // The handle points into the buffer, so the buffer must keep its size for as long as a module
  // may hold the handle.
  generic->handle.record = generic->buffer.data();
  generic->handle.record_length = int16_t(kGenericRecordLength);
  // Sized here once. Methods below keep Channel references across module and shell calls that can
  // re-enter the host, so resizing this vector later would leave those references dangling.
  channels.resize(std::size_t(options.channels));
  // One flag per channel, telling whether its number is in line_channels or routine_channels. Flag
  // and list must change together, or a channel is listed twice or never again.
  line_listed.assign(channels.size(), 0);
  routine_listed.assign(channels.size(), 0);
  blank_session.assign(bbs::kSessionRecordSize, 0);
  blank_account.assign(bbs::kAccountRecordSize, 0);
  blank_scratch.assign(16, 0);
}

Host::Impl::~Impl() = default;

void Host::Impl::log(const std::string& line) {
  if (options.log)
    options.log(line);
  else
    std::fprintf(stderr, "minibbs: %s\n", line.c_str());
}

// Outside load_module this only logs. During start-up the first message is also kept, and
// load_module turns it into a failed load; later messages are often just consequences of the
// first.
void Host::Impl::load_error(const std::string& what) {
  log(what);
  if (loading && first_load_error.empty()) first_load_error = what;
}

// A key is its text up to the first NUL, as the module would read it.
void KeySet::assign(const std::vector<std::string>& keys) {
  // Zeroing the slots matters because a short name copies only its own bytes: "AB" written over an
  // old "ABCD" would otherwise still read as "ABCD".
  fixed_ = {};
  count_ = 0;
  rest_.clear();
  for (const auto& k : keys) {
    std::string name(k.c_str());
    for (char& ch : name) ch = upper(ch);
    // Names that fit go to the fixed slots until these run out; longer or surplus names go to
    // rest_, so no key is lost or cut. The upper-casing above makes the stored form independent of
    // how the key was typed.
    if (name.size() <= kWidth && count_ < kFixed)
      std::memcpy(fixed_[count_++].data(), name.data(), name.size());
    else
      rest_.push_back(std::move(name));
  }
}

// The blank records are wiped at every call, not just once, since a module can write through the
// pointers it is given. g.current_channel is not touched here; callers set it themselves.
void Host::Impl::select_none() {
  // No channel: zeroed records, so a reader sees class 0 and no user.
  std::fill(blank_session.begin(), blank_session.end(), 0);
  std::fill(blank_account.begin(), blank_account.end(), 0);
  std::fill(blank_scratch.begin(), blank_scratch.end(), 0);
  g.current_user = blank_session.data();
  g.current_account = blank_account.data();
  g.scratch_area = blank_scratch.data();
  g.fsd_session = &blank_fsd;
  selected = -1;
  selected_channel = nullptr;
}

// Sends bytes to a channel's terminal and turns a bare LF into CR LF: "a\nb" goes out as "a\r\nb",
// while "a\r\nb" is unchanged. An unknown channel or empty text does nothing; without a sink the
// bytes are lost but the line state is still kept.
void Host::Impl::to_terminal(int n, std::string_view bytes) {
  Channel* c = channel(n);
  if (!c || bytes.empty()) return;
  c->at_line_start = bytes.back() == '\n';
  // Most output (every echoed key) holds no line feed: it goes as it is.
  if (bytes.find('\n') == std::string_view::npos) {
    c->last_sent = bytes.back();
    if (sink) sink->on_output(n, bytes);
    return;
  }
  std::string out;
  out.reserve(bytes.size() + 8);
  // If one send ends in "\r" and the next begins with "\n", last_sent is '\r' and no second CR is
  // added.
  char prev = c->last_sent;  // a CR LF may be split between two sends
  for (char ch : bytes) {
    if (ch == '\n' && prev != '\r') out += '\r';
    out += ch;
    prev = ch;
  }
  // Stored before the sink is called, so a send made from inside on_output continues from the
  // right byte. The text is not empty here, which back() needs.
  c->last_sent = out.back();
  if (sink) sink->on_output(n, out);
}

// Keeps the list sorted and free of duplicates. drain and run_cycle depend on the order, as they
// find the next channel with upper_bound; the flag spares a search when the channel is listed
// already. n must be a valid channel number.
void Host::Impl::list_channel(std::vector<int>& list, std::vector<uint8_t>& listed, int n) {
  if (listed[std::size_t(n)]) return;
  listed[std::size_t(n)] = 1;
  list.insert(std::lower_bound(list.begin(), list.end(), n), n);
}

void Host::Impl::queue_line(int n, std::string&& line) {
  channels[std::size_t(n)].completed.push_back(std::move(line));
  list_channel(line_channels, line_listed, n);
}

void Host::Impl::deliver_output(int n) {
  if (output.empty()) return;
  // The shared buffer is emptied before anything is sent, so a sink that calls back into the host
  // cannot send the same text twice or mix its own output with it.
  std::string out = std::move(output);
  output.clear();
  if (!channel(n)) {
    log("output with no channel to take it dropped (" + std::to_string(out.size()) + " bytes)");
    return;
  }
  to_terminal(n, out);
}

// Words are runs of non-blanks; the words past kMaxWords are left out. The
// module may write into its words, so they get a copy of their own.
void Host::Impl::set_line(std::string_view line) {
  const std::size_t size = line.size();
  // A line as long as the last one (the handlers are offered the same line)
  // only copies; memmove, as `line` may be the parse buffer itself.
  if (parse_line.size() != size) {
    // Resizing would invalidate a view into parse_line, but a view of the whole buffer has the
    // same size and never gets here.
    parse_line.resize(size);
    word_text.resize(size);
  }
  if (size) {
    std::memmove(parse_line.data(), line.data(), size);
    std::memcpy(word_text.data(), parse_line.data(), size);
  }
  parse_pos = 0;
  // Splits in place by writing a NUL over the blank after each word. For "a  bc" the words start
  // at offsets 0 and 3; the last word needs no written NUL, because the string's own terminator
  // ends it.
  char* const text = word_text.data();
  std::size_t count = 0, pos = 0;
  while (count < kMaxWords) {
    while (pos < size && text[pos] == ' ') ++pos;
    if (pos == size) break;
    word_ptrs[count++] = text + pos;
    while (pos < size && text[pos] != ' ') ++pos;
    if (pos == size) break;
    text[pos++] = 0;
  }
  // The list ends with a null pointer as well as having a count, so word_ptrs needs room for
  // kMaxWords + 1 entries.
  word_ptrs[count] = nullptr;
  g.words = word_ptrs.data();
  g.word_count = int16_t(count);
}

// Dispatches completed lines in passes over the channels in order, one line
// of each channel a pass, until none is left; lines completed meanwhile join in.
void Host::Impl::drain() {
  // A shell or module called from dispatch can complete more lines and come back here. The inner
  // call returns at once and the outer loop picks those lines up, which keeps the order and stops
  // the recursion.
  if (draining || line_channels.empty()) return;
  draining = true;
  // With two lines waiting on channel 1 and one on channel 3 the order is 1, 3, 1. A pass that
  // finds every queue empty leaves "again" false and ends the loop.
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
      // The line is moved out before dispatch, because a hang-up during dispatch replaces the
      // whole Channel, queue included, while the text is still in use.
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
  // Channels stay listed until all queues are empty, so the flags are cleared here together with
  // the list; queue_line can then list them anew.
  for (int n : line_channels) line_listed[std::size_t(n)] = 0;
  line_channels.clear();
  draining = false;
}

// Offers one line in a fixed order: the module's global handlers, the shell's commands, the
// module's input routine if the session is in the module, and last the shell's on_line. The first
// taker ends it. Before logon only the shell sees the line.
void Host::Impl::dispatch(int n, const std::string& line) {
  Channel& c = channels[std::size_t(n)];
  if (!c.logged_on) {
    if (shell) shell->on_line(n, line);
    return;
  }
  // clear_channel raises the generation, so a changed value after a call means the channel was
  // hung up meanwhile. The reference c is still valid then, but its contents no longer belong to
  // this caller and must not be touched.
  uint64_t generation = c.generation;
  // Run again before each module call: a handler may have written into its words, switched the
  // current channel or changed the selected records.
  auto prepare = [&] {
    set_line(line);
    g.current_channel = int16_t(n);
    select(n);
  };
  // Indexed, with the size read each time, because a handler may cause the vector to change while
  // it runs and an iterator would then be invalid.
  for (std::size_t i = 0; i < handlers.size(); ++i) {
    prepare();
    int16_t r = handlers[i]();
    deliver_output(n);
    if (c.generation != generation) return;
    if (r != 0) {
      if (shell) shell->on_handled(n);
      return;
    }
  }
  if (shell && shell->on_command(n, line)) return;
  auto layout = detail::session_layout(options.flavour);
  // State 0 is what is stored on leaving the module, so a module number of 0 must not match it;
  // otherwise every session outside the module would count as inside.
  if (routines && module_number != 0 && bbs::load_le16(c.session.data() + layout.state) == module_number) {
    if (auto input = routines->input.get()) {
      prepare();
      int16_t r = input();
      deliver_output(n);
      if (c.generation != generation) return;
      // Zero from the input routine means the user has left the module. Clearing state and
      // substate sends the next line to the shell, which is told at once so that it can show its
      // own prompt.
      if (r == 0) {
        bbs::store_le16(c.session.data() + layout.state, 0);
        bbs::store_le16(c.session.data() + layout.substate, 0);
        if (shell) shell->on_module_exit(n);
      }
      return;
    }
  }
  if (shell) shell->on_line(n, line);
}

// Edits the channel's input line with one character. The echo argument and the channel's echo mode
// must both allow an erase or a typed character to be shown; the bell ignores both, and the line
// break after Enter depends on the argument alone.
void Host::Impl::library_char(int n, Channel& c, int ch, bool echo) {
  auto echo_out = [&](std::string_view s) {
    if (echo && c.echo != EchoMode::off) to_terminal(n, s);
  };
  if (ch == 8 || ch == 127) {
    if (c.line.empty()) return;
    c.line.pop_back();
    echo_out("\b \b");
  } else if (ch == 13) {
    queue_line(n, std::move(c.line));
    // A moved-from string has no guaranteed contents, so it is cleared explicitly before the next
    // line starts.
    c.line.clear();
    if (echo) to_terminal(n, "\r\n");
  } else if (ch < 32) {
    return;  // other control characters never reach the line
  } else if (c.line.size() >= std::size_t(bbs::kMaxInputLine)) {
    to_terminal(n, "\a");  // the line is full: refused
  } else {
    c.line += char(ch);
    // Masking changes the echo only; the real character is already in the line.
    char shown = c.echo == EchoMode::masked ? '*' : char(ch);
    echo_out(std::string_view(&shown, 1));
  }
}

// Routes one typed byte to exactly one reader: a running form first, then the module's
// interceptor, then the host's line editor. Lines completed here are only queued; the caller runs
// drain to have them dispatched.
void Host::Impl::process_byte(int n, uint8_t b) {
  Channel& c = channels[std::size_t(n)];
  if (c.form.running) {
    std::string out;
    auto status = c.form.form->feed(b, out);
    // The form's last output goes out before end_form, because the completion routine may print
    // and its text must follow the form's.
    to_terminal(n, out);
    if (status != forms::Form::Status::running)
      end_form(n, 1, status == forms::Form::Status::saved);
    return;
  }
  if (c.interceptor) {
    uint64_t generation = c.generation;
    g.current_channel = int16_t(n);
    select(n);
    int16_t r = c.interceptor(int16_t(n), int16_t(b));
    deliver_output(n);
    if (c.generation != generation) return;
    // Only the low byte of the result counts: 0 swallows the key, and any other value is treated
    // as the key typed, so an interceptor can replace characters. A result of 321 (256 + 65)
    // enters "A", and 256 swallows.
    int result = uint8_t(r);
    if (result != 0) library_char(n, c, result, true);
    return;
  }
  // Without an interceptor the library edits the line itself: a terminal's
  // escape sequences (cursor keys: ESC [ A, ESC O A, ...) are dropped whole,
  // so none of their bytes land in the line.
  if (c.escape == 1) {
    c.escape = (b == '[' || b == 'O') ? 2 : 0;
    if (b != 27) return;
  } else if (c.escape == 2) {
    if (b >= 0x20 && b <= 0x3f) return;  // parameter and intermediate bytes
    // A byte that can be neither parameter nor final, such as CR, breaks the sequence off and
    // falls through as an ordinary key, so Enter still works after a cut-off sequence.
    c.escape = 0;
    if (b >= 0x40 && b <= 0x7e) return;  // the final byte
  }
  if (b == 27) {
    c.escape = 1;
    return;
  }
  library_char(n, c, b, true);
}

// Ends the form and then calls the module's completion routine. The flag is 1 when the user
// finished the form and 0 when a hang-up did. Running is cleared and the saved mark set first, so
// the routine can read the result.
void Host::Impl::end_form(int n, int16_t flag, bool saved) {
  Channel& c = channels[std::size_t(n)];
  c.form.running = false;
  c.fsd.saved = saved ? 1 : 0;
  // The routine is copied out before the call, since it may replace c.form while it is still
  // executing.
  if (auto done = c.form.done) call_for(n, [&] { done(flag); });
}

// Returns the channel to its initial state for the next caller; queued lines, interceptor, routine
// and form all go. The generation survives and grows, so code further up the stack can notice the
// hang-up, and the terminal size is kept. The channel may stay in the sorted lists, whose walkers
// skip entries with nothing to do.
void Host::Impl::clear_channel(int n) {
  Channel& c = channels[std::size_t(n)];
  uint64_t generation = c.generation + 1;
  int cols = c.cols, rows = c.rows;
  c = Channel{};
  c.generation = generation;
  c.cols = cols;
  c.rows = rows;
  c.scratch.assign(scratch_total, 0);
}

// Maps a handle pointer from the module to its file by comparing addresses, without reading
// through the pointer. Null, unknown and closed handles all give null.
OpenDataFile* Host::Impl::data(bbs::data_file* f) {
  if (!f) return nullptr;
  if (f == &generic->handle) return generic.get();
  for (auto& d : data_files)
    if (&d->handle == f && !d->closed) return d.get();
  return nullptr;
}

// Returns an entry even when opening fails: its store is then null but its handle still has a
// valid record buffer. A length of 0 or less becomes 1 for that reason. Failures go through
// load_error, so during start-up they make the load fail.
OpenDataFile* Host::Impl::open_data(const std::string& name, int record_length) {
  auto f = std::make_unique<OpenDataFile>();
  f->name = name;
  int length = record_length > 0 ? record_length : 1;
  f->buffer.assign(std::size_t(length), 0);
  f->handle.record = f->buffer.data();
  f->handle.record_length = int16_t(length);
  std::string error;
  if (name.empty()) {
    // already reported by the caller
  } else if (record_length < int(bbs::kAccountUserIdSize)) {
    load_error("open_data_file: " + name + ": records of " + std::to_string(record_length) +
               " bytes cannot hold the 30-byte user-id key");
  } else {
    f->store = DataStore::open(options.data_dir / name, record_length, kUserKey, &error);
    if (!f->store) load_error(error);
  }
  OpenDataFile* p = f.get();
  // The list holds pointers, so entries keep their addresses as it grows and handles given out
  // earlier stay valid.
  data_files.push_back(std::move(f));
  return p;
}

// Drops each reference to module code before dlclose, as a routine called or destroyed after that
// would run in unmapped memory. Data and message files are marked closed rather than erased, so
// their entries remain in memory. It also works with no module loaded.
void Host::Impl::unload_module() {
  for (std::size_t n = 0; n < channels.size(); ++n) {
    channels[n].interceptor = nullptr;
    channels[n].routine = nullptr;
    channels[n].form = FormState{};
  }
  timers.clear();
  handlers.clear();
  text_vars.clear();
  routines = nullptr;
  module_number = 0;
  for (auto& d : data_files) {
    d->store.reset();
    d->closed = true;
  }
  current_data = nullptr;
  data_stack.clear();
  for (auto& m : message_files) m->closed = true;
  current_messages = nullptr;
  message_stack.clear();
  if (dl) dlclose(dl);
  dl = nullptr;
}

// ---- Host ----

Host::Host(HostOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  if (!detail::g_active) {
    detail::g_active = impl_.get();
    g.channel_count = int16_t(impl_->channels.size());
    g.generic_database = &impl_->generic->handle;
    g.current_channel = -1;
    impl_->select(-1);
  }
}

Host::~Host() {
  // Must come before the globals are cleared, since it can run the module's hang-up and shut-down
  // routines, and those read them. The globals are cleared next because they point into buffers
  // that die with impl_.
  shut_down();
  if (detail::g_active == impl_.get()) {
    detail::g_active = nullptr;
    g.channel_count = 0;
    g.generic_database = nullptr;
    g.current_user = g.current_account = nullptr;
    g.scratch_area = nullptr;
    g.fsd_session = nullptr;
    g.words = nullptr;
    g.word_count = 0;
  }
}

// Opens a module, runs its entry point and checks that it registered itself. On failure everything
// it set up is undone, the reason is logged and put in *error, and another load may be tried.
bool Host::load_module(const std::filesystem::path& path, std::string* error) {
  Impl& h = *impl_;
  auto fail = [&](const std::string& what) {
    if (error) *error = what;
    h.log(what);
    return false;
  };
  std::string file = path.string();
  // The module finds its services through g_active, so loading from another host would attach it
  // to the wrong one.
  if (detail::g_active != &h) return fail("module " + file + ": another host is active in this process");
  if (h.dl || h.shut) return fail("module " + file + ": this host has a module already");
  // RTLD_NOW resolves all the module's functions here, so a missing one fails the load instead of
  // ending the process at a later call.
  void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    const char* e = dlerror();
    return fail("cannot open module " + file + ": " + (e ? e : "unknown error"));
  }
  using init_fn = void (*)();
  void* sym = dlsym(dl, "_INIT__ZAPMOD");
  if (!sym) {
    dlclose(dl);
    return fail("module " + file + " has no entry point _INIT__ZAPMOD");
  }
  init_fn init;
  // Copying the bits avoids a direct cast from an object pointer to a function pointer, which C++
  // does not guarantee.
  std::memcpy(&init, &sym, sizeof init);
  // All of this is set before init(), because the entry point calls back into the host and the
  // host's answers and errors depend on it.
  h.dl = dl;
  h.module_path = path;
  h.module_dir = path.parent_path();
  h.services_refusal.clear();
  h.first_load_error.clear();
  h.loading = true;
  // current_channel and the current records stay as they are: setting
  // current_channel for its start-up work is the module's own business.
  init();
  h.loading = false;
  h.output.clear();  // start-up prints nothing to anybody

  std::string what;
  // A refusal is reported first: a module that got no service table usually cannot register
  // either, and the later messages would hide the cause.
  if (!h.services_refusal.empty())
    what = "module " + file + " " + h.services_refusal;
  else if (!h.first_load_error.empty())
    what = "module " + file + ": " + h.first_load_error;
  else if (!h.routines)
    what = "module " + file + ": start-up did not register the module";
  if (!what.empty()) {
    // Unloading comes before freeing the allocations, because dlclose can run the module's
    // destructors and these may still use that memory.
    h.unload_module();
    h.allocations.clear();
    h.scratch_total = 0;
    return fail(what);
  }
  // The scratch size is known only after start-up, so every channel gets its area now, including
  // those logged on already.
  for (std::size_t n = 0; n < h.channels.size(); ++n)
    h.channels[n].scratch.assign(h.scratch_total, 0);
  return true;
}

bool Host::module_loaded() const { return impl_->routines != nullptr; }
int Host::module_number() const { return impl_->module_number; }

std::string Host::module_title() const {
  if (!impl_->routines) return {};
  const char* t = impl_->routines->title;
  // A title that fills its whole array has no NUL, so the length is bounded by the array.
  return std::string(t, strnlen(t, sizeof impl_->routines->title));
}

std::optional<std::string> Host::text_variable(std::string_view name) const {
  for (auto& [n, r] : impl_->text_vars) {
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size() && same; ++i)
      same = std::tolower(uint8_t(n[i])) == std::tolower(uint8_t(name[i]));
    if (!same) continue;
    // Variables are evaluated with no channel current, and it stays that way afterwards. A routine
    // that returns null gives an empty text, while an unknown name gives nullopt.
    g.current_channel = -1;
    impl_->select(-1);
    const char* t = r();
    return std::string(t ? t : "");
  }
  return std::nullopt;
}

void Host::shut_down() {
  Impl& h = *impl_;
  if (h.shut) return;
  // Set before any module routine runs, so a nested call returns at once. Users are hung up first,
  // then the module's own routine runs, and only then are the files closed, so both can still
  // write their data.
  h.shut = true;
  if (h.routines && detail::g_active == &h) {
    for (std::size_t n = 0; n < h.channels.size(); ++n)
      if (h.channels[n].logged_on) hang_up(int(n));
    if (auto r = h.routines->shut_down.get()) {
      g.current_channel = -1;
      h.select(-1);
      r();
      h.output.clear();
    }
  }
  h.unload_module();
  h.generic->store.reset();
}

void Host::set_sink(Sink* sink) { impl_->sink = sink; }
void Host::set_shell(Shell* shell) { impl_->shell = shell; }

// ---- accounts ----

bool Host::create_account(std::string_view userid, const std::vector<std::string>& keys, bool ansi,
                          std::string* error) {
  return impl_->accounts->create(userid, keys, ansi, error);
}

std::optional<Account> Host::find_account(std::string_view userid) const {
  return impl_->accounts->find(userid);
}

bool Host::delete_account(std::string_view userid, std::string* error) {
  Impl& h = *impl_;
  auto a = h.accounts->find(userid);
  if (!a) {
    if (error) *error = "no account \"" + std::string(userid) + "\"";
    return false;
  }
  // A logged-on account is refused, since its channel holds a copy of the record. The stored
  // spelling of the id is compared, not the one the caller typed.
  for (std::size_t n = 0; n < h.channels.size(); ++n)
    if (h.channels[n].logged_on && h.channels[n].userid == a->userid) {
      if (error) *error = "\"" + a->userid + "\" is logged on (channel " + std::to_string(n) + ")";
      return false;
    }
  // The module is told before the account is removed, and its result is not looked at, so it
  // cannot prevent the deletion. Anything it prints has no channel and is dropped with a log line.
  if (h.routines)
    if (auto r = h.routines->delete_account.get()) {
      g.current_channel = -1;
      h.select(-1);
      r(a->userid.c_str());
      h.deliver_output(-1);
    }
  return h.accounts->remove(a->userid, error);
}

bool Host::set_password_hash(std::string_view userid, std::string_view hash) {
  return impl_->accounts->set_hash(userid, hash);
}

bool Host::set_account_keys(std::string_view userid, const std::vector<std::string>& keys) {
  if (!impl_->accounts->set_keys(userid, keys)) return false;
  // Looked up again to get the stored spelling, which is what channels hold; a logged-on user then
  // has the new keys at once.
  auto a = impl_->accounts->find(userid);
  for (auto& c : impl_->channels)
    if (c.logged_on && a && c.userid == a->userid) c.keys.assign(keys);
  return true;
}

bool Host::set_account_ansi(std::string_view userid, bool ansi) {
  if (!impl_->accounts->set_ansi(userid, ansi)) return false;
  auto a = impl_->accounts->find(userid);
  for (auto& c : impl_->channels)
    if (c.logged_on && a && c.userid == a->userid) {
      // Only bit 0 of the byte is the ANSI setting; the other bits keep their values.
      if (ansi)
        c.account[bbs::kAccountAnsiByte] |= 1;
      else
        c.account[bbs::kAccountAnsiByte] &= uint8_t(~1u);
    }
  return true;
}

std::vector<std::string> Host::list_accounts() const { return impl_->accounts->list(); }

// ---- channels ----

int Host::channel_count() const { return int(impl_->channels.size()); }

// Puts an account on a free channel, with one channel at most per account. All checks come before
// the first change, so a failure leaves the channel as it was.
bool Host::log_on(int channel, std::string_view userid, std::string* error, int16_t cls,
                  uint32_t extra_flags) {
  Impl& h = *impl_;
  auto fail = [&](const std::string& what) {
    if (error) *error = what;
    return false;
  };
  Channel* c = h.channel(channel);
  if (!c) return fail("no channel " + std::to_string(channel));
  if (c->logged_on) return fail("channel " + std::to_string(channel) + " is in use");
  auto a = h.accounts->find(userid);
  if (!a) return fail("no account \"" + std::string(userid) + "\"");
  for (std::size_t n = 0; n < h.channels.size(); ++n)
    if (h.channels[n].logged_on && h.channels[n].userid == a->userid)
      return fail("\"" + a->userid + "\" is logged on already (channel " + std::to_string(n) + ")");
  c->logged_on = true;
  c->userid = a->userid;
  c->keys.assign(a->keys);
  c->session.fill(0);
  auto layout = detail::session_layout(h.options.flavour);
  bool sysop = false;
  // Holding the operator key, in any letter case, sets the flag in the session record that marks
  // an operator; extra_flags are added to it.
  for (const auto& k : a->keys) sysop = sysop || strcasecmp(k.c_str(), kOperatorKey) == 0;
  bbs::store_le32(c->session.data() + layout.flags, (sysop ? bbs::kSessionConfig : 0u) | extra_flags);
  bbs::store_le16(c->session.data() + layout.cls, cls);
  c->account = a->record;
  // The id field is rebuilt over the stored record: zeroed, then at most 29 of its 30 bytes
  // filled, so it always ends in a NUL.
  std::memset(c->account.data(), 0, bbs::kAccountUserIdSize);
  std::memcpy(c->account.data(), a->userid.data(), std::min(a->userid.size(), bbs::kAccountUserIdSize - 1));
  if (a->ansi)
    c->account[bbs::kAccountAnsiByte] |= 1;
  else
    c->account[bbs::kAccountAnsiByte] &= uint8_t(~1u);
  c->scratch.assign(h.scratch_total, 0);
  c->fsd = {};
  // The channel that logs on is current, module or not.
  if (detail::g_active == &h) {
    g.current_channel = int16_t(channel);
    h.select(channel);
  }
  // Called last, when session, account, keys and scratch are all in place for the module to read.
  if (h.routines)
    if (auto r = h.routines->logon.get()) h.call_for(channel, [&] { r(); });
  return true;
}

bool Host::logged_on(int channel) const {
  const Channel* c = impl_->channel(channel);
  return c && c->logged_on;
}

std::string Host::userid(int channel) const {
  const Channel* c = impl_->channel(channel);
  return c ? c->userid : std::string();
}

// Order matters: the form ends first, unsaved, then the module's hang-up routine runs while the
// session is still intact, and only then is the channel cleared. A channel nobody is logged on to
// is cleared too.
void Host::hang_up(int channel) {
  Impl& h = *impl_;
  Channel* c = h.channel(channel);
  if (!c) return;
  if (c->form.running) h.end_form(channel, 0, false);
  if (c->logged_on && h.routines)
    if (auto r = h.routines->hang_up.get()) {
      g.current_channel = int16_t(channel);
      h.select(channel);
      r();
    }
  h.output.clear();  // nobody is there to read it
  h.clear_channel(channel);
  // The records just selected have been reset, so the channel must not stay current.
  if (h.selected == channel) h.select(-1);
}

void Host::disconnect(int channel) {
  if (!impl_->channel(channel)) return;
  hang_up(channel);
  if (impl_->sink) impl_->sink->on_hang_up(channel);
}

void Host::receive(int channel, std::string_view bytes) {
  Impl& h = *impl_;
  Channel* c = h.channel(channel);
  if (!c) return;
  uint64_t generation = c->generation;
  for (char b : bytes) {
    h.process_byte(channel, uint8_t(b));
    // Each byte is dealt with completely before the next. For "A\rB", the line "A" is dispatched
    // first, so if it starts a form, "B" is typed into that form.
    h.drain();
    // The remaining bytes were typed by a caller who is gone and must not reach the next one.
    if (c->generation != generation) return;  // hung up while handling the byte
    // A routine asked for by this byte runs before the next byte arrives.
    if (auto r = c->routine) h.call_for(channel, [&] { r(); });
    if (c->generation != generation) return;
  }
}

// One round of background work: each active channel routine once, in channel order, then the
// timers that are due.
void Host::run_cycle() {
  Impl& h = *impl_;
  // Channels in order; a routine started meanwhile on a later channel runs
  // in this cycle too.
  for (int last = -1;;) {
    auto it = std::upper_bound(h.routine_channels.begin(), h.routine_channels.end(), last);
    if (it == h.routine_channels.end()) break;
    const int n = *it;
    last = n;
    if (auto r = h.channels[std::size_t(n)].routine) h.call_for(n, [&] { r(); });
  }
  // Pruned after the walk, not during it, since routines may add channels while they run. Clearing
  // the flag lets the channel be listed again.
  std::erase_if(h.routine_channels, [&](int n) {
    if (h.channels[std::size_t(n)].routine) return false;
    h.routine_listed[std::size_t(n)] = 0;
    return true;
  });
  if (h.timers.empty()) return;
  auto now = h.clock->now();
  // Due timers are taken out before any of them runs, so a routine can set a new timer without
  // upsetting the loop, and that timer waits for a later cycle even if it is due immediately.
  std::vector<Timer> due;
  for (auto it = h.timers.begin(); it != h.timers.end();) {
    if (it->due <= now) {
      due.push_back(*it);
      it = h.timers.erase(it);
    } else {
      ++it;
    }
  }
  std::sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) {
    // Equal due times run in the order of their sequence numbers, which std::sort alone would not
    // keep.
    return a.due != b.due ? a.due < b.due : a.seq < b.seq;
  });
  for (const Timer& t : due) h.call_for(-1, [&] { t.routine(); });
}

// Tells the caller how long it may wait before run_cycle has work. An active channel routine wants
// every cycle, so the answer is now; nullopt means nothing is pending.
std::optional<Clock::time_point> Host::next_deadline() const {
  for (int n : impl_->routine_channels)
    if (impl_->channels[std::size_t(n)].routine) return impl_->clock->now();
  std::optional<Clock::time_point> next;
  for (const auto& t : impl_->timers)
    if (!next || t.due < *next) next = t.due;
  return next;
}

void Host::enter_module(int channel) {
  Impl& h = *impl_;
  Channel* c = h.channel(channel);
  if (!c || !c->logged_on || !h.routines) return;
  auto layout = detail::session_layout(h.options.flavour);
  // The state is set before the input routine runs, so the module sees the user as inside. With no
  // input routine the state stays set.
  bbs::store_le16(c->session.data() + layout.state, int16_t(h.module_number));
  bbs::store_le16(c->session.data() + layout.substate, 0);
  auto input = h.routines->input.get();
  if (!input) return;
  uint64_t generation = c->generation;
  // The first call has no typed line, so the module sees a word count of 0 and can show its
  // opening screen.
  h.set_line("");
  g.current_channel = int16_t(channel);
  h.select(channel);
  int16_t r = input();
  h.deliver_output(channel);
  if (c->generation == generation && r == 0) {
    bbs::store_le16(c->session.data() + layout.state, 0);
    bbs::store_le16(c->session.data() + layout.substate, 0);
    if (h.shell) h.shell->on_module_exit(channel);
  }
  // Handles lines completed during the call; inside a running drain this does nothing and the
  // outer loop takes them.
  h.drain();
}

void Host::send(int channel, std::string_view bytes) { impl_->to_terminal(channel, bytes); }

void Host::set_echo(int channel, EchoMode mode) {
  if (Channel* c = impl_->channel(channel)) c->echo = mode;
}

void Host::set_screen_size(int channel, int cols, int rows) {
  Channel* c = impl_->channel(channel);
  if (!c) return;
  c->cols = cols;
  c->rows = rows;
  // A form still held gets the new size, but nothing is sent here, so the screen changes only when
  // the form next draws.
  if (c->form.form) c->form.form->set_screen_size(cols, rows);
}

// ---- what the host sees ----

namespace {
// For accessors that have no sensible answer for a bad number and so throw, unlike logged_on or
// userid, which answer false or empty.
Channel& must(Host::Impl& h, int n) {
  Channel* c = h.channel(n);
  if (!c) throw HostError("no channel " + std::to_string(n));
  return *c;
}
}  // namespace

// These are views of the channel's live storage, not copies: writes are seen by the module at
// once, and a hang-up or logon changes the contents under the caller.
std::span<uint8_t, 64> Host::session_record(int channel) { return must(*impl_, channel).session; }
std::span<uint8_t, 256> Host::account_record(int channel) { return must(*impl_, channel).account; }

int16_t Host::session_class(int channel) const {
  // The fields lie at different offsets in different flavours and are stored little-endian, so
  // they are reached through the layout and the load and store helpers, never as a struct.
  return bbs::load_le16(must(*impl_, channel).session.data() + detail::session_layout(impl_->options.flavour).cls);
}
uint32_t Host::session_flags(int channel) const {
  return bbs::load_le32(must(*impl_, channel).session.data() + detail::session_layout(impl_->options.flavour).flags);
}
int16_t Host::session_state(int channel) const {
  return bbs::load_le16(must(*impl_, channel).session.data() + detail::session_layout(impl_->options.flavour).state);
}
int16_t Host::session_substate(int channel) const {
  return bbs::load_le16(must(*impl_, channel).session.data() +
                        detail::session_layout(impl_->options.flavour).substate);
}
void Host::set_session_class(int channel, int16_t v) {
  bbs::store_le16(must(*impl_, channel).session.data() + detail::session_layout(impl_->options.flavour).cls, v);
}
void Host::set_session_flags(int channel, uint32_t v) {
  bbs::store_le32(must(*impl_, channel).session.data() + detail::session_layout(impl_->options.flavour).flags, v);
}
void Host::set_session_state(int channel, int16_t v) {
  bbs::store_le16(must(*impl_, channel).session.data() + detail::session_layout(impl_->options.flavour).state, v);
}
void Host::set_session_substate(int channel, int16_t v) {
  bbs::store_le16(must(*impl_, channel).session.data() + detail::session_layout(impl_->options.flavour).substate, v);
}

std::string Host::input_line(int channel) const { return must(*impl_, channel).line; }
bool Host::interceptor_installed(int channel) const {
  return must(*impl_, channel).interceptor != nullptr;
}
int16_t Host::channel_mode(int channel) const { return must(*impl_, channel).mode; }
bool Host::form_running(int channel) const { return must(*impl_, channel).form.running; }
bool Host::channel_routine_active(int channel) const {
  return must(*impl_, channel).routine != nullptr;
}
// The globals describe the active host only, so any other host answers -1.
int Host::current_channel() const { return detail::g_active == impl_.get() ? g.current_channel : -1; }

// Offers a line to the global handlers alone, as the first step of dispatch does, but without
// telling the shell. It stops at the first taker or when the channel is hung up, and returns
// whether a handler took the line.
bool Host::offer_global_command(int channel, std::string_view line) {
  Impl& h = *impl_;
  Channel* c = h.channel(channel);
  if (!c || !c->logged_on) return false;
  const uint64_t generation = c->generation;
  bool taken = false;
  for (std::size_t i = 0; i < h.handlers.size() && !taken; ++i) {
    h.set_line(line);
    g.current_channel = int16_t(channel);
    h.select(channel);
    taken = h.handlers[i]() != 0;
    h.deliver_output(channel);
    if (c->generation != generation) break;
  }
  h.drain();
  return taken;
}

std::size_t Host::allocation_count() const { return impl_->allocations.size(); }
void* Host::allocation(std::size_t i) const {
  return i < impl_->allocations.size() ? impl_->allocations[i].first.get() : nullptr;
}
std::size_t Host::allocation_size(std::size_t i) const {
  return i < impl_->allocations.size() ? impl_->allocations[i].second : 0;
}
void* Host::last_allocation_of(std::size_t bytes) const {
  // Searched from the newest back, so of several blocks with the same size the latest is returned.
  for (auto it = impl_->allocations.rbegin(); it != impl_->allocations.rend(); ++it)
    if (it->second == bytes) return it->first.get();
  return nullptr;
}
std::size_t Host::scratch_size() const { return impl_->scratch_total; }
std::size_t Host::selection_count() const { return impl_->selections; }

// ---- data files ----

namespace {

// The store for a data-file name: the open one, or one opened for the call.
DataStore* store_for(Host::Impl& h, std::string_view file_name, std::unique_ptr<DataStore>& temp,
                     std::string* error) {
  // An open store is reused. Otherwise temp owns the one opened here, and the returned pointer is
  // valid only while the caller's temp lives.
  if (file_name == kGenericDatabaseFile) return h.generic->store.get();
  for (auto& d : h.data_files)
    if (!d->closed && d->store && d->name == file_name) return d->store.get();
  if (!valid_data_name(file_name)) {
    if (error) *error = "bad data file name \"" + std::string(file_name) + "\"";
    return nullptr;
  }
  temp = DataStore::open(h.options.data_dir / std::string(file_name), 0, {}, error);
  return temp.get();
}

}  // namespace

std::optional<std::vector<uint8_t>> Host::read_record(std::string_view file_name,
                                                      std::string_view userid,
                                                      std::string_view module_name) {
  std::unique_ptr<DataStore> temp;
  std::string error;
  DataStore* s = store_for(*impl_, file_name, temp, &error);
  if (!s) return std::nullopt;
  // A blank record is filled with just the key fields so that key_of can build the key from it.
  // The extra 64 bytes leave room for the id even when records are very short.
  std::vector<uint8_t> key(std::size_t(s->record_length()) + 64, 0);
  std::memcpy(key.data(), userid.data(), std::min<std::size_t>(userid.size(), 29));
  // A second key part starts where the first ends. With parts of 30 and 25 bytes, the module name
  // goes to offset 30 and is cut to 24 characters, leaving a NUL.
  if (s->keys().size() > 1)
    std::memcpy(key.data() + s->keys()[0], module_name.data(),
                std::min<std::size_t>(module_name.size(), std::size_t(s->keys()[1] - 1)));
  auto found = s->find(s->key_of(key.data()), &error);
  if (!found) return std::nullopt;
  return std::move(found->data);
}

bool Host::write_record(std::string_view file_name, std::span<const uint8_t> record,
                        std::string* error) {
  std::unique_ptr<DataStore> temp;
  DataStore* s = store_for(*impl_, file_name, temp, error);
  if (!s) return false;
  // The store reads a full record from the bare pointer, so a shorter one would be read past its
  // end.
  if (record.size() != std::size_t(s->record_length())) {
    if (error)
      *error = s->name() + ": holds records of " + std::to_string(s->record_length()) +
               " bytes, not " + std::to_string(record.size());
    return false;
  }
  return s->put(record.data(), error);
}

long Host::record_count(std::string_view file_name) {
  std::unique_ptr<DataStore> temp;
  std::string error;
  DataStore* s = store_for(*impl_, file_name, temp, &error);
  return s ? s->count(&error) : -1;
}

// Works on stores that are already open; one opened just for this call would be closed again
// before any write. Returns false if there is none.
bool Host::fail_next_writes(std::string_view file_name, int n) {
  Impl& h = *impl_;
  DataStore* s = nullptr;
  if (file_name == kGenericDatabaseFile) s = h.generic->store.get();
  for (auto& d : h.data_files)
    if (!s && !d->closed && d->store && d->name == file_name) s = d->store.get();
  if (!s) return false;
  s->fail_next_writes(n);
  return true;
}

const std::filesystem::path& Host::data_dir() const { return impl_->options.data_dir; }
Flavour Host::flavour() const { return impl_->options.flavour; }

}  // namespace minibbs

// ---- the C entry points the module finds in the executable ----

extern "C" const void* bbs_host_services(uint32_t flavour, uint32_t version, uint32_t size) {
  using minibbs::detail::g_active;
  // The module calls this while its entry point runs. A null answer comes with a reason in
  // services_refusal, which load_module puts into its error message.
  if (!g_active) return nullptr;
  minibbs::Host::Impl& h = *g_active;
  minibbs::Flavour mine = h.options.flavour;
  if (flavour != uint32_t(mine)) {
    h.services_refusal = std::string("was built for ") + bbs::flavour_name(flavour) +
                         " but this host is " + minibbs::flavour_host_name(mine);
    return nullptr;
  }
  // A module may ask for an older version or a smaller table than the host has, but not for more,
  // since it would then call entries past the table's end.
  if (version > bbs::kHostServicesVersion || size > minibbs::detail::services_table_size()) {
    h.services_refusal = "asks for host services version " + std::to_string(version) + " (" +
                         std::to_string(size) + " bytes), but this host has version " +
                         std::to_string(bbs::kHostServicesVersion) + " (" +
                         std::to_string(minibbs::detail::services_table_size()) + " bytes)";
    return nullptr;
  }
  return minibbs::detail::services_table_of(mine);
}

extern "C" const void* channelio_services(uint32_t version, uint32_t size) {
  using minibbs::detail::g_active;
  const void* table = minibbs::detail::channel_services_table();
  // The table starts with its own size in bytes, which is the limit for the size a module may ask
  // for.
  uint32_t have = *static_cast<const uint32_t*>(table);
  if (!g_active) return nullptr;
  if (version > bbs::kChannelServicesVersion || size > have) {
    g_active->services_refusal = "asks for channel services version " + std::to_string(version) +
                                 " (" + std::to_string(size) + " bytes), but this host has version " +
                                 std::to_string(bbs::kChannelServicesVersion) + " (" +
                                 std::to_string(have) + " bytes)";
    return nullptr;
  }
  return table;
}
