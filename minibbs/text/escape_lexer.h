// The terminal escape-sequence lexer every filter and pass of the host
// shares: it says what each byte is, given the bytes before it, so that the
// input filter, the output layer, the pager, the teleconference filter and
// the form title all agree where a sequence starts and ends.
//
//   ESC '[' parameters intermediates final   CSI: parameters 0x30-0x3F,
//                                            intermediates 0x20-0x2F, final
//                                            0x40-0x7E (taken in any order
//                                            until the final, as terminals do)
//   ESC 'O' x                                SS3: x is one byte 0x20-0x7E
//   ESC x                                    ESC and one byte 0x20-0x7E
//
// ESC always starts a new sequence, abandoning an unfinished one. Any other
// byte where a sequence expects more (a control byte, DEL, a byte above
// 0x7E) cuts the sequence short and is text: it acts as itself. The state is
// one byte; next() allocates nothing and is cheap enough for every keystroke.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace minibbs::text {

enum class EscapeToken : uint8_t {
  text,          // outside any sequence, or the byte that cut one short
  escape,        // ESC
  csi_start,     // '[' after ESC
  ss3_start,     // 'O' after ESC
  parameter,     // a CSI parameter byte, 0x30-0x3F
  intermediate,  // a CSI intermediate byte, 0x20-0x2F
  csi_final,     // 0x40-0x7E: the end of a CSI
  ss3_final,     // the byte after ESC 'O'
  escape_final,  // the byte after ESC otherwise
};

// The byte ends a sequence (it is the sequence's last byte).
constexpr bool ends_sequence(EscapeToken t) {
  return t == EscapeToken::csi_final || t == EscapeToken::ss3_final || t == EscapeToken::escape_final;
}

class EscapeLexer {
 public:
  EscapeToken next(uint8_t b) {
    if (b == kEsc) {
      state_ = State::esc;
      return EscapeToken::escape;
    }
    switch (state_) {
      case State::ground:
        return EscapeToken::text;
      case State::esc:
        if (b == '[') {
          state_ = State::csi;
          return EscapeToken::csi_start;
        }
        if (b == 'O') {
          state_ = State::ss3;
          return EscapeToken::ss3_start;
        }
        state_ = State::ground;
        return is_graphic(b) ? EscapeToken::escape_final : EscapeToken::text;
      case State::csi:
        if (b >= 0x30 && b <= 0x3f) return EscapeToken::parameter;
        if (b >= 0x20 && b <= 0x2f) return EscapeToken::intermediate;
        state_ = State::ground;
        return b >= 0x40 && b <= 0x7e ? EscapeToken::csi_final : EscapeToken::text;
      case State::ss3:
        state_ = State::ground;
        return is_graphic(b) ? EscapeToken::ss3_final : EscapeToken::text;
    }
    return EscapeToken::text;
  }

  // A sequence is under way: the next byte may belong to it.
  bool in_sequence() const { return state_ != State::ground; }

  static constexpr uint8_t kEsc = 0x1b;

 private:
  enum class State : uint8_t { ground, esc, csi, ss3 };
  static constexpr bool is_graphic(uint8_t b) { return b >= 0x20 && b <= 0x7e; }

  State state_ = State::ground;
};

// The length of the escape sequence at the start of `s` (s[0] is ESC): up to
// and with its final byte; up to the byte that cuts it short; or all of `s`
// when `s` ends first. 0 when `s` does not start with ESC.
std::size_t escape_sequence_length(std::string_view s);

}  // namespace minibbs::text
