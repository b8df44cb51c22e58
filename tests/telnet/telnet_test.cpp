// Properties of the telnet parser over many inputs: negotiation between two
// parsers ends, no input makes the parser send more than it received, and
// output escaping survives a round trip through a receiving parser.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "minibbs/telnet/telnet.h"

namespace {

using namespace minibbs::telnet;

struct Collect : ParserEvents {
  std::string data, sent;
  std::vector<std::pair<int, int>> sizes;
  int errors = 0;
  void on_data(std::span<const uint8_t> b) override { data.append(b.begin(), b.end()); }
  void on_send(std::span<const uint8_t> b) override { sent.append(b.begin(), b.end()); }
  void on_window_size(int c, int r) override { sizes.emplace_back(c, r); }
  void on_error(Error, std::string_view) override { ++errors; }
};

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(TelnetNegotiation, TwoServersFacingEachOtherSettleWithoutLooping) {
  Collect a_out, b_out;
  Parser a(a_out), b(b_out);
  a.start();
  b.start();
  int rounds = 0;
  while ((!a_out.sent.empty() || !b_out.sent.empty()) && rounds < 20) {
    const std::string to_b = std::move(a_out.sent), to_a = std::move(b_out.sent);
    a_out.sent.clear();
    b_out.sent.clear();
    b.feed(bytes(to_b));
    a.feed(bytes(to_a));
    ++rounds;
  }
  EXPECT_LT(rounds, 5) << "negotiation did not settle";
  // Each performs SUPPRESS-GO-AHEAD for the other; neither echoes for the
  // other nor sends its window size, as neither accepts that role.
  EXPECT_TRUE(a.local_enabled(kOptSga) && a.remote_enabled(kOptSga));
  EXPECT_FALSE(a.local_enabled(kOptEcho) || a.remote_enabled(kOptEcho));
  EXPECT_FALSE(a.remote_enabled(kOptNaws) || b.remote_enabled(kOptNaws));
}

// Random streams rich in IAC commands, cut into random packets.
TEST(TelnetNegotiation, NoInputMakesTheParserSendMoreThanItReceived) {
  std::mt19937 rng(12345);
  const uint8_t interesting[] = {kIac, kIac, kIac, kWill, kWont, kDo, kDont, kSb, kSe,
                                 kOptEcho, kOptSga, kOptNaws, 24, 86, '\r', '\n', 0};
  for (int run = 0; run < 200; ++run) {
    Collect out;
    Parser p(out);
    p.start();
    const std::size_t opening = out.sent.size();
    std::string input;
    const int length = 1 + int(rng() % 2000);
    for (int i = 0; i < length; ++i) {
      input.push_back(char(rng() % 3 ? interesting[rng() % sizeof interesting] : uint8_t(rng())));
    }
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t n = std::min<std::size_t>(input.size() - at, 1 + rng() % 40);
      p.feed(bytes(input.substr(at, n)));
      at += n;
    }
    ASSERT_LE(out.sent.size() - opening, input.size() + Parser::kTerminalTypeRequestSize)
        << "run " << run;
    ASSERT_LE(out.data.size(), input.size()) << "run " << run;
  }
}

// The terminal type is asked for once: a caller who keeps switching it off
// and on gets DO/DONT answers, one for one, and no further requests.
TEST(TelnetNegotiation, TheTerminalTypeIsAskedForOnceHoweverOftenItIsOffered) {
  Collect out;
  Parser p(out);
  p.start();
  out.sent.clear();
  const std::string will = {char(kIac), char(kWill), char(kOptTtype)};
  const std::string wont = {char(kIac), char(kWont), char(kOptTtype)};
  const std::string request = {char(kIac), char(kSb), char(kOptTtype), char(kTtypeSend),
                               char(kIac), char(kSe)};
  p.feed(bytes(will));  // the answer to our DO: no reply but the request
  EXPECT_EQ(out.sent, request);
  out.sent.clear();
  std::string loop;
  for (int i = 0; i < 100; ++i) loop += wont + will;
  p.feed(bytes(loop));
  EXPECT_EQ(out.sent.find(request), std::string::npos);
  EXPECT_EQ(out.sent.size(), loop.size());
  EXPECT_TRUE(p.remote_enabled(kOptTtype));
}

// What the server sends, fed to a receiving parser, arrives as sent, except
// that a CR LF pair is one Enter there.
TEST(TelnetOutput, EscapedOutputRoundTrips) {
  std::mt19937 rng(99);
  const uint8_t pool[] = {kIac, '\r', '\n', 0, 'a', 'b', 0x1b, 0xfe};
  for (int run = 0; run < 200; ++run) {
    std::string text;
    const int length = int(rng() % 300);
    for (int i = 0; i < length; ++i) text.push_back(char(pool[rng() % sizeof pool]));
    Collect sender, receiver;
    Parser out(sender), in(receiver);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t n = std::min<std::size_t>(text.size() - at, 1 + rng() % 17);
      out.send(bytes(text.substr(at, n)));
      at += n;
    }
    in.feed(bytes(sender.sent));
    std::string expected;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n' && i > 0 && text[i - 1] == '\r') continue;
      expected.push_back(text[i]);
    }
    ASSERT_EQ(receiver.data, expected) << "run " << run;
    ASSERT_EQ(receiver.errors, 0);
  }
}

}  // namespace
