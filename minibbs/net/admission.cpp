// The connections each address holds.
#include "minibbs/net/admission.h"

namespace minibbs::net {

std::string peer_text(std::string_view address, int port) {
  // Built by appending: g++ 12 warns falsely (-Wrestrict) on a literal plus a string.
  const bool v6 = address.find(':') != std::string_view::npos;
  std::string out;
  if (v6) out += '[';
  out += address;
  if (v6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

bool AddressCounts::admit(const std::string& key) {
  int& n = held_[key];
  // A limit of zero or less admits everyone, but the connection is still counted, so release stays
  // balanced.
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

std::size_t yielding_holder(const std::vector<Holder>& holders, const std::string& key) {
  std::unordered_map<std::string, int> held;
  for (const Holder& h : holders) ++held[h.key];
  const auto mine = held.find(key);
  // Two more than the caller's address holds, so the giver never ends up with fewer: a caller with
  // 1 needs a holder with 3, and both then have 2.
  const int least = (mine == held.end() ? 0 : mine->second) + 2;
  std::size_t chosen = holders.size();
  int most = 0;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    const int n = held[holders[i].key];
    if (n < least || n < most) continue;
    // The first match has n above most (0), so holders[chosen] is not read while chosen is still
    // past the end. Equal counts go to the lowest order.
    if (n > most || holders[i].order < holders[chosen].order) {
      chosen = i;
      most = n;
    }
  }
  return chosen;
}

}  // namespace minibbs::net
