// Which callers count as one address: the key the lines per address and the
// failed-logon throttle both count by.
#pragma once

#include <string>
#include <string_view>

namespace minibbs {

// The key of a textual address: an IPv4 address as it is ("10.0.0.7"), an
// IPv6 address by its first 64 bits ("2001:db8:1:2::/64", which one
// subscriber usually holds whole), an IPv4-mapped IPv6 address as its IPv4
// address. Anything that is not an address is its own key (a Unix socket
// peer, "?").
std::string address_key(std::string_view address);

}  // namespace minibbs
