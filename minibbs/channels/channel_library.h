// The channel library's state of one channel: the input line the library
// edits, the module's character interceptor, echo, the page mode and the
// pager, what was last sent to the terminal, the output layer and the
// terminal's kind. channel_library.cpp owns it; a Channel (host_state.h)
// carries it.
#pragma once

#include <cstdint>
#include <string>

#include "host/channel_io.h"
#include "minibbs/channels/host.h"
#include "minibbs/channels/pager.h"
#include "minibbs/channels/terminal_output.h"
#include "minibbs/text/escape_filter.h"

namespace minibbs {

struct ChannelLibraryState {
  std::string line;  // the input line
  bbs::char_interceptor_routine interceptor = nullptr;
  EchoMode echo = EchoMode::on;
  int16_t mode = 20;
  bool at_line_start = true;  // the last byte sent to the terminal ended a line
  char last_sent = 0;         // the last byte sent: a CR there pairs with a leading LF
  text::EscapeFilter escape;        // the library's own line editing drops escape sequences
  bool cursor_reported = false;  // the terminal answered ESC [ 6 n since it was asked
  Pager pager;                // paged output and the More prompt
  TerminalOutput terminal;    // the output layer: every byte for the terminal passes it
  std::string account_terminal;  // the caller's own setting: "", "xterm" or "ansi-bbs"
  std::string prompt;         // the last prompt sent, given again after an aborted line
  bool line_cleared = false;  // clear_input ran during the interceptor's call
  bool screen_cleared = false;  // the interceptor cleared the screen during its call
  bool prompt_shown = false;  // the terminal line holds `prompt` (and the typed line)
  bool farewell_sent = false;  // the host said goodbye: nothing more reaches the terminal
  bool dark_screen_chosen = false;  // the caller asked for the black screen for this call
  bool call_colours_set = false;  // the terminal was given the black screen and not yet its own back
  enum class Charset : uint8_t { automatic, utf8, cp437 } charset = Charset::automatic;  // /TERM's
};

}  // namespace minibbs
