// The terminal escape-sequence filter the host's input paths share (the
// channel library's own line editing, and the form engine for typed keys and
// templates): every byte of a sequence, as the escape lexer reads it, is
// dropped; a byte that cuts a sequence short is handed back to act as typed.
#pragma once

#include <cstdint>

#include "minibbs/text/escape_lexer.h"

namespace minibbs::text {

class EscapeFilter {
 public:
  // True when `b` belongs to a sequence (the caller drops it). *final is the
  // final byte of a CSI or SS3 sequence that `b` completes, else 0.
  bool consume(uint8_t b, uint8_t* final = nullptr) {
    if (!lexer_.in_sequence() && b != EscapeLexer::kEsc) {  // a typed key: one test
      if (final) *final = 0;
      return false;
    }
    return consume_in_sequence(b, final);
  }

 private:
  // Out of line, so that the keystroke path the filter is inlined into stays small.
  [[gnu::noinline]] bool consume_in_sequence(uint8_t b, uint8_t* final) {
    const EscapeToken t = lexer_.next(b);
    if (final) *final = t == EscapeToken::csi_final || t == EscapeToken::ss3_final ? b : 0;
    return t != EscapeToken::text;
  }

  EscapeLexer lexer_;
};

}  // namespace minibbs::text
