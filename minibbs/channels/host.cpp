// The host itself: construction and the process-wide variables, the
// accounts, logon and hang-up, channel routines and timers.
// Where the rest lives: docs/architecture.md, "Where things are".
#include "minibbs/channels/host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "minibbs/channels/host_state.h"
#include "minibbs/text/sgr.h"

namespace minibbs {

using namespace minibbs::text;
using namespace minibbs::storage;

namespace detail {
// One set of module-visible variables serves the whole process, so only the active host may fill
// it. Its record pointers lead into that host's own storage.
Globals g;
// Set by the first Host built while it is null and cleared by that Host's destructor. A second
// Host built meanwhile leaves both this and g alone.
HostImpl* g_active = nullptr;

// With no host active there is no log to write to, so the complaint goes to stderr. The services
// test the result for null and return early.
HostImpl* active_host(const char* service) {
  if (!g_active) std::fprintf(stderr, "minibbs: %s called with no host active\n", service);
  return g_active;
}
}  // namespace detail

using detail::g;

namespace {

// Opens the store, sizes the record buffer and is told in the handle, so the three agree. It must
// fit the handle's int16_t.
constexpr int kGenericRecordLength = 1024;

// The operator key gives a session the config flag, at logon and whenever the
// keys of a logged-on account change.
bool holds_operator_key(const std::vector<std::string>& keys) {
  // Going through c_str() cuts a key at its first NUL, the same reading KeySet::assign uses.
  for (const auto& k : keys)
    if (ascii::equal_ignoring_case(k.c_str(), kOperatorKey)) return true;
  return false;
}

}  // namespace

// ---- HostImpl ----

HostImpl::HostImpl(HostOptions o)
    : options(std::move(o)), idle(std::size_t(std::clamp(options.channels, 1, kMaxChannels))) {
  if (!options.clock) own_clock = std::make_unique<SystemClock>();
  clock = options.clock ? options.clock : own_clock.get();
  // The idle deadlines were sized in the initialiser list, ahead of this check, hence the clamp
  // there: a count of 0 sizes them for one channel and is then refused here.
  if (options.channels < 1 || options.channels > kMaxChannels)
    throw HostError("the number of channels must be 1.." + std::to_string(kMaxChannels) + ", not " +
                    std::to_string(options.channels));
  if (!bbs::is_flavour(uint32_t(options.flavour)))
    throw HostError("unknown host flavour " + std::to_string(uint32_t(options.flavour)));
  std::error_code ec;
  // An existing directory is no error to create_directories, which then merely returns false. So
  // ec and the is_directory test decide, not the return value.
  std::filesystem::create_directories(options.data_dir, ec);
  if (ec || !std::filesystem::is_directory(options.data_dir))
    throw HostError(options.data_dir.string() + ": cannot create the data directory" +
                    (ec ? " (" + ec.message() + ")" : std::string()));
  std::string error;
  accounts = AccountStore::open(options.data_dir / kAccountsFile, &error);
  if (!accounts) throw HostError(error);
  generic = std::make_unique<OpenDataFile>();
  generic->name = kGenericDatabaseFile;
  generic->store =
      DataStore::open(options.data_dir / kGenericDatabaseFile, kGenericRecordLength, kGenericKey, &error);
  if (!generic->store) throw HostError(error);
  generic->buffer.assign(kGenericRecordLength, 0);
  // The handle points into the buffer, so the buffer gets its full size first and must not be
  // resized while the handle is in use.
  generic->handle.record = generic->buffer.data();
  generic->handle.record_length = int16_t(kGenericRecordLength);
  channels.resize(std::size_t(options.channels));
  line_listed.assign(channels.size(), 0);
  routine_listed.assign(channels.size(), 0);
  // These stand in for a caller's records while no channel is selected. select_none hands out
  // their addresses, so they get their size once, here.
  blank_session.assign(bbs::kSessionRecordSize, 0);
  blank_account.assign(bbs::kAccountRecordSize, 0);
  blank_scratch.assign(16, 0);
}

HostImpl::~HostImpl() = default;

void HostImpl::log(const std::string& line) {
  if (options.log)
    options.log(line);
  else
    std::fprintf(stderr, "minibbs: %s\n", line.c_str());
}

// An n of -2 means the channel the write was for: the one whose form is being saved, else the
// selected one. With saving_form 3, -2 becomes 3 and the text gains the "form was not saved"
// prefix. Any other negative n, or a channel with nobody logged on, ends in the host's log.
void HostImpl::write_fault(const std::string& text, int n) {
  if (n == -2) n = saving_form >= 0 ? saving_form : selected;
  const Channel* c = n >= 0 ? channel(n) : nullptr;
  if (c && c->logged_on && options.fault) {
    options.fault(n, c->userid, saving_form == n ? "the form was not saved: " + text : text);
    return;
  }
  log(text);
}

// Each error is logged, but only the first one during a load is kept, so errors that follow it
// cannot overwrite it.
void HostImpl::load_error(const std::string& what) {
  log(what);
  if (loading && first_load_error.empty()) first_load_error = what;
}

// A key is its text up to the first NUL, as the module would read it.
void KeySet::assign(const std::vector<std::string>& keys) {
  // The slots are zeroed first because a name is copied without a NUL: a short key written over a
  // longer one would keep the old tail. A name of exactly kWidth characters fills its slot with no
  // NUL at all. Longer names, and those past the first kFixed, go to rest_.
  fixed_ = {};
  count_ = 0;
  rest_.clear();
  for (const auto& k : keys) {
    std::string name(k.c_str());
    for (char& ch : name) ch = ascii::upper(ch);
    if (name.size() <= kWidth && count_ < kFixed)
      std::memcpy(fixed_[count_++].data(), name.data(), name.size());
    else
      rest_.push_back(std::move(name));
  }
}

// The blanks are zeroed again on each call, since a module may have written through g's pointers
// while no channel was selected. g.current_channel is not touched here.
void HostImpl::select_none() {
  // No channel: zeroed records, so a reader sees class 0 and no user.
  std::fill(blank_session.begin(), blank_session.end(), 0);
  std::fill(blank_account.begin(), blank_account.end(), 0);
  std::fill(blank_scratch.begin(), blank_scratch.end(), 0);
  g.current_user = blank_session.data();
  g.current_account = blank_account.data();
  g.scratch_area = blank_scratch.data();
  g.fsd_session = &blank_fsd;
  // These two change together: -1 and null both say that no channel is selected. write_fault
  // counts on the -1 to fall back to the host's log.
  selected = -1;
  selected_channel = nullptr;
}

void HostImpl::clear_channel(int n) {
  Channel& c = channels[std::size_t(n)];
  // Must come before the reset below, which wipes the userid the entry is found by. An entry left
  // behind would make log_on refuse this user as logged on already.
  if (c.logged_on) online.erase(ascii::upper(c.userid));
  // The count survives the reset and grows by one, so a generation noted during the old session no
  // longer matches the channel.
  uint64_t generation = c.generation + 1;
  // The connection outlives the session: its screen and transport stay.
  int cols = c.cols, rows = c.rows;
  std::string transport = std::move(c.transport), terminal_type = std::move(c.terminal_type);
  ChannelOutput* own_output = c.output;
  // Everything not saved above is lost here, the form and the channel routine included; a new
  // field that must outlive the session has to be saved and put back as well. The channel may
  // still stand in routine_channels, and run_cycle drops it there once it sees no routine.
  c = Channel{};
  c.output = own_output;
  c.generation = generation;
  c.cols = cols;
  c.rows = rows;
  c.transport = std::move(transport);
  c.terminal_type = std::move(terminal_type);
  update_terminal(c);  // the connection's terminal kind, no account's setting
  idle.disarm(n);
  c.scratch.assign(scratch_total, 0);
}

// ---- Host ----

Host::Host(HostOptions options) : impl_(std::make_unique<HostImpl>(std::move(options))) {
  // Only the first host takes the process-wide variables. The channel number is set to -1 before
  // select(-1) points the records at the blanks.
  if (!detail::g_active) {
    detail::g_active = impl_.get();
    g.channel_count = int16_t(impl_->channels.size());
    g.generic_database = &impl_->generic->handle;
    g.current_channel = -1;
    impl_->select(-1);
  }
}

Host::~Host() {
  // Runs while this host is still the active one, as services called by the module find their host
  // through g_active.
  shut_down();
  // The pointers in g lead into impl_, which is destroyed after this body, so they are cleared
  // here. A host that never was active must not touch them, as they belong to another.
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

void Host::set_sink(OutputSink* sink) { impl_->sink = sink; }

const std::filesystem::path& Host::data_dir() const { return impl_->options.data_dir; }
Flavour Host::flavour() const { return impl_->options.flavour; }


void Host::set_channel_output(int channel, ChannelOutput* output) {
  // The bare pointer is kept, and clear_channel carries it over from one session to the next, so
  // the output must live until another one or null is set.
  if (Channel* c = impl_->channel(channel)) c->output = output;
}
void Host::set_shell(Shell* shell) { impl_->shell = shell; }

// ---- accounts ----

bool Host::create_account(std::string_view userid, const std::vector<std::string>& keys, bool ansi,
                          std::string* error) {
  return impl_->accounts->create(userid, keys, ansi, error);
}

std::optional<Account> Host::find_account(std::string_view userid) const {
  return impl_->accounts->find(userid);
}

// Returns "" when nothing is left, otherwise the files' names joined by commas, such as "A (3), B
// (cannot count)". Files that are closed or not keyed by user are passed over.
std::string Host::records_left_of(std::string_view userid) const {
  std::string held;
  for (const auto& f : impl_->data_files) {
    if (f->closed || !f->store || !f->store->keyed_by_user()) continue;
    std::string error;
    // Keyed by the user-id alone (a module's personal file): one look-up by
    // the key's index, not a count over the file, on the loop.
    long n;
    if (f->store->keys().size() == 1) {
      // An empty result means two things, and error tells them apart: found gives 1, not found
      // with no error gives 0, and a failed look-up gives -1.
      const bool found = f->store->find(ascii::upper(userid), &error).has_value();
      n = found ? 1 : error.empty() ? 0 : -1;
    } else {
      n = f->store->count_user_records(userid, &error);
    }
    if (n != 0)  // a look-up that fails is said too: better refused than inherited
      held += (held.empty() ? "" : ", ") + f->name + (n > 0 ? " (" + std::to_string(n) + ")" : " (cannot count)");
  }
  return held;
}

bool Host::delete_account(std::string_view userid, std::string* error) {
  HostImpl& h = *impl_;
  auto a = h.accounts->find(userid);
  if (!a) {
    // An old account's records with no account left: the module's deletion
    // routine clears them, so the name can be given again.
    if (std::string left = records_left_of(userid); !left.empty() && h.routines)
      if (auto r = h.routines->delete_account.get()) {
        // The routine takes a C string and a string_view need not end in a NUL, hence the copy.
        const std::string id(userid);
        h.call_module(-1, [&] { r(id.c_str()); }, After::deliver);
        // The files are asked again after the module's routine has run, so success rests on what
        // they hold now and not on the routine having been called.
        if (std::string still = records_left_of(userid); !still.empty()) {
          if (error) *error = "no account \"" + id + "\", and its old records in " + still + " could not be cleared";
          return false;
        }
        if (error) *error = "";
        return true;
      }
    if (error) *error = "no account \"" + std::string(userid) + "\"";
    return false;
  }
  // A logged-on channel works on its own copy of the account, so the account must stay until the
  // caller is gone. log_on stored the account's own spelling of the userid, which makes the plain
  // comparison enough.
  for (std::size_t n = 0; n < h.channels.size(); ++n)
    if (h.channels[n].logged_on && h.channels[n].userid == a->userid) {
      if (error) *error = "\"" + a->userid + "\" is logged on (channel " + std::to_string(n) + ")";
      return false;
    }
  if (h.routines)
    if (auto r = h.routines->delete_account.get())
      h.call_module(-1, [&] { r(a->userid.c_str()); }, After::deliver);
  // The account goes last, so the module's deletion routine runs while it still exists.
  return h.accounts->remove(a->userid, error);
}

bool Host::set_password_hash(std::string_view userid, std::string_view hash) {
  return impl_->accounts->set_hash(userid, hash);
}

bool Host::set_account_keys(std::string_view userid, const std::vector<std::string>& keys) {
  if (!impl_->accounts->set_keys(userid, keys)) return false;
  // Sessions hold the stored spelling of the userid, not the one given here, so the account is
  // looked up to compare like with like.
  auto a = impl_->accounts->find(userid);
  const bool sysop = holds_operator_key(keys);
  const std::size_t flags_at = impl_->layout().flags;
  for (auto& c : impl_->channels) {
    if (!c.logged_on || !a || c.userid != a->userid) continue;
    c.keys.assign(keys);
    // Only the config bit changes. The other flags, among them the extra_flags given at logon,
    // keep their values.
    const uint32_t flags = bbs::load_le32(c.session.data() + flags_at);
    bbs::store_le32(c.session.data() + flags_at,
                    sysop ? flags | bbs::kSessionConfig : flags & ~bbs::kSessionConfig);
  }
  return true;
}

bool Host::set_account_ansi(std::string_view userid, bool ansi) {
  if (!impl_->accounts->set_ansi(userid, ansi)) return false;
  auto a = impl_->accounts->find(userid);
  for (auto& c : impl_->channels)
    if (c.logged_on && a && c.userid == a->userid) {
      if (ansi)
        c.account[bbs::kAccountAnsiByte] |= 1;
      else
        c.account[bbs::kAccountAnsiByte] &= uint8_t(~1u);
      // Comes after the bit is changed, so that the terminal is worked out from the new setting.
      impl_->update_terminal(c);
    }
  return true;
}

bool Host::set_account_terminal(std::string_view userid, std::string_view setting,
                                std::string* error) {
  // Stays empty for "" and "auto", which pass through the branches below without setting it: empty
  // is how the automatic choice is stored.
  std::string stored;
  if (ascii::equal_ignoring_case(setting, "ansi") || ascii::equal_ignoring_case(setting, "ansi-bbs")) {
    stored = terminal_kind_name(TerminalKind::ansi_bbs);
  } else if (ascii::equal_ignoring_case(setting, "xterm")) {
    stored = terminal_kind_name(TerminalKind::xterm);
  } else if (!setting.empty() && !ascii::equal_ignoring_case(setting, "auto")) {
    if (error) *error = "\"" + std::string(setting) + "\" is no terminal setting: XTERM, ANSI or AUTO";
    return false;
  }
  if (!impl_->accounts->set_terminal(userid, stored)) {
    if (error) *error = "no account \"" + std::string(userid) + "\"";
    return false;
  }
  const auto a = impl_->accounts->find(userid);
  for (auto& c : impl_->channels)
    if (c.logged_on && a && c.userid == a->userid) {
      c.account_terminal = stored;
      impl_->update_terminal(c);
    }
  return true;
}

std::vector<std::string> Host::list_accounts() const { return impl_->accounts->list(); }

std::vector<std::string> Host::authorized_keys(std::string_view userid) const {
  return impl_->accounts->keys_of(userid);
}

bool Host::add_authorized_key(std::string_view userid, std::string_view key_line, std::string* error) {
  return impl_->accounts->add_key(userid, key_line, error);
}

// ---- channels ----

int Host::channel_count() const { return int(impl_->channels.size()); }

bool Host::log_on(int channel, std::string_view userid, std::string* error, int16_t cls,
                  uint32_t extra_flags) {
  HostImpl& h = *impl_;
  auto fail = [&](const std::string& what) {
    if (error) *error = what;
    return false;
  };
  // The refusals all come before the first change, so a failed logon leaves the channel and the
  // online list as they were.
  Channel* c = h.channel(channel);
  if (!c) return fail("no channel " + std::to_string(channel));
  if (c->logged_on) return fail("channel " + std::to_string(channel) + " is in use");
  auto a = h.accounts->find(userid);
  if (!a) return fail("no account \"" + std::string(userid) + "\"");
  if (a->locked) return fail("the account \"" + a->userid + "\" is locked");
  std::string key = ascii::upper(a->userid);
  if (auto on = h.online.find(key); on != h.online.end())
    return fail("\"" + a->userid + "\" is logged on already (channel " + std::to_string(on->second) + ")");
  h.online.emplace(std::move(key), channel);
  c->logged_on = true;
  c->userid = a->userid;
  c->keys.assign(a->keys);
  // A zeroed state means the caller is not in the module: dispatch sends lines to the input
  // routine only when the state equals a module number other than 0.
  c->session.fill(0);
  const auto layout = h.layout();
  const bool sysop = holds_operator_key(a->keys);
  bbs::store_le32(c->session.data() + layout.flags, (sysop ? bbs::kSessionConfig : 0u) | extra_flags);
  bbs::store_le16(c->session.data() + layout.cls, cls);
  c->account = a->record;
  // The whole field is zeroed and at most one byte less than its size is copied, so the name ends
  // in a NUL even when it has to be cut.
  std::memset(c->account.data(), 0, bbs::kAccountUserIdSize);
  std::memcpy(c->account.data(), a->userid.data(), std::min(a->userid.size(), bbs::kAccountUserIdSize - 1));
  // The account's ansi setting decides over whatever the stored record holds in this bit, so it is
  // set or cleared explicitly.
  if (a->ansi)
    c->account[bbs::kAccountAnsiByte] |= 1;
  else
    c->account[bbs::kAccountAnsiByte] &= uint8_t(~1u);
  c->scratch.assign(h.scratch_total, 0);
  c->fsd = {};
  const bool exempt = sysop && h.options.idle.exempt_operators;
  // Replaces the shorter-lived logon limit that caller_connected armed. A limit of zero stands for
  // no time-out, which is what an exempt operator gets.
  h.idle.arm(channel, exempt ? std::chrono::seconds(0) : h.options.idle.session, h.clock->now());
  c->account_terminal = a->terminal;
  h.update_terminal(*c);
  // For the operator's `users info`; a failed write costs only that line.
  if (std::string why; !h.accounts->note_logon(a->userid, int64_t(std::time(nullptr)), c->transport,
                                               c->peer_address, &why))
    h.write_fault("the logon's time was not stored in " + std::string(kAccountsFile) + " (" + why + ")", channel);
  // The channel that logs on is current, module or not.
  if (detail::g_active == &h) {
    g.current_channel = int16_t(channel);
    h.select(channel);
  }
  // Called last, so the module's logon routine finds the session, account, scratch area and
  // terminal filled in.
  if (h.routines)
    if (auto r = h.routines->logon.get()) h.call_module(channel, [&] { r(); });
  return true;
}

bool Host::logged_on(int channel) const {
  const Channel* c = impl_->channel(channel);
  return c && c->logged_on;
}

int Host::channel_of_user(std::string_view userid) const {
  const auto on = impl_->online.find(ascii::upper(userid));
  return on == impl_->online.end() ? -1 : on->second;
}

std::string Host::userid(int channel) const {
  const Channel* c = impl_->channel(channel);
  return c ? c->userid : std::string();
}

void Host::hang_up(int channel) { impl_->hang_up(channel); }

// The order matters: the form's completion routine and the module's hang-up routine both need the
// caller's records, so clear_channel comes after them. Each step looks at the channel's state
// first, so a channel with nobody logged on is simply cleared.
void HostImpl::hang_up(int n) {
  Channel* c = channel(n);
  if (!c) return;
  if (c->form.running) {
    // A form ended by the host (a cut, a lock, the shutdown): after the
    // goodbye the screen is left below the form in plain attributes, and
    // the module's answer to the ended form is not shown.
    if (!c->farewell_sent) write_terminal(n, *c, below_form(*c));
    c->farewell_sent = true;
    // Calls the module's completion routine with 0, so the form counts as not saved.
    end_form(n, 0, false);
  }
  if (c->logged_on && routines)
    if (auto r = routines->hang_up.get()) call_module(n, [&] { r(); }, After::discard);
  output.clear();  // nobody is there to read it
  call_colours(n, *c, false);
  clear_channel(n);
  if (selected == n) select(-1);
}

// Unlike hang_up, this also reports the hang-up, once the channel has been cleared.
void Host::disconnect(int channel) {
  if (!impl_->channel(channel)) return;
  hang_up(channel);
  impl_->report_hang_up(channel);
}

void Host::run_cycle() {
  HostImpl& h = *impl_;
  // Channels in order; a routine started meanwhile on a later channel runs
  // in this cycle too.
  for (int last = -1;;) {
    // A routine may add channels to the list and so invalidate iterators; the search starts afresh
    // from the last number. With 2 and 5 listed, a routine on 2 that starts one on 3 gets it run
    // next, while one started on 1 waits for the next cycle.
    auto it = std::upper_bound(h.routine_channels.begin(), h.routine_channels.end(), last);
    if (it == h.routine_channels.end()) break;
    const int n = *it;
    last = n;
    // The pointer is copied first, because the routine may stop itself or replace itself while it
    // runs.
    if (auto r = h.channels[std::size_t(n)].routine) h.call_module(n, [&] { r(); });
  }
  // Stopped routines leave the list only here, after the walk. The mark is cleared with the entry,
  // or the channel could not be listed again.
  std::erase_if(h.routine_channels, [&](int n) {
    if (h.channels[std::size_t(n)].routine) return false;
    h.routine_listed[std::size_t(n)] = 0;
    return true;
  });
  h.run_idle();
  if (h.timers.empty()) return;
  auto now = h.clock->now();
  // Due timers are taken out before any of them runs, as a routine may call schedule_once and grow
  // h.timers. A routine that schedules itself with 0 seconds therefore runs once a cycle instead
  // of holding up this one.
  std::vector<Timer> due;
  for (auto it = h.timers.begin(); it != h.timers.end();) {
    if (it->due <= now) {
      due.push_back(*it);
      it = h.timers.erase(it);
    } else {
      ++it;
    }
  }
  // Timers due at the same moment run in the order they were scheduled, which seq records.
  std::sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) {
    return a.due != b.due ? a.due < b.due : a.seq < b.seq;
  });
  for (const Timer& t : due) h.call_module(-1, [&] { t.routine(); });
}

std::optional<Clock::time_point> Host::next_deadline() const {
  // A running channel routine wants every cycle, so the deadline is now. The pointer is tested
  // because a stopped routine stays listed until the next run_cycle. No result means there is
  // nothing to wait for.
  for (int n : impl_->routine_channels)
    if (impl_->channels[std::size_t(n)].routine) return impl_->clock->now();
  std::optional<Clock::time_point> next = impl_->idle.next();
  for (const auto& t : impl_->timers)
    if (!next || t.due < *next) next = t.due;
  return next;
}

// ---- idle time-outs ----

namespace {

std::string spoken(std::chrono::seconds s) {
  const long long n = s.count();
  // Whole minutes are spoken as minutes, so 60 gives "1 minute" and 120 "2 minutes", but 90 stays
  // "90 seconds".
  if (n % 60 == 0) return std::to_string(n / 60) + (n == 60 ? " minute" : " minutes");
  return std::to_string(n) + (n == 1 ? " second" : " seconds");
}

}  // namespace

void HostImpl::run_idle() {
  const auto now = clock->now();
  while (auto due = idle.take_due(now)) {
    const int n = due->channel;
    Channel& c = channels[std::size_t(n)];
    // The time between the warning and the cut: a warning 240 seconds into a limit of 300 leaves
    // 60, spoken as "1 minute". A fraction of a second is rounded up.
    const auto left = std::chrono::ceil<std::chrono::seconds>(due->limit - idle_warning_after(due->limit));
    const std::string text =
        due->event == IdleDeadlines::Event::warn
            ? "*** No key for a while: this line closes in " + spoken(left) + " unless you type."
            : "*** No key for " + spoken(due->limit) + ": this line is closed. Call again!";
    // Past the pager: the notice must show even while a More prompt waits.
    std::string out = "\a";
    // A running form places the notice on its own screen. Otherwise a warning goes over the line
    // being typed, and the cut wipes that line and ends it.
    if (c.form.running) {
      c.form.form->notice(text, out);
    } else {
      out += due->event == IdleDeadlines::Event::warn ? notice_over_line(c, text)
                                                      : std::string(join("\r", kReset, "\x1b[K")) + text + "\r\n";
    }
    write_terminal(n, c, out);
    // The notice is written and the event logged before hang_up, which wipes the userid the log
    // line needs.
    if (due->event == IdleDeadlines::Event::cut) {
      // The operator's log names the line as screens do; without it the
      // host's own log has the channel.
      if (options.event) {
        options.event(n, c.logged_on ? c.userid : std::string(),
                      "hung up (time-out: typed nothing for " + spoken(due->limit) + ", cut off)");
      } else {
        log("channel " + std::to_string(n) + ": " + (c.logged_on ? c.userid : std::string("a caller at the logon prompts")) +
            " typed nothing for " + spoken(due->limit) + ": cut off");
      }
      hang_up(n);
      report_hang_up(n);
    }
  }
}

void Host::caller_connected(int channel) {
  HostImpl& h = *impl_;
  Channel* c = h.channel(channel);
  if (!c) return;
  c->pager.reset();
  // The logon limit holds until log_on arms the session's own.
  h.idle.arm(channel, h.options.idle.logon, h.clock->now());
}

std::chrono::seconds Host::idle_for(int channel) const {
  if (!impl_->channel(channel)) return std::chrono::seconds(0);
  return std::chrono::floor<std::chrono::seconds>(impl_->idle.idle_for(channel, impl_->clock->now()));
}

// ---- the timing services ----

namespace svc {

void schedule_once(int16_t seconds, bbs::timer_routine routine) {
  HostImpl* h = detail::active_host("schedule_once");
  if (!h || !routine) return;
  // A negative delay counts as 0, so the timer is due at the next run_cycle and never runs inside
  // this call.
  auto due = h->clock->now() + std::chrono::seconds(seconds < 0 ? 0 : seconds);
  h->timers.push_back(Timer{due, h->timer_seq++, routine});
}

void start_channel_routine(int16_t channel, bbs::channel_routine routine) {
  HostImpl* h = detail::active_host("start_channel_routine");
  if (!h) return;
  if (Channel* c = h->channel_or_log(channel, "start_channel_routine")) {
    // A null routine stops the one in place, and the channel is then not listed.
    c->routine = routine;
    if (routine) h->note_routine(channel);
  }
}

void stop_channel_routine(int16_t channel) {
  HostImpl* h = detail::active_host("stop_channel_routine");
  if (!h) return;
  // Only the pointer is cleared and the list is left to run_cycle, so a routine may stop itself or
  // another channel's in the middle of the walk.
  if (Channel* c = h->channel_or_log(channel, "stop_channel_routine")) c->routine = nullptr;
}


}  // namespace svc
}  // namespace minibbs
