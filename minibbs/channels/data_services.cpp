// The data-file services: the module's data files and the generic database
// on DataStore (data_store.cpp): open, select, close, find a record, and the
// record writes (update, insert, delete).
#include <cstring>

#include "minibbs/channels/host_state.h"

namespace minibbs {

using namespace minibbs::text;
using namespace minibbs::storage;

// Maps the handle a module passes back to its entry by comparing addresses, so a stale or foreign
// pointer is never read through. Null, unknown and closed handles all give null. The generic
// database is tested first because it is held apart from data_files.
OpenDataFile* HostImpl::data(bbs::data_file* f) {
  if (!f) return nullptr;
  if (f == &generic->handle) return generic.get();
  for (auto& d : data_files)
    if (&d->handle == f && !d->closed) return d.get();
  return nullptr;
}

// Gives back an entry in every case: when the name is empty, the records are too short or the
// store fails to open, the entry has a buffer but a null store, and usable_file later refuses it.
OpenDataFile* HostImpl::open_data(const std::string& name, int record_length) {
  auto f = std::make_unique<OpenDataFile>();
  f->name = name;
  // A length of 0 or less becomes 1, so that handle.record still points at a real byte.
  int length = record_length > 0 ? record_length : 1;
  f->buffer.assign(std::size_t(length), 0);
  // The handle points into the vector's storage, so the buffer must not be resized while the
  // module can hold the handle.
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
  // Taken before the move empties f. The entry is on the heap, so its address stays good when
  // data_files grows.
  OpenDataFile* p = f.get();
  data_files.push_back(std::move(f));
  return p;
}

namespace svc {

bbs::data_file* open_data_file(const char* name, int16_t record_length) {
  HostImpl* h = detail::active_host("open_data_file");
  if (!h) return nullptr;
  std::string n = name ? name : "";
  if (!name || !ascii::safe_file_name(name) || ascii::equal_ignoring_case(name, kGenericDatabaseFile) || ascii::equal_ignoring_case(name, kAccountsFile)) {
    h->load_error("open_data_file: bad file name \"" + n + "\"");
    // The empty name makes open_data skip the store, yet the module still receives a handle that
    // is not null.
    n.clear();
  }
  OpenDataFile* f = h->open_data(n, record_length);
  return &f->handle;
}

void select_data_file(bbs::data_file* file) {
  HostImpl* h = detail::active_host("select_data_file");
  if (!h) return;
  // Counted before the handle is looked up, so a refused selection counts too.
  ++h->selections;
  OpenDataFile* f = h->data(file);
  if (!f) {
    h->log("select_data_file: not an open data file");
    return;
  }
  // With nothing current nothing is pushed. Selecting A, then B, stacks only A: one restore brings
  // A back, and a second finds the stack empty and leaves A current.
  if (h->current_data) h->data_stack.push(h->current_data);
  h->current_data = f;
}

void restore_data_file() {
  HostImpl* h = detail::active_host("restore_data_file");
  if (!h || h->data_stack.empty()) return;
  h->current_data = h->data_stack.pop();
}

void close_data_file(bbs::data_file* file) {
  HostImpl* h = detail::active_host("close_data_file");
  if (!h) return;
  OpenDataFile* f = h->data(file);
  if (!f || f == h->generic.get()) return;
  // The entry stays in data_files, only marked, so the handle a module may still hold does not
  // dangle; data() no longer matches it.
  f->closed = true;
  f->store.reset();
  f->current.reset();
  if (h->current_data == f) h->current_data = nullptr;
  // Otherwise a later restore_data_file could make the closed file current again.
  h->data_stack.erase(f);
}

namespace {

// The current data file, usable for record calls; null (logged) otherwise.
OpenDataFile* usable_file(HostImpl& h, const char* service) {
  OpenDataFile* f = h.current_data;
  if (!f || f->closed || !f->store) {
    h.log(std::string(service) + ": no usable data file is current" +
          (f ? " (" + f->name + ")" : std::string()));
    return nullptr;
  }
  return f;
}

// DataStore's update and insert get a bare pointer with no length, so the sizes must match exactly
// here: for 128-byte records, a write of 127 or 129 is refused.
bool length_ok(HostImpl& h, OpenDataFile& f, int16_t length, const char* service) {
  if (length == f.handle.record_length) return true;
  h.log(std::string(service) + ": " + f.name + " holds records of " +
        std::to_string(f.handle.record_length) + " bytes; a write of " + std::to_string(length) +
        " was refused");
  return false;
}

}  // namespace

int16_t find_equal(void* buffer, const void* key, int16_t keyno, int16_t op) {
  HostImpl* h = detail::active_host("find_equal");
  if (!h) return 0;
  OpenDataFile* f = usable_file(*h, "find_equal");
  if (!f || !key) return 0;
  if (keyno != 0 || op != bbs::kFindEqual) {
    h->log("find_equal: only key 0 with operation 5 (equal) is served; got key " +
           std::to_string(keyno) + ", operation " + std::to_string(op));
    return 0;
  }
  std::string error;
  auto found = f->store->find(f->store->key_of(static_cast<const uint8_t*>(key)), &error);
  if (!found) {
    // A key that is simply absent leaves the error empty and is not logged.
    if (!error.empty()) h->log("find_equal: " + error);
    f->current.reset();  // a later update or delete must not hit an older record
    return 0;
  }
  // A null buffer means the file's own, which the module reads through handle.record. A caller's
  // buffer must have room for the whole record.
  std::memcpy(buffer ? buffer : f->buffer.data(), found->data.data(), found->data.size());
  f->current = found->id;
  return 1;
}

// Writes over the record last found or inserted, which stays current, so repeated updates go to
// the same one.
int16_t update_record_len(const void* buffer, int16_t length) {
  HostImpl* h = detail::active_host("update_record");
  if (!h) return 0;
  OpenDataFile* f = usable_file(*h, "update_record");
  if (!f || !buffer || !length_ok(*h, *f, length, "update_record")) return 0;
  if (!f->current) {
    h->log("update_record: " + f->name + " has no current record");
    return 0;
  }
  std::string error;
  if (!f->store->update(*f->current, static_cast<const uint8_t*>(buffer), &error)) {
    h->write_fault("update_record: " + error);
    return 0;
  }
  // Reached only once the write has succeeded; the key comes from the bytes just written.
  if (h->saving_form >= 0) h->report_form_write(f->name, f->store->key_of(static_cast<const uint8_t*>(buffer)));
  return 1;
}

int16_t insert_record_len(const void* buffer, int16_t length) {
  HostImpl* h = detail::active_host("insert_record");
  if (!h) return 0;
  OpenDataFile* f = usable_file(*h, "insert_record");
  if (!f || !buffer || !length_ok(*h, *f, length, "insert_record")) return 0;
  std::string error;
  int64_t id = 0;
  if (!f->store->insert(static_cast<const uint8_t*>(buffer), &error, &id)) {
    h->write_fault("insert_record: " + error);
    return 0;
  }
  // The new record becomes current, so an update or delete can follow without a find. A failed
  // insert leaves the earlier current record as it was.
  f->current = id;
  if (h->saving_form >= 0) h->report_form_write(f->name, f->store->key_of(static_cast<const uint8_t*>(buffer)));
  return 1;
}

int16_t update_record(const void* buffer) {
  HostImpl* h = detail::active_host("update_record");
  if (!h) return 0;
  OpenDataFile* f = usable_file(*h, "update_record");
  if (!f) return 0;
  // A null buffer writes back the file's own buffer, where a find_equal with a null buffer put the
  // record.
  return update_record_len(buffer ? buffer : f->buffer.data(), f->handle.record_length);
}

int16_t insert_record(const void* buffer) {
  HostImpl* h = detail::active_host("insert_record");
  if (!h) return 0;
  OpenDataFile* f = usable_file(*h, "insert_record");
  if (!f) return 0;
  return insert_record_len(buffer ? buffer : f->buffer.data(), f->handle.record_length);
}

int16_t delete_record() {
  HostImpl* h = detail::active_host("delete_record");
  if (!h) return 0;
  OpenDataFile* f = usable_file(*h, "delete_record");
  if (!f) return 0;
  if (!f->current) {
    h->log("delete_record: " + f->name + " has no current record");
    return 0;
  }
  std::string error;
  bool ok = f->store->erase(*f->current, &error);
  // Dropped even when the erase fails, so another delete or update needs a new find or insert
  // first.
  f->current.reset();
  if (!ok) h->write_fault("delete_record: " + error);
  return ok ? 1 : 0;
}

}  // namespace svc
}  // namespace minibbs
