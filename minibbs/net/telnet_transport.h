// Telnet as a transport: the telnet parser between the socket and the caller.
#pragma once

#include <memory>

#include "minibbs/net/transport.h"

namespace minibbs::net {

std::unique_ptr<Transport> make_telnet_transport(int socket_fd, TransportEvents& events);

}  // namespace minibbs::net
