// The terminal escape-sequence filter the host's input paths share (the
// channel library's own line editing, and the form engine for typed keys and
// templates): ESC '[' (CSI) with its parameter and intermediate bytes
// through its final byte; ESC 'O' (SS3) and one byte; ESC and one other
// printable byte. A sequence cut short by any other byte is dropped, and
// that byte is handed back to act as typed. ESC always starts a new sequence.
#pragma once

#include <cstdint>

namespace minibbs {

class EscapeFilter {
 public:
  // True when `b` belongs to a sequence (the caller drops it). *final is the
  // final byte of a CSI or SS3 sequence that `b` completes, else 0.
  bool consume(uint8_t b, uint8_t* final = nullptr) {
    uint8_t ignored = 0;
    uint8_t& out = final ? *final : ignored;
    out = 0;
    if (b == 0x1b) {  // abandons any unfinished sequence
      state_ = State::esc;
      return true;
    }
    switch (state_) {
      case State::none:
        return false;
      case State::esc:
        if (b == '[') {
          state_ = State::csi;
          return true;
        }
        if (b == 'O') {
          state_ = State::ss3;
          return true;
        }
        state_ = State::none;
        return b >= 0x20 && b <= 0x7e;  // ESC and one character: consumed as a pair
      case State::csi:
        if (b >= 0x20 && b <= 0x3f) return true;  // parameters and intermediates
        state_ = State::none;
        if (b >= 0x40 && b <= 0x7e) {
          out = b;
          return true;
        }
        return false;
      case State::ss3:
        state_ = State::none;
        if (b >= 0x20 && b <= 0x7e) {
          out = b;
          return true;
        }
        return false;
    }
    return false;
  }

 private:
  enum class State : uint8_t { none, esc, csi, ss3 };
  State state_ = State::none;
};

}  // namespace minibbs
