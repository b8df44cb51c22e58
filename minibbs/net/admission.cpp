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

std::string peer_text(std::string_view address, int port) {
  const bool v6 = address.find(':') != std::string_view::npos;
  return (v6 ? "[" + std::string(address) + "]" : std::string(address)) + ":" + std::to_string(port);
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

}  // namespace minibbs::server
