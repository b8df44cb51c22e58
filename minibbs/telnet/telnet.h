// A small telnet protocol parser (RFC 854 with RFC 1143 option negotiation)
// that owns no socket: the event loop feeds it received bytes and it reports
// typed data, bytes to send back, the caller's window size and protocol faults.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace minibbs::telnet {

// Protocol bytes and the options this server knows by name.
inline constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251;
inline constexpr uint8_t kSb = 250, kGa = 249, kEl = 248, kEc = 247, kAyt = 246, kAo = 245;
inline constexpr uint8_t kIp = 244, kBrk = 243, kDm = 242, kNop = 241, kSe = 240;
inline constexpr uint8_t kOptEcho = 1, kOptSga = 3, kOptTtype = 24, kOptNaws = 31;
// TERMINAL-TYPE subnegotiation verbs (RFC 1091).
inline constexpr uint8_t kTtypeIs = 0, kTtypeSend = 1;
// Longest terminal-type name taken (RFC 1091 allows 40 characters).
inline constexpr std::size_t kMaxTerminalType = 40;

// Longest subnegotiation body kept; a longer one is dropped whole and reported.
inline constexpr std::size_t kMaxSubnegotiation = 64;

enum class Error : uint8_t {
  bad_command,           // IAC followed by a byte that is no telnet command
  subnegotiation_long,   // a subnegotiation longer than kMaxSubnegotiation
  subnegotiation_cut,    // IAC <command> inside a subnegotiation before IAC SE
  bad_window_size,       // a NAWS subnegotiation that is not four bytes
  unrequested_sub,       // a subnegotiation for an option that is not enabled
  refused_answer,        // an option answered against the request (RFC 1143 error case)
  bad_terminal_type,     // a TERMINAL-TYPE answer that is not IS and a printable name
};

// Names used in logs and the golden test transcripts.
std::string_view error_name(Error e);

// What the parser reports. Spans are valid only during the call.
class ParserEvents {
 public:
  virtual ~ParserEvents() = default;
  virtual void on_data(std::span<const uint8_t> bytes) = 0;   // typed bytes, unescaped
  virtual void on_send(std::span<const uint8_t> bytes) = 0;   // for the loop to write
  virtual void on_window_size(int columns, int rows) = 0;     // as the caller sent it
  // The caller's terminal type (TERMINAL-TYPE IS), 1..40 printable characters.
  virtual void on_terminal_type(std::string_view name) { (void)name; }
  virtual void on_error(Error e, std::string_view detail) = 0;
};

class Parser {
 public:
  explicit Parser(ParserEvents& sink) : sink_(sink) {}

  // Sends the server's opening requests: WILL ECHO, WILL SUPPRESS-GO-AHEAD,
  // DO NAWS, DO TERMINAL-TYPE. The first time the caller agrees to TERMINAL-TYPE the
  // parser asks for the type (SB TERMINAL-TYPE SEND). Call once, before the
  // first feed.
  void start();

  // IAC SB TERMINAL-TYPE SEND IAC SE, sent once when the caller agrees to tell it.
  static constexpr std::size_t kTerminalTypeRequestSize = 6;

  // Parses received bytes. Typed data reaches on_data as it arrives; a CR is
  // delivered at once and a LF or NUL right after it is dropped, so CR LF and
  // CR NUL are one Enter. IAC IP arrives as Ctrl-C (3), which is what the
  // caller's interrupt key means on a character-mode line. Beyond the one
  // terminal-type request of a connection (kTerminalTypeRequestSize bytes), no
  // input makes the parser send more than it received.
  void feed(std::span<const uint8_t> bytes);

  // Sends data to the caller: IAC doubled, and a CR not followed by LF sent as
  // CR NUL (also across calls).
  void send(std::span<const uint8_t> bytes);
  void send(std::string_view text) {
    send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  // Asks to switch an option on or off on our side (WILL/WONT) or the
  // caller's (DO/DONT), queueing the wish while an earlier request is unanswered.
  void request_local(uint8_t option, bool enable);
  void request_remote(uint8_t option, bool enable);

  // Whether an option is in force on our side (we WILL) or the caller's (he WILL).
  bool local_enabled(uint8_t option) const { return us_[option].state == Q::yes; }
  bool remote_enabled(uint8_t option) const { return him_[option].state == Q::yes; }

 private:
  // RFC 1143 option states: no/yes, or waiting for the answer to our request,
  // with the queue bit that remembers an opposite request made meanwhile.
  enum class Q : uint8_t { no, yes, want_no, want_yes };
  struct Side {
    Q state = Q::no;
    bool opposite = false;  // queue bit: after the answer, ask for the opposite
  };
  enum class In : uint8_t { data, iac, will, wont, do_, dont, sb, sb_data, sb_iac };

  void command(uint8_t cmd);
  void negotiate(uint8_t verb, uint8_t option);
  void received_enable(Side& s, uint8_t option, bool local);
  void now_enabled(uint8_t option, bool local);
  void received_disable(Side& s, uint8_t option, bool local);
  void request_enable(Side& s, uint8_t option, bool local);
  void request_disable(Side& s, uint8_t option, bool local);
  void end_subnegotiation();
  void send_option(uint8_t verb, uint8_t option);
  void data_byte(uint8_t b);
  void flush_data();
  void report(Error e, std::string_view detail);

  static bool accept_local(uint8_t option);
  static bool accept_remote(uint8_t option);

  ParserEvents& sink_;
  In in_ = In::data;
  bool after_cr_ = false;       // the last typed byte was CR: drop one LF or NUL
  bool out_cr_ = false;         // the last byte sent was a CR
  std::array<Side, 256> us_{};  // our side of each option
  std::array<Side, 256> him_{}; // the caller's side of each option
  bool terminal_type_asked_ = false;  // asked once: a WONT/WILL loop gets no more
  uint8_t sb_option_ = 0;
  bool sb_overflow_ = false;
  std::size_t sb_length_ = 0;
  std::array<uint8_t, kMaxSubnegotiation> sb_{};
  // Typed data collected during one feed call, handed on as one slice.
  std::array<uint8_t, 512> pending_{};
  std::size_t pending_length_ = 0;
};

}  // namespace minibbs::telnet
