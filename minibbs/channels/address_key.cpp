// Address keys: IPv4 as it is, IPv6 by its /64, v4-mapped as IPv4.
#include "minibbs/channels/address_key.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace minibbs {

// Reduces an address to a canonical key by parsing and reprinting it, so different spellings of
// one address give the same key. Text that parses as neither family comes back unchanged.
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
  // Zeroing the last 8 of 16 bytes makes all hosts in one /64 share a key.
  std::memset(v6.s6_addr + 8, 0, 8);
  char shown[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &v6, shown, sizeof shown);
  return std::string(shown) + "/64";
}

}  // namespace minibbs
