// The host's inner state and the helpers its files share: the process-wide
// variables the service tables point at, a channel's state, open files and
// HostImpl, with call_module, the one way the host calls into the module.
// Private to the host's own files (minibbs/*.cpp); tests that look inside the
// host include this header and no other private one.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/channel_io.h"
#include "host/host_types.h"
#include "minibbs/channels/channel_library.h"
#include "minibbs/channels/host.h"
#include "minibbs/channels/idle.h"
#include "minibbs/channels/services.h"
#include "minibbs/forms/form.h"
#include "minibbs/storage/accounts.h"
#include "minibbs/storage/data_store.h"
#include "minibbs/storage/message_file.h"
#include "minibbs/text/ascii.h"

namespace minibbs {

namespace detail {

// The variables whose addresses the service tables hand out. Process-wide,
// constant-initialised; they describe the active host.
struct Globals {
  int16_t current_channel = -1;
  int16_t channel_count = 0;
  int16_t word_count = 0;
  char* const* words = nullptr;
  uint8_t* current_user = nullptr;
  uint8_t* current_account = nullptr;
  bbs::data_file* generic_database = nullptr;
  bbs::fsd_session_record* fsd_session = nullptr;
  void* scratch_area = nullptr;
  const char* operator_key = kOperatorKey;
  char scratch_text[2048] = {};  // the module's scratch_text
};
extern Globals g;
extern HostImpl* g_active;

// The active host for a service call; with none active, logs on stderr that
// `service` was called and returns null.
HostImpl* active_host(const char* service);

// The host service table of each flavour, by code; services_table.cpp, built
// once per flavour, defines its own.
template <uint32_t Code>
const void* services_table();
#define BBS_FLAVOUR(name, code, ...) template <> const void* services_table<code>();
#include "host/flavours.def"
const void* channel_services_table();
// The flavour's service table and session layout (flavour.cpp); the tables of
// all flavours have one size.
const void* services_table_of(Flavour f);
uint32_t services_table_size();
bbs::SessionLayout session_layout(Flavour f);

}  // namespace detail

// A data file the module opened (or the generic database).
struct OpenDataFile {
  bbs::data_file handle{};          // what the module sees; handle.record -> buffer
  std::vector<uint8_t> buffer;      // the file's own record buffer
  std::unique_ptr<storage::DataStore> store;  // null for a file that could not be opened
  std::string name;                 // as the module named it
  std::optional<int64_t> current;   // the current record
  bool closed = false;
};

struct OpenMessageFile {
  std::unique_ptr<storage::MessageFile> file;  // null when it could not be loaded
  std::string name;
  bool closed = false;
};

// The full-screen form of a channel, from fsd_room(mode 1) to the next form.
struct FormState {
  int16_t template_number = -1;
  std::string field_list;
  std::vector<forms::Field> fields;
  std::vector<char> answers;   // copy of the block handed to fsd_prepare
  std::string shown;           // the text handed to fsd_show
  std::unique_ptr<forms::Form> form;
  bbs::fsd_verify_routine verify = nullptr;
  bbs::fsd_done_routine done = nullptr;
  bool running = false;
};

// A user's keys, upper-cased once when they are set, so asking for one is an
// ASCII case-fold compare against a few short fixed entries with no
// allocation. Keys past the fixed entries, and any longer than a key name may
// be (a data file written by other means), are kept in a list searched after.
class KeySet {
 public:
  static constexpr std::size_t kWidth = storage::kMaxKeyNameLength;  // a fixed entry's longest name
  static constexpr std::size_t kFixed = 16;  // fixed entries
  void assign(const std::vector<std::string>& keys);
  // True if a key matches `name` ignoring ASCII case.
  bool has(const char* name) const {
    // An entry is zero-padded past its name, so a longer asked name fails at
    // the padding, and one as long as the width at the entry's last byte.
    for (std::size_t e = 0; e < count_; ++e)
      if (folds_to(name, fixed_[e].data())) return true;
    for (const auto& k : rest_)
      if (folds_to(name, k.c_str())) return true;
    return false;
  }

 private:
  // True if `name` upper-cased is `key` (upper-cased already).
  static bool folds_to(const char* name, const char* key) {
    for (std::size_t i = 0;; ++i) {
      const char a = name[i];
      if (a != key[i] && text::ascii::upper(a) != key[i]) return false;  // asked in upper case: no fold
      if (a == 0) return true;
    }
  }

  std::array<std::array<char, kWidth + 1>, kFixed> fixed_{};  // zero-padded
  std::size_t count_ = 0;
  std::vector<std::string> rest_;  // upper-cased
};

// One channel: the caller, their records, and the channel library's state.
struct Channel : ChannelLibraryState {
  bool logged_on = false;
  std::string userid;
  KeySet keys;
  std::array<uint8_t, bbs::kSessionRecordSize> session{};
  std::array<uint8_t, bbs::kAccountRecordSize> account{};
  std::deque<std::string> completed;  // completed lines not yet dispatched
  bbs::channel_routine routine = nullptr;
  std::vector<uint8_t> scratch;
  bool scratch_withheld = false;  // a test's: the module sees no scratch area
  bbs::fsd_session_record fsd{};
  FormState form;
  int cols = 80, rows = 24;
  // What a form needs of the screen (from its template), while one is running.
  int form_cols = 0, form_rows = 0;
  std::string transport = "telnet", terminal_type;  // kept for the connection
  ChannelOutput* output = nullptr;  // the connection's own, kept like the transport
  std::string peer_address;                          // the caller's, for the logon's record
  uint64_t generation = 0;          // bumped when the channel is cleared
};

// Selections need not pair: the stacks keep this many entries and forget the oldest.
inline constexpr std::size_t kSelectionDepth = 16;

// A stack of selections held in a fixed ring: a push past the depth forgets
// the oldest entry; nothing is allocated.
template <typename T>
class SelectionStack {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  void push(T* item) {
    if (count_ == kSelectionDepth) {
      items_[head_] = item;
      head_ = (head_ + 1) % kSelectionDepth;
    } else {
      items_[(head_ + count_++) % kSelectionDepth] = item;
    }
  }
  // The newest entry, taken off; the stack must not be empty.
  T* pop() { return items_[(head_ + --count_) % kSelectionDepth]; }
  // Drops every entry that is `item`, keeping the others in order.
  void erase(const T* item) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      T* e = items_[(head_ + i) % kSelectionDepth];
      if (e != item) items_[(head_ + kept++) % kSelectionDepth] = e;
    }
    count_ = kept;
  }
  void clear() { head_ = count_ = 0; }

 private:
  std::array<T*, kSelectionDepth> items_{};
  std::size_t head_ = 0, count_ = 0;
};

struct Timer {
  Clock::time_point due;
  uint64_t seq;
  bbs::timer_routine routine;
};

// What call_module does with the module's output once the routine returns.
enum class After : uint8_t {
  dispatch_lines,  // delivers it to the channel, then dispatches completed lines
  deliver,  // delivers it; completed lines wait for the caller's dispatch_completed_lines
  discard,  // drops it: nobody is there to read it
  keep,     // leaves it in the buffer (a form's verify, in the middle of a key)
};

class detail::HostImpl {
 public:
  explicit HostImpl(HostOptions o);
  ~HostImpl();

  // ---- helpers used by the services ----
  void log(const std::string& line);
  // A failed write, logged with the line and user of `channel` (the form
  // being saved, else the current channel) when it has a caller.
  void write_fault(const std::string& text, int channel = -2);
  // Records the first error that makes the module's start-up fail.
  void load_error(const std::string& what);
  bool loading = false;
  Channel* channel(int n) {
    return n >= 0 && std::size_t(n) < channels.size() ? &channels[std::size_t(n)] : nullptr;
  }
  // channel(n), logging "<service>: no channel n" when there is none.
  Channel* channel_or_log(int n, const char* service) {
    Channel* c = channel(n);
    if (!c) log(std::string(service) + ": no channel " + std::to_string(n));
    return c;
  }
  bbs::SessionLayout layout() const { return detail::session_layout(options.flavour); }
  // Makes channel n the one the module sees (session, account, scratch, form):
  // a few pointers set, with no channel the blank records.
  void select(int n) {
    Channel* c = channel(n);
    if (!c) return select_none();
    detail::g.current_user = c->session.data();
    detail::g.current_account = c->account.data();
    detail::g.scratch_area = c->scratch_withheld ? nullptr
                             : c->scratch.empty() ? blank_scratch.data()
                                                  : c->scratch.data();
    detail::g.fsd_session = &c->fsd;
    selected = n;
    selected_channel = c;
  }
  void select_none();
  // Calls a module routine for channel n (-1: none) the way every call into
  // the module goes: makes n the current channel and selects its records,
  // runs `routine`, then deals with the output as `after` says. False when
  // channel n was cleared meanwhile (hung up): the caller must leave it be.
  template <typename F>
  bool call_module(int n, F&& routine, After after = After::dispatch_lines);

  // channel_library.cpp: output to the terminal and typed bytes
  // The module's output buffer to channel n's terminal; most calls into the
  // module leave it empty, and then this is one test.
  void deliver_output(int n) {
    if (!output.empty()) deliver_module_output(n);
  }
  void deliver_module_output(int n);
  // Output for the terminal: paged output (and all output while the More
  // prompt is up) goes through the channel's pager first.
  void to_terminal(int n, std::string_view bytes, bool paged = false);
  // Straight to the sink, past the pager (LF -> CR LF).
  void write_terminal(int n, Channel& c, std::string_view bytes);
  // Bytes ready for the terminal (no LF, or LF already CR LF) through the
  // output layer to the sink: the one path of every echoed key.
  void pass_to_sink(int n, Channel& c, std::string_view bytes);
  // Output through the channel's pager.
  void page(int n, Channel& c, std::string_view bytes, bool paged);
  PageSize page_of(const Channel& c) const { return page_size(c.mode, c.cols, c.rows); }
  // Keeps `text` as the channel's prompt when it ends part-way through a line.
  void note_prompt(Channel& c, std::string_view text);
  // The kept prompt again, on a line of its own; with redraw_line, over the
  // current terminal line and followed by the input line.
  void prompt_again(int n, bool redraw_line);
  // The output layer's kind and plainness from the account and terminal type.
  void update_terminal(Channel& c);
  // The black screen (OSC 11, 10) while `on`, the terminal's own colours
  // (OSC 111, 110) when it goes off again; nothing when nothing changes.
  void call_colours(int n, Channel& c, bool on);
  // Why the caller's terminal may not have the black screen now; "" when it may.
  std::string dark_screen_refusal(const Channel& c) const;
  // The host's own text: it always starts in the terminal's own colours.
  void host_text(int n, Channel& c, std::string_view text, bool paged);
  // A notice of the host's over the caller's current terminal line, which
  // then comes back: the prompt it held and the typed line as shown. Every
  // row the line took (it may have wrapped at the screen's width) is cleared.
  std::string notice_over_line(const Channel& c, std::string_view text) const;
  // Where the host's text begins when a form fills the screen: below it,
  // in the terminal's own colours.
  std::string below_form(const Channel& c) const;
  // The module's send_text: a text that starts a new terminal line, and the
  // blank erase of a colour preview, are drawn in the terminal's own colours.
  void module_text(int n, Channel& c, std::string_view text);
  void process_byte(int n, uint8_t b);
  void library_char(int n, Channel& c, int ch, bool echo);
  // dispatch.cpp: completed lines
  void dispatch_completed_lines();
  void dispatch(int n, const std::string& line);
  void set_line(std::string_view line);
  struct Offered {
    bool taken = false;  // a handler took the line
    bool gone = false;   // the channel was hung up meanwhile
  };
  Offered offer_to_handlers(int n, std::string_view line);
  // The module's input routine with `line`; its 0 puts the caller back at the host's top level.
  void run_input(int n, std::string_view line);
  // form_services.cpp
  void end_form(int n, int16_t flag, bool saved);
  // The channel whose saved form's completion routine is running (-1: none),
  // so the records it writes are reported with who saved them.
  int saving_form = -1;
  void report_form_write(const std::string& file, const std::string& key);
  // data_services.cpp
  OpenDataFile* data(bbs::data_file* f);
  OpenDataFile* open_data(const std::string& name, int record_length);
  // module_loader.cpp
  void unload_module();
  // host.cpp
  void clear_channel(int n);
  // The connection is gone: a running form ends with done(0), routine 6, the channel is cleared.
  void hang_up(int n);
  // Warnings and cuts of idle callers that are due.
  void run_idle();
  // form_services.cpp: ends the running form with a message when the screen
  // is smaller than its template needs; true when it did.
  bool end_form_if_too_big(int n);

  HostOptions options;
  std::unique_ptr<Clock> own_clock;
  Clock* clock;
  OutputSink* sink = nullptr;  // for channels without an output of their own
  // Bytes for channel `n`'s terminal as they are: to its own output, else the host-wide sink.
  [[gnu::always_inline]] void emit(int n, Channel& c, std::string_view bytes) {
    if (c.output) c.output->output(bytes);
    else if (sink) sink->on_output(n, bytes);
  }
  // The host wants the channel's connection closed.
  void report_hang_up(int n) {
    if (ChannelOutput* out = channels[std::size_t(n)].output) out->hung_up();
    else if (sink) sink->on_hang_up(n);
  }
  Shell* shell = nullptr;
  std::unique_ptr<storage::AccountStore> accounts;
  std::vector<Channel> channels;
  // The channel of each session by upper-cased user-id: a logon checks it
  // instead of visiting every channel.
  std::unordered_map<std::string, int> online;
  std::vector<uint8_t> blank_session, blank_account;  // current when no channel is
  std::vector<uint8_t> blank_scratch;
  bbs::fsd_session_record blank_fsd{};
  int selected = -1;  // channel whose records are current
  Channel* selected_channel = nullptr;  // its entry (the table is sized once, at start)

  // module
  void* dl = nullptr;
  std::filesystem::path module_path, module_dir;
  bbs::module_routines* routines = nullptr;
  int module_number = 0;
  std::string services_refusal;
  std::string first_load_error;
  std::vector<std::pair<std::string, bbs::text_variable_routine>> text_vars;
  std::vector<bbs::global_command_routine> handlers;
  uint32_t scratch_total = 0;
  std::size_t selections = 0;  // select_data_file and select_message_file calls
  std::vector<std::pair<std::unique_ptr<uint8_t[]>, std::size_t>> allocations;
  std::string title_from_definition;
  bool shut = false;

  // output buffer
  std::string output;

  // message files
  std::vector<std::unique_ptr<OpenMessageFile>> message_files;
  OpenMessageFile* current_messages = nullptr;
  SelectionStack<OpenMessageFile> message_stack;

  // data files
  std::unique_ptr<OpenDataFile> generic;
  std::vector<std::unique_ptr<OpenDataFile>> data_files;
  OpenDataFile* current_data = nullptr;
  SelectionStack<OpenDataFile> data_stack;

  // command-line parse of the line being handled
  // Both buffers keep their capacity from line to line: once they have grown
  // to the longest line, a parse allocates nothing.
  static constexpr std::size_t kMaxWords = 32;
  std::string parse_line;
  std::string word_text;  // the line again, a NUL after each word
  std::array<char*, kMaxWords + 1> word_ptrs{};
  std::size_t parse_pos = 0;

  // timing
  IdleDeadlines idle;
  std::vector<Timer> timers;
  uint64_t timer_seq = 0;

  bool draining = false;

  // Channels that may have completed lines or a channel routine, in channel
  // order, so a byte or a cycle visits only those; each entry is dropped once
  // its channel has nothing left. The flags say which channels are listed.
  std::vector<int> line_channels, routine_channels;
  std::vector<uint8_t> line_listed, routine_listed;
  // Lists channel n (in order) unless it is listed already.
  static void list_channel(std::vector<int>& list, std::vector<uint8_t>& listed, int n);
  // Queues a completed line of channel n for dispatch.
  void queue_line(int n, std::string&& line);
  // Records that channel n has a routine now.
  void note_routine(int n) { list_channel(routine_channels, routine_listed, n); }
};

template <typename F>
bool detail::HostImpl::call_module(int n, F&& routine, After after) {
  const Channel* c = channel(n);
  const uint64_t generation = c ? c->generation : 0;
  detail::g.current_channel = int16_t(n);
  select(n);
  routine();
  switch (after) {
    case After::dispatch_lines:
      deliver_output(n);
      dispatch_completed_lines();
      break;
    case After::deliver:
      deliver_output(n);
      break;
    case After::discard:
      output.clear();
      break;
    case After::keep:
      break;
  }
  return !c || c->generation == generation;
}

using detail::HostImpl;

}  // namespace minibbs
