// Admission per address: the count of connections each address key
// (channels/address_key.h) holds, so that no single address can take every
// line; and, when every place is taken, which address gives one held without
// logging on up to a newcomer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "minibbs/channels/address_key.h"

namespace minibbs::net {

// Connections held per address key, against a limit (0: none).
class AddressCounts {
 public:
  explicit AddressCounts(int limit) : limit_(limit) {}
  // True, and the connection counted, when `key` holds fewer than the limit.
  bool admit(const std::string& key);
  // A counted connection of `key` is over.
  void release(const std::string& key);
  int held(const std::string& key) const;
  int limit() const { return limit_; }

 private:
  int limit_;
  std::unordered_map<std::string, int> held_;
};

// A place (a line, a web request's slot) held by a connection that has not
// logged on: its address key, and its order of arrival (smaller: older).
struct Holder {
  std::string key;
  uint64_t order = 0;
};
// When every place is taken: which of `holders` gives its place up to a
// newcomer from `key`. The address holding the most places gives up its
// oldest, and only when it holds at least two more than the newcomer's
// address, so that afterwards it still holds no fewer than the newcomer's
// (a newcomer never takes from an address it would then outnumber, and a
// reconnecting address cannot chase the others round). Between addresses
// holding equally many, the one with the older holder gives. Its index,
// or holders.size() when none gives.
std::size_t yielding_holder(const std::vector<Holder>& holders, const std::string& key);

}  // namespace minibbs::net
