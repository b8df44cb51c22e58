// The loop in-process: a Server with no ports, callers placed on it with a
// fake transport over one end of a socketpair, turns ended by hand and time
// moved by a ManualClock. The spare "lines busy" slots, the output bound and
// the gentle close, as the loop decides them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "minibbs/net/server_loop.h"

namespace minibbs::net {
namespace {

using namespace std::chrono_literals;

// What the test sees of one fake connection; it outlives the transport.
struct Wire {
  std::string written;   // what write_once took off the queue
  std::string refused;   // the busy notice, when told
  bool stuck = false;    // the peer reads nothing: write_once writes nothing
  bool peer_done = true;  // finished(): the peer has ended its side
  bool finishing = false;
  bool released = false;  // the socket was handed to the gentle closes
  bool destroyed = false;
  int peer_fd = -1;
  TransportEvents* events = nullptr;
};

class FakeTransport final : public Transport {
 public:
  FakeTransport(int fd, TransportEvents& events, std::shared_ptr<Wire> wire)
      : fd_(fd), wire_(std::move(wire)) {
    wire_->events = &events;
  }
  ~FakeTransport() override {
    if (fd_ >= 0) close(fd_);
    wire_->destroyed = true;
  }
  std::string_view name() const override { return "fake"; }
  int fd() const override { return fd_; }
  void start() override { wire_->events->session_open(); }
  void readable() override {}
  void send(std::string_view bytes) override { queue_.append(bytes); }
  std::size_t queued() const override { return queue_.size(); }
  bool wants_write() const override { return !queue_.empty(); }
  bool write_once() override {
    if (!wire_->stuck) wire_->written += std::exchange(queue_, {});
    return true;
  }
  void finish() override { wire_->finishing = true; }
  bool finished() const override { return wire_->peer_done; }
  void refuse(std::string_view notice) override {
    wire_->refused = std::string(notice);
    queue_ += on_a_line_of_its_own(notice);
    wire_->finishing = true;
  }
  int release_socket() override {
    wire_->released = true;
    return std::exchange(fd_, -1);
  }

 private:
  int fd_;
  std::shared_ptr<Wire> wire_;
  std::string queue_;
};

class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/minibbs-loop-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    options_.data_dir = dir_;
    options_.log_file = dir_ / "minibbs.log";
    options_.port = 0;
    options_.ssh_port = 0;
    options_.web_port = 0;
    options_.channels = 2;
    options_.max_per_address = 0;
    server_ = std::make_unique<Server>(options_, clock_);
    ASSERT_TRUE(server_->start()) << log();
  }
  void TearDown() override {
    server_.reset();
    for (auto& w : wires_)
      if (w->peer_fd >= 0) close(w->peer_fd);
    std::filesystem::remove_all(dir_);
  }

  // A caller from 127.0.0.<n>, placed as an accept places one.
  std::shared_ptr<Wire> call(int n) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    auto wire = std::make_shared<Wire>();
    wire->peer_fd = fds[1];
    wires_.push_back(wire);
    server_->place_call(fds[0], "127.0.0." + std::to_string(n), 40000 + n, [&](TransportEvents& events) {
      return std::make_unique<FakeTransport>(fds[0], events, wire);
    });
    return wire;
  }
  std::string log() const {
    std::ifstream f(options_.log_file);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
  ServeOptions options_;
  ManualClock clock_;
  std::unique_ptr<Server> server_;
  std::vector<std::shared_ptr<Wire>> wires_;
};

TEST_F(Loop, CallersBeyondTheLinesAreToldInSpareSlotsThenAtOnceWhenThoseAreFull) {
  auto a = call(2), b = call(3);
  server_->end_turn();
  EXPECT_NE(a->written.find("User-ID"), std::string::npos) << a->written;  // on a line: the logon
  EXPECT_TRUE(b->refused.empty());

  std::vector<std::shared_ptr<Wire>> busy;
  for (int i = 0; i < kBusySlots; ++i) busy.push_back(call(10 + i));
  for (const auto& w : busy) {
    EXPECT_EQ(w->refused, "All lines are busy. Please call again later.");
    EXPECT_FALSE(w->destroyed);  // in a spare slot until the notice is written
  }
  auto beyond = call(99);  // no spare slot left: told in the same call, and gone
  EXPECT_EQ(beyond->refused, "All lines are busy. Please call again later.");
  EXPECT_NE(beyond->written.find("All lines are busy"), std::string::npos);
  EXPECT_TRUE(beyond->destroyed);
  EXPECT_TRUE(beyond->released);

  busy.front()->stuck = true;  // one that does not read its notice keeps its slot
  server_->end_turn();
  for (std::size_t i = 1; i < busy.size(); ++i) {
    EXPECT_NE(busy[i]->written.find("All lines are busy"), std::string::npos);
    EXPECT_TRUE(busy[i]->destroyed);  // told, so closed: the slot is free again
  }
  EXPECT_FALSE(busy.front()->destroyed);
  EXPECT_FALSE(call(50)->destroyed);  // a freed spare slot takes the next one
  EXPECT_FALSE(a->destroyed);
  EXPECT_FALSE(b->destroyed);

  clock_.advance(kBusyTime);
  server_->end_turn();
  EXPECT_TRUE(busy.front()->destroyed);
  EXPECT_NE(log().find("127.0.0.10:40010 closed (time-out: output unsent after"), std::string::npos) << log();
}

TEST_F(Loop, OutputPastTheBoundCutsTheCallerOffAtTheEndOfTheTurnAndFreesTheLine) {
  auto slow = call(2), other = call(3);
  server_->end_turn();
  slow->stuck = true;
  other->stuck = true;
  server_->host().send(0, std::string(kOutputBound - 64, 'x'));
  server_->host().send(1, std::string(kOutputBound - 64, 'y'));  // at the bound, not past it
  server_->end_turn();
  EXPECT_FALSE(slow->destroyed);
  server_->host().send(0, std::string(128, 'x'));  // past it
  EXPECT_FALSE(slow->destroyed);                   // acted on at the end of the turn
  server_->end_turn();
  EXPECT_TRUE(slow->destroyed);
  EXPECT_FALSE(other->destroyed);
  EXPECT_NE(log().find("closed (stopped reading: output over the bound)"), std::string::npos) << log();
  auto next = call(4);
  server_->end_turn();
  EXPECT_FALSE(next->destroyed);
  EXPECT_TRUE(next->refused.empty());  // the line the cut caller held
}

TEST_F(Loop, AGentleCloseWaitsForTheLastWordsAndThePeerButNoLongerThanTheCloseTime) {
  auto waits = call(2), stuck = call(3);
  server_->end_turn();
  waits->peer_done = false;
  stuck->stuck = true;
  for (int line : {0, 1}) {
    server_->host().goodbye(line, "Goodbye.\n");
    server_->host().disconnect(line);
  }
  server_->end_turn();
  EXPECT_TRUE(waits->finishing);
  EXPECT_NE(waits->written.find("Goodbye."), std::string::npos);
  EXPECT_FALSE(waits->destroyed);  // said all, but the peer has not ended its side
  EXPECT_FALSE(stuck->destroyed);

  clock_.advance(kCloseTime - 1s);
  waits->peer_done = true;
  waits->events->output_ready();  // a turn that looks at it again
  server_->end_turn();
  EXPECT_TRUE(waits->destroyed);
  EXPECT_TRUE(waits->released);  // its socket closed gently, not at once
  EXPECT_FALSE(stuck->destroyed);

  clock_.advance(1s);
  server_->end_turn();
  EXPECT_TRUE(stuck->destroyed);
  const std::string text = log();
  EXPECT_NE(text.find("127.0.0.2:40002 closed (closed by the host)"), std::string::npos) << text;
  EXPECT_NE(text.find("127.0.0.3:40003 closed (time-out: output unsent after 5 s)"), std::string::npos) << text;
}

}  // namespace
}  // namespace minibbs::net
