// The module loader: loading the module file and running its start-up,
// the set-up services start-up calls (registering the module, its text
// variables and command handlers, scratch, memory, the definition file's
// title), shutting down and unloading, and the two C entry points through
// which the module finds the service tables.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "minibbs/channels/host_state.h"
#include "minibbs/storage/mdf_reader.h"

namespace minibbs {

using namespace minibbs::text;
using namespace minibbs::storage;
namespace {

// Numbers 1..6 are kept for the host's own sections; modules get 7 onwards.
constexpr int kFirstModuleNumber = 7;
// 67,108,864 bytes, the limit for one allocate() call, not for their sum.
constexpr uint32_t kMaxAllocation = 64u << 20;
// 1,048,576 bytes, the limit for the sum of all declare_scratch() calls; each channel gets an area
// of that sum.
constexpr uint32_t kMaxScratch = 1u << 20;

}  // namespace

// Serves both a failed load and shut_down(). Everything that can point into the module is dropped
// before dlclose() unmaps its code. The allocations are left alone; load_module() clears them
// itself after a failure.
void HostImpl::unload_module() {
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
  // The entries stay in the list, closed and without a store, so lookups must test closed.
  for (auto& d : data_files) {
    d->store.reset();
    d->closed = true;
  }
  current_data = nullptr;
  data_stack.clear();
  for (auto& m : message_files) m->closed = true;
  current_messages = nullptr;
  message_stack.clear();
  // Comes last, and dl is then nulled so that a second call does not close the handle again.
  if (dl) dlclose(dl);
  dl = nullptr;
}

bool Host::load_module(const std::filesystem::path& path, std::string* error) {
  HostImpl& h = *impl_;
  // Stores and logs the message and returns false, so each failing path can end in one return.
  auto fail = [&](const std::string& what) {
    if (error) *error = what;
    h.log(what);
    return false;
  };
  std::string file = path.string();
  // The service functions find their host through g_active, so start-up would otherwise register
  // with the wrong one.
  if (detail::g_active != &h) return fail("module " + file + ": another host is active in this process");
  // One module per host, and none after shut_down(). A failed load leaves dl null, so another
  // attempt is allowed.
  if (h.dl || h.shut) return fail("module " + file + ": this host has a module already");
  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a later call.
  // RTLD_LOCAL keeps the module's symbols from resolving those of libraries loaded later.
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
  // Copies the bytes because C++ does not guarantee a cast from an object pointer to a function
  // pointer.
  std::memcpy(&init, &sym, sizeof init);
  // These fields must be set before init(): module_title_from_definition() reads module_dir, and
  // the messages of an earlier attempt must not fail this one.
  h.dl = dl;
  h.module_path = path;
  h.module_dir = path.parent_path();
  h.services_refusal.clear();
  h.first_load_error.clear();
  // Opens the window in which register_module() and declare_scratch() accept calls.
  h.loading = true;
  // current_channel and the current records stay as they are: setting
  // current_channel for its start-up work is the module's own business.
  init();
  h.loading = false;
  h.output.clear();  // start-up prints nothing to anybody

  std::string what;
  // The refusal is tested first because it is the likelier root cause: a module denied its service
  // table may also fail to register.
  if (!h.services_refusal.empty())
    what = "module " + file + " " + h.services_refusal;
  else if (!h.first_load_error.empty())
    what = "module " + file + ": " + h.first_load_error;
  else if (!h.routines)
    what = "module " + file + ": start-up did not register the module";
  if (!what.empty()) {
    // Unloading comes before the blocks are freed, since dlclose() can run module destructors that
    // still use them. Zeroing scratch_total keeps a later attempt from adding to this one's sum.
    h.unload_module();
    h.allocations.clear();
    h.scratch_total = 0;
    return fail(what);
  }
  // The total is known only after start-up. Declarations of 100 and 28 bytes give each channel its
  // own zeroed area of 128.
  for (std::size_t n = 0; n < h.channels.size(); ++n)
    h.channels[n].scratch.assign(h.scratch_total, 0);
  return true;
}

bool Host::module_loaded() const { return impl_->routines != nullptr; }
int Host::module_number() const { return impl_->module_number; }

std::string Host::module_title() const {
  if (!impl_->routines) return {};
  const char* t = impl_->routines->title;
  // The title is a fixed array that may be full with no terminator, so the length is bounded by
  // its size.
  return std::string(t, strnlen(t, sizeof impl_->routines->title));
}

std::optional<std::string> Host::text_variable(std::string_view name) const {
  for (const auto& variable : impl_->text_vars) {
    if (!ascii::equal_ignoring_case(variable.first, name)) continue;
    // The routine is copied out before the call, and the loop is left right after it, so a routine
    // that registers another variable cannot upset the iteration. A null result becomes an empty
    // string; nullopt means an unknown name.
    const bbs::text_variable_routine routine = variable.second;
    const char* t = nullptr;
    impl_->call_module(-1, [&] { t = routine(); }, After::keep);
    return std::string(t ? t : "");
  }
  return std::nullopt;
}

void Host::shut_down() {
  HostImpl& h = *impl_;
  if (h.shut) return;
  // Set before any module code runs, so a nested call returns at once.
  h.shut = true;
  if (h.routines && detail::g_active == &h) {
    // Callers are hung up while the module is still loaded, and its own shut-down routine runs
    // after that. The generic store stays open through both.
    for (std::size_t n = 0; n < h.channels.size(); ++n)
      if (h.channels[n].logged_on) hang_up(int(n));
    if (auto r = h.routines->shut_down.get()) h.call_module(-1, [&] { r(); }, After::discard);
  }
  h.unload_module();
  h.generic->store.reset();
}

// ---- the set-up services ----

namespace svc {

int16_t register_module(bbs::module_routines* table) {
  HostImpl* h = detail::active_host("register_module");
  if (!h || !table) return 0;
  if (!h->loading) {
    h->log("register_module: refused outside the module's start-up");
    return 0;
  }
  // A repeated registration gets the existing number back, while 0 means refused.
  if (h->routines) {
    h->log("register_module: the module registered twice; the first table stays");
    return int16_t(h->module_number);
  }
  // The table is kept by pointer, not copied, so it must last as long as the module does.
  h->routines = table;
  h->module_number = kFirstModuleNumber;
  return int16_t(h->module_number);
}

const char* module_title_from_definition(const char* file) {
  HostImpl* h = detail::active_host("module_title_from_definition");
  if (!h) return "";
  if (!file || !ascii::safe_file_name(file)) {
    h->load_error("module_title_from_definition: bad file name");
    return "";
  }
  std::string error;
  std::string title = read_module_definition(h->module_dir / file, &error);
  if (!error.empty()) {
    h->load_error(error);
    return "";
  }
  // The host owns the returned text; the next successful call overwrites it.
  h->title_from_definition = title;
  return h->title_from_definition.c_str();
}

void register_text_variable(const char* name, bbs::text_variable_routine routine) {
  HostImpl* h = detail::active_host("register_text_variable");
  if (!h || !name || !routine) return;
  // Names match without regard to case, so registering one again replaces its routine in place.
  for (auto& [n, r] : h->text_vars)
    if (ascii::equal_ignoring_case(n.c_str(), name)) {
      r = routine;
      return;
    }
  h->text_vars.emplace_back(name, routine);
}

void register_global_command(bbs::global_command_routine routine) {
  HostImpl* h = detail::active_host("register_global_command");
  if (h && routine) h->handlers.push_back(routine);
}

void declare_scratch(uint32_t bytes) {
  HostImpl* h = detail::active_host("declare_scratch");
  if (!h) return;
  if (!h->loading) {
    h->log("declare_scratch: refused outside the module's start-up");
    return;
  }
  // Testing bytes alone first keeps the sum from wrapping. With 1,000,000 bytes declared, 48,576
  // more just fit and 48,577 are refused.
  if (bytes > kMaxScratch || h->scratch_total + bytes > kMaxScratch) {
    h->load_error("declare_scratch: more than " + std::to_string(kMaxScratch) +
                  " bytes of scratch per channel");
    return;
  }
  h->scratch_total += bytes;
}

void* allocate(uint32_t bytes) {
  HostImpl* h = detail::active_host("allocate");
  if (!h) std::abort();
  std::unique_ptr<uint8_t[]> block;
  // A request of 0 still gets a one-byte block, so the module receives a real pointer. Too large a
  // request and a failed new both leave block null.
  if (bytes <= kMaxAllocation) block.reset(new (std::nothrow) uint8_t[bytes ? bytes : 1]);
  if (!block) {
    // The module cannot go on without its memory and does not check.
    std::string what = "allocate: cannot allocate " + std::to_string(bytes) + " bytes; the host stops";
    h->log(what);
    std::fprintf(stderr, "minibbs: %s\n", what.c_str());
    // Ends the process without running destructors or atexit handlers.
    std::_Exit(70);
  }
  // Fresh memory is not zero, so that a reader of uncleared memory shows up.
  std::memset(block.get(), 0xA5, bytes);
  // Taken before the move, which leaves block empty. The host keeps ownership; the module gets a
  // plain pointer.
  void* p = block.get();
  h->allocations.emplace_back(std::move(block), bytes);
  return p;
}

}  // namespace svc
}  // namespace minibbs

// ---- the C entry points the module finds in the executable ----

extern "C" const void* bbs_host_services(uint32_t flavour, uint32_t version, uint32_t size) {
  using minibbs::detail::g_active;
  if (!g_active) return nullptr;
  minibbs::HostImpl& h = *g_active;
  minibbs::Flavour mine = h.options.flavour;
  if (flavour != uint32_t(mine)) {
    // The module only sees null; the reason is kept here for load_module() to report once start-up
    // returns.
    h.services_refusal = std::string("was built for ") + bbs::flavour_name(flavour) +
                         " but this host is " + minibbs::flavour_host_name(mine);
    return nullptr;
  }
  const uint32_t have = minibbs::detail::services_table_size();
  // Lower versions and smaller sizes are accepted; only a request for more than this host has is
  // refused.
  if (version > bbs::kHostServicesVersion || size > have) {
    h.services_refusal = "asks for host services version " + std::to_string(version) + " (" +
                         std::to_string(size) + " bytes), but this host has version " +
                         std::to_string(bbs::kHostServicesVersion) + " (" + std::to_string(have) +
                         " bytes)";
    return nullptr;
  }
  return minibbs::detail::services_table_of(mine);
}

extern "C" const void* channelio_services(uint32_t version, uint32_t size) {
  using minibbs::detail::g_active;
  const void* table = minibbs::detail::channel_services_table();
  // The table's first 32-bit word holds its size in bytes, which bounds what the module may ask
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
