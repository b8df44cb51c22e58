// What the control socket's requests do on the running server: who is on,
// hang-ups, notices, and the account changes that must reach live sessions
// (a deleted account's caller is hung up before the account goes).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "minibbs/net/control_socket.h"

namespace minibbs::ops {

// Requests, one line each; user-ids have no blanks:
//   who                          OK, then one row a caller: line TAB user-id
//                                ("-" while logging on) TAB where TAB idle
//                                seconds TAB transport TAB terminal type TAB
//                                address
//   hangup LINE                  hangs up line LINE (1 = the first)
//   hangup-user USERID NOTICE    hangs up the account's session, if any
//   notice TEXT                  one line to every logged-on caller
//   blocked                      OK, then one row an address the failed-logon
//                                throttle refuses: address TAB seconds left
//   unblock ADDRESS              forgets the address's failed logons (an
//                                IPv6 address: its /64's)
//   deluser USERID               hangs up, the module's routine, then deletes
//   keys USERID K1,K2            sets the keys, in force on a live session too
//   account USERID WHAT          an account tool changed the account: WHAT is
//                                locked (its caller is hung up), unlocked,
//                                password-set or renamed-from OLD; logged
std::string run_control_command(net::ControlContext& context, std::string_view request);

}  // namespace minibbs::ops
