// Data files' records by file name, for the tools and tests, whether or not
// the module has the file open; a store's writes made to fail (tests).
#include <cstring>

#include "minibbs/channels/host_state.h"

namespace minibbs {

using namespace minibbs::text;
using namespace minibbs::storage;

namespace {

// The store for a data-file name: the open one, or one opened for the call.
DataStore* store_for(HostImpl& h, std::string_view file_name, std::unique_ptr<DataStore>& temp,
                     std::string* error) {
  if (file_name == kGenericDatabaseFile) return h.generic->store.get();
  // Entries marked closed, or without a store, are passed over; a match is the store the module
  // itself is using, so no second one is opened on the same file.
  for (auto& d : h.data_files)
    if (!d->closed && d->store && d->name == file_name) return d->store.get();
  // The name is checked before it is joined to data_dir, because joining an absolute path would
  // replace the directory.
  if (!ascii::safe_file_name(file_name)) {
    if (error) *error = "bad data file name \"" + std::string(file_name) + "\"";
    return nullptr;
  }
  // The caller's `temp` owns this store, so the returned pointer is good only while `temp` lives.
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
  // key_of() takes the key out of a record image, so one is built here: zero-filled, with 64 spare
  // bytes so the userid fits even a very short record.
  std::vector<uint8_t> key(std::size_t(s->record_length()) + 64, 0);
  std::memcpy(key.data(), userid.data(), std::min<std::size_t>(userid.size(), 29));
  // With keys() of {30, 25}, the userid fills at most bytes 0 to 28 and the module name at most 24
  // bytes from offset 30, leaving a zero after each. With a single key, module_name is ignored.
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
  // put() gets a bare pointer without a length, so this check is what ties the span to the record
  // size.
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

// Only stores already open qualify: one opened for this call would be gone on return, and the
// setting with it.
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

}  // namespace minibbs
