// Admission per address: the count of connections each address key
// (channels/address_key.h) holds, so that no single address can take every
// line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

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

}  // namespace minibbs::net
