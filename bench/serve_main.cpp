// The minibbs server loop for the load test: the same serve() as
// `minibbs serve`, its settings given as plain arguments by the bench script.
//   bench_minibbs DATA_DIR PORT CHANNELS MODULE_FILE [SSH_PORT [WEB_PORT]]
// (a port of 0: that listener off)
#include <cstdio>
#include <cstdlib>

#include "minibbs/net/server.h"

int main(int argc, char** argv) {
  if (argc < 5 || argc > 7) {
    std::fprintf(stderr, "usage: bench_minibbs DATA_DIR PORT CHANNELS MODULE_FILE [SSH_PORT [WEB_PORT]]\n");
    return 2;
  }
  minibbs::net::ServeOptions o;
  o.data_dir = argv[1];
  o.bind = "127.0.0.1";
  o.port = std::atoi(argv[2]);
  o.channels = std::atoi(argv[3]);
  o.flavour = minibbs::Flavour::server;
  o.module = argv[4];
  o.ssh_port = argc >= 6 ? std::atoi(argv[5]) : 0;
  o.web_port = argc >= 7 ? std::atoi(argv[6]) : 0;
  // Every caller of the load generator comes from 127.0.0.1: no limit of
  // lines per address, or all but the first few would be turned away.
  o.max_per_address = 0;
  if (o.port <= 0 || o.port > 65535 || o.ssh_port < 0 || o.ssh_port > 65535 || o.web_port < 0 ||
      o.web_port > 65535 || o.channels < 1 || o.channels > minibbs::kMaxChannels) {
    std::fprintf(stderr, "bench_minibbs: bad port or channel count\n");
    return 2;
  }
  return minibbs::net::serve(o);
}
