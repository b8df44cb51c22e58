// The telnet parser: one byte at a time through a small state machine, the
// state kept in the object between calls (no read-ahead), typed data collected
// per call and handed on as one slice.
#include "minibbs/telnet/telnet.h"

namespace minibbs::telnet {

std::string_view error_name(Error e) {
  switch (e) {
    case Error::bad_command: return "bad-command";
    case Error::subnegotiation_long: return "subnegotiation-too-long";
    case Error::subnegotiation_cut: return "subnegotiation-cut";
    case Error::bad_window_size: return "bad-window-size";
    case Error::unrequested_sub: return "unrequested-subnegotiation";
    case Error::refused_answer: return "refused-answer";
    case Error::bad_terminal_type: return "bad-terminal-type";
  }
  return "unknown";
}

namespace {

// The option policy, one row per option and side: what we perform ourselves
// (local), what we let the caller perform (remote), and which of them we ask
// for as the connection starts, in the order asked. Everything not here
// (compression, line mode, ...) is refused.
struct OptionRule {
  uint8_t option;
  bool local;
  bool asked_at_start;
};
constexpr OptionRule kOptionPolicy[] = {
    {kOptEcho, true, true},    // we echo
    {kOptSga, true, true},     // and never send GA
    {kOptSga, false, false},   // nor need the caller to
    {kOptNaws, false, true},   // the caller's window size
    {kOptTtype, false, true},  // the caller's terminal type
};

constexpr bool in_policy(uint8_t option, bool local) {
  for (const OptionRule& r : kOptionPolicy)
    if (r.option == option && r.local == local) return true;
  return false;
}

}  // namespace

bool Parser::accept_local(uint8_t option) { return in_policy(option, true); }

bool Parser::accept_remote(uint8_t option) { return in_policy(option, false); }

// An option has just come into force. The terminal type is asked for the
// first time the caller agrees to tell it, not again: answering each WONT/WILL
// pair with a request would send twice what the caller sends.
void Parser::now_enabled(uint8_t option, bool local) {
  if (local || option != kOptTtype || terminal_type_asked_) return;
  terminal_type_asked_ = true;
  const uint8_t msg[kTerminalTypeRequestSize] = {kIac, kSb, kOptTtype, kTtypeSend, kIac, kSe};
  sink_.on_send(msg);
}

void Parser::start() {
  for (const OptionRule& r : kOptionPolicy)
    if (r.asked_at_start) request_enable(r.local ? us_[r.option] : him_[r.option], r.option, r.local);
}

void Parser::send_option(uint8_t verb, uint8_t option) {
  const uint8_t msg[3] = {kIac, verb, option};
  sink_.on_send(msg);
}

void Parser::report(Error e, std::string_view detail) {
  flush_data();  // the fault is reported after the data that came before it
  sink_.on_error(e, detail);
}

void Parser::flush_data() {
  if (pending_length_ == 0) return;
  sink_.on_data(std::span<const uint8_t>(pending_.data(), pending_length_));
  pending_length_ = 0;
}

void Parser::data_byte(uint8_t b) {
  if (after_cr_) {
    after_cr_ = false;
    if (b == '\n' || b == 0) return;  // the second half of an Enter
  }
  if (b == '\r') after_cr_ = true;
  if (pending_length_ == pending_.size()) flush_data();
  pending_[pending_length_++] = b;
}

void Parser::feed(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    switch (in_) {
      case In::data:
        if (b == kIac) in_ = In::iac;
        else data_byte(b);
        break;
      case In::iac:
        in_ = In::data;
        command(b);
        break;
      case In::will: case In::wont: case In::do_: case In::dont: {
        const uint8_t verb = in_ == In::will ? kWill : in_ == In::wont ? kWont
                           : in_ == In::do_ ? kDo : kDont;
        in_ = In::data;
        flush_data();  // replies follow the data typed before them
        negotiate(verb, b);
        break;
      }
      case In::sb:
        sb_option_ = b;
        sb_length_ = 0;
        sb_overflow_ = false;
        in_ = In::sb_data;
        break;
      case In::sb_data:
        if (b == kIac) {
          in_ = In::sb_iac;
        } else if (sb_length_ < sb_.size()) {
          sb_[sb_length_++] = b;
        } else {
          sb_overflow_ = true;
        }
        break;
      case In::sb_iac:
        if (b == kIac) {  // an escaped 255 inside the body
          in_ = In::sb_data;
          if (sb_length_ < sb_.size()) sb_[sb_length_++] = b;
          else sb_overflow_ = true;
        } else if (b == kSe) {
          in_ = In::data;
          end_subnegotiation();
        } else {
          // A command before IAC SE: the body is given up and the command acts,
          // so a caller cannot keep the parser inside a subnegotiation.
          in_ = In::data;
          report(Error::subnegotiation_cut, "command inside subnegotiation");
          command(b);
        }
        break;
    }
  }
  flush_data();
}

void Parser::command(uint8_t cmd) {
  switch (cmd) {
    case kIac: data_byte(kIac); return;
    case kWill: in_ = In::will; return;
    case kWont: in_ = In::wont; return;
    case kDo: in_ = In::do_; return;
    case kDont: in_ = In::dont; return;
    case kSb: in_ = In::sb; return;
    case kIp: data_byte(3); return;
    case kSe: case kNop: case kDm: case kBrk: case kAo: case kAyt: case kEc: case kEl: case kGa:
    case 239: case 238: case 237:  // EOR, ABORT, SUSP: nothing to do on a BBS line
      return;
    default:
      report(Error::bad_command, "IAC followed by a data byte");
      return;
  }
}

void Parser::end_subnegotiation() {
  if (sb_overflow_) {
    report(Error::subnegotiation_long, "subnegotiation body over the limit, dropped");
    return;
  }
  if (him_[sb_option_].state != Q::yes) {
    report(Error::unrequested_sub, "subnegotiation for an option not in force");
    return;
  }
  if (sb_option_ == kOptNaws) {
    if (sb_length_ != 4) {
      report(Error::bad_window_size, "window size is not four bytes");
      return;
    }
    flush_data();
    sink_.on_window_size(sb_[0] << 8 | sb_[1], sb_[2] << 8 | sb_[3]);
  } else if (sb_option_ == kOptTtype) {
    bool printable = sb_length_ >= 2 && sb_length_ - 1 <= kMaxTerminalType && sb_[0] == kTtypeIs;
    for (std::size_t i = 1; printable && i < sb_length_; ++i) printable = sb_[i] > 0x20 && sb_[i] < 0x7f;
    if (!printable) {
      report(Error::bad_terminal_type, "terminal type is not IS and 1 to 40 printable characters");
      return;
    }
    flush_data();
    sink_.on_terminal_type(
        std::string_view(reinterpret_cast<const char*>(sb_.data()) + 1, sb_length_ - 1));
  }
}

void Parser::negotiate(uint8_t verb, uint8_t option) {
  switch (verb) {
    case kWill: received_enable(him_[option], option, false); break;
    case kWont: received_disable(him_[option], option, false); break;
    case kDo: received_enable(us_[option], option, true); break;
    case kDont: received_disable(us_[option], option, true); break;
    default: break;
  }
}

// The other side asks to enable (WILL for his side, DO for ours) or answers our
// request. RFC 1143: a request for what is already in force is not answered,
// which is what stops two agreeing sides from looping.
void Parser::received_enable(Side& s, uint8_t option, bool local) {
  const uint8_t yes = local ? kWill : kDo, no = local ? kWont : kDont;
  switch (s.state) {
    case Q::no:
      if (local ? accept_local(option) : accept_remote(option)) {
        s.state = Q::yes;
        send_option(yes, option);
        now_enabled(option, local);
      } else {
        send_option(no, option);
      }
      break;
    case Q::yes:
      break;
    case Q::want_no:
      if (s.opposite) {
        s.state = Q::yes;
        s.opposite = false;
      } else {
        s.state = Q::no;  // he answered our "no" with "yes": his fault, not answered
        report(Error::refused_answer, "disable request answered with enable");
      }
      break;
    case Q::want_yes:
      if (s.opposite) {
        s.state = Q::want_no;
        s.opposite = false;
        send_option(no, option);
      } else {
        s.state = Q::yes;
        now_enabled(option, local);
      }
      break;
  }
}

void Parser::received_disable(Side& s, uint8_t option, bool local) {
  const uint8_t yes = local ? kWill : kDo, no = local ? kWont : kDont;
  switch (s.state) {
    case Q::no:
      break;
    case Q::yes:
      s.state = Q::no;
      send_option(no, option);
      break;
    case Q::want_no:
      if (s.opposite) {
        s.state = Q::want_yes;
        s.opposite = false;
        send_option(yes, option);
      } else {
        s.state = Q::no;
      }
      break;
    case Q::want_yes:
      s.state = Q::no;  // refused; with the queue bit set the wish is gone too
      s.opposite = false;
      break;
  }
}

void Parser::request_enable(Side& s, uint8_t option, bool local) {
  switch (s.state) {
    case Q::no:
      s.state = Q::want_yes;
      send_option(local ? kWill : kDo, option);
      break;
    case Q::want_no:
      s.opposite = true;
      break;
    case Q::want_yes:
      s.opposite = false;
      break;
    case Q::yes:
      break;
  }
}

void Parser::request_disable(Side& s, uint8_t option, bool local) {
  switch (s.state) {
    case Q::yes:
      s.state = Q::want_no;
      send_option(local ? kWont : kDont, option);
      break;
    case Q::want_no:
      s.opposite = false;
      break;
    case Q::want_yes:
      s.opposite = true;
      break;
    case Q::no:
      break;
  }
}

void Parser::request_local(uint8_t option, bool enable) {
  if (enable) request_enable(us_[option], option, true);
  else request_disable(us_[option], option, true);
}

void Parser::request_remote(uint8_t option, bool enable) {
  if (enable) request_enable(him_[option], option, false);
  else request_disable(him_[option], option, false);
}

void Parser::send(std::span<const uint8_t> bytes) {
  // Escaped in chunks on the stack; a chunk never splits an IAC pair.
  std::array<uint8_t, 1024> out;
  std::size_t n = 0;
  for (uint8_t b : bytes) {
    if (n + 3 > out.size()) {
      sink_.on_send(std::span<const uint8_t>(out.data(), n));
      n = 0;
    }
    if (out_cr_ && b != '\n') out[n++] = 0;
    out_cr_ = b == '\r';
    out[n++] = b;
    if (b == kIac) out[n++] = kIac;
  }
  if (n) sink_.on_send(std::span<const uint8_t>(out.data(), n));
}

}  // namespace minibbs::telnet
