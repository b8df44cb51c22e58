// The connections each address holds.
#include "minibbs/net/admission.h"

namespace minibbs::net {

bool AddressCounts::admit(const std::string& key) {
  int& n = held_[key];
  if (limit_ > 0 && n >= limit_) {
    if (n == 0) held_.erase(key);
    return false;
  }
  ++n;
  return true;
}

void AddressCounts::release(const std::string& key) {
  const auto it = held_.find(key);
  if (it == held_.end()) return;
  if (--it->second <= 0) held_.erase(it);
}

int AddressCounts::held(const std::string& key) const {
  const auto it = held_.find(key);
  return it == held_.end() ? 0 : it->second;
}

}  // namespace minibbs::net
