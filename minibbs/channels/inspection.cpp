// The inspection accessors: what the shell, tests, tools and benchmarks read
// and set of a channel, of the module's memory and of the data files.
#include <cstring>

#include "minibbs/channels/host_state.h"

namespace minibbs {

using namespace minibbs::text;
using namespace minibbs::storage;

using detail::g;

namespace {
// Turns an unknown channel number into a HostError, so accessors that go through here can use the
// reference without a null check.
Channel& must(HostImpl& h, int n) {
  Channel* c = h.channel(n);
  if (!c) throw HostError("no channel " + std::to_string(n));
  return *c;
}
}  // namespace

// The span views the channel's own bytes, not a copy: a write through it changes the record at
// once.
std::span<uint8_t, 64> Host::session_record(int channel) { return must(*impl_, channel).session; }
std::span<uint8_t, 256> Host::account_record(int channel) { return must(*impl_, channel).account; }

// The field's offset comes from the host's layout(), not from a fixed struct, so each getter and
// its setter must use the same layout member.
int16_t Host::session_class(int channel) const {
  return bbs::load_le16(must(*impl_, channel).session.data() + impl_->layout().cls);
}
uint32_t Host::session_flags(int channel) const {
  return bbs::load_le32(must(*impl_, channel).session.data() + impl_->layout().flags);
}
int16_t Host::session_state(int channel) const {
  return bbs::load_le16(must(*impl_, channel).session.data() + impl_->layout().state);
}
int16_t Host::session_substate(int channel) const {
  return bbs::load_le16(must(*impl_, channel).session.data() +
                        impl_->layout().substate);
}
// The setters store the bytes and do nothing else: no module routine runs.
void Host::set_session_class(int channel, int16_t v) {
  bbs::store_le16(must(*impl_, channel).session.data() + impl_->layout().cls, v);
}
void Host::set_session_flags(int channel, uint32_t v) {
  bbs::store_le32(must(*impl_, channel).session.data() + impl_->layout().flags, v);
}
void Host::set_session_state(int channel, int16_t v) {
  bbs::store_le16(must(*impl_, channel).session.data() + impl_->layout().state, v);
}
void Host::set_session_substate(int channel, int16_t v) {
  bbs::store_le16(must(*impl_, channel).session.data() + impl_->layout().substate, v);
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
// The current channel lives in the shared g, which speaks for the active host only; any other host
// answers -1.
int Host::current_channel() const { return detail::g_active == impl_.get() ? g.current_channel : -1; }

std::size_t Host::allocation_count() const { return impl_->allocations.size(); }
void* Host::allocation(std::size_t i) const {
  // Blocks are numbered in the order allocate() appended them. An index past the end gives null
  // here and 0 from allocation_size.
  return i < impl_->allocations.size() ? impl_->allocations[i].first.get() : nullptr;
}
std::size_t Host::allocation_size(std::size_t i) const {
  return i < impl_->allocations.size() ? impl_->allocations[i].second : 0;
}
void* Host::last_allocation_of(std::size_t bytes) const {
  // Searches from the newest block back, so after requests of 64, 128 and 64 bytes a search for 64
  // finds the third. The size compared is the one requested, even where allocate() reserved one
  // byte for a request of 0.
  for (auto it = impl_->allocations.rbegin(); it != impl_->allocations.rend(); ++it)
    if (it->second == bytes) return it->first.get();
  return nullptr;
}
std::size_t Host::scratch_size() const { return impl_->scratch_total; }
std::size_t Host::selection_count() const { return impl_->selections; }

// ---- data files ----

namespace {

// The store for a data-file name: the open one, or one opened for the call.
DataStore* store_for(HostImpl& h, std::string_view file_name, std::unique_ptr<DataStore>& temp,
                     std::string* error) {
  // The generic database is held apart from data_files. Its store is null after shut_down(), and
  // the callers take null as failure.
  if (file_name == kGenericDatabaseFile) return h.generic->store.get();
  // An open store is shared with the module, not opened a second time. Entries that
  // unload_module() marked closed are passed over.
  for (auto& d : h.data_files)
    if (!d->closed && d->store && d->name == file_name) return d->store.get();
  // The name is about to be joined to data_dir, so it must pass the file name test first.
  if (!ascii::safe_file_name(file_name)) {
    if (error) *error = "bad data file name \"" + std::string(file_name) + "\"";
    return nullptr;
  }
  // The caller's temp owns this store, so temp must outlive the returned pointer; the store goes
  // away when the caller returns.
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
  // Builds a zeroed record image with just the key parts filled in, from which key_of() takes the
  // key. The zeros pad short names.
  std::vector<uint8_t> key(std::size_t(s->record_length()) + 64, 0);
  // At most 29 bytes are copied, so byte 29 stays zero however long the user id is.
  std::memcpy(key.data(), userid.data(), std::min<std::size_t>(userid.size(), 29));
  // For a key of two parts, keys()[0] serves as the offset of the second and keys()[1] as its
  // length. With 30 and 25, say, the module name goes to offset 30 and at most 24 bytes are
  // copied, leaving a zero at the end.
  if (s->keys().size() > 1)
    std::memcpy(key.data() + s->keys()[0], module_name.data(),
                std::min<std::size_t>(module_name.size(), std::size_t(s->keys()[1] - 1)));
  // A missing record and a failed lookup look the same to the caller: both give nullopt, and the
  // error text is dropped.
  auto found = s->find(s->key_of(key.data()), &error);
  if (!found) return std::nullopt;
  return std::move(found->data);
}

bool Host::write_record(std::string_view file_name, std::span<const uint8_t> record,
                        std::string* error) {
  std::unique_ptr<DataStore> temp;
  DataStore* s = store_for(*impl_, file_name, temp, error);
  if (!s) return false;
  // put() receives a bare pointer without a length, so the size must match exactly before the
  // call.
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
  // -1 means no store could be had, which keeps it apart from an empty file.
  return s ? s->count(&error) : -1;
}

// Does not use store_for(): a store opened just for this call would be gone on return, and the
// setting with it. The file must therefore be open already.
bool Host::fail_next_writes(std::string_view file_name, int n) {
  HostImpl& h = *impl_;
  DataStore* s = nullptr;
  if (file_name == kGenericDatabaseFile) s = h.generic->store.get();
  for (auto& d : h.data_files)
    if (!s && !d->closed && d->store && d->name == file_name) s = d->store.get();
  if (!s) return false;
  s->fail_next_writes(n);
  return true;
}

// Reports an unknown channel with false, where the accessors built on must() throw.
bool Host::withhold_scratch_area(int n) {
  Channel* c = impl_->channel(n);
  if (!c) return false;
  c->scratch_withheld = true;
  return true;
}

const std::filesystem::path& Host::data_dir() const { return impl_->options.data_dir; }
Flavour Host::flavour() const { return impl_->options.flavour; }

}  // namespace minibbs
