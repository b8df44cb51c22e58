// Address keys and the connections each address holds.
#include "minibbs/net/admission.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace minibbs::server {

std::string address_key(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    char shown[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &v4, shown, sizeof shown);
    return shown;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
    char shown[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &v4, shown, sizeof shown);
    return shown;
  }
  std::memset(v6.s6_addr + 8, 0, 8);
  char shown[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &v6, shown, sizeof shown);
  return std::string(shown) + "/64";
}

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

std::size_t yielding_holder(const std::vector<Holder>& holders, const std::string& key) {
  std::unordered_map<std::string, int> held;
  for (const Holder& h : holders) ++held[h.key];
  const auto mine = held.find(key);
  const int least = (mine == held.end() ? 0 : mine->second) + 2;
  std::size_t chosen = holders.size();
  int most = 0;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    const int n = held[holders[i].key];
    if (n < least || n < most) continue;
    if (n > most || holders[i].order < holders[chosen].order) {
      chosen = i;
      most = n;
    }
  }
  return chosen;
}

}  // namespace minibbs::server
