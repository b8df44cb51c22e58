// The channel input/output library a module calls: a character interceptor
// per channel, the channel's input line, and output straight to the terminal.
// Same in every build flavour.
#pragma once

#include "host_types.h"

extern "C" {
// Returns the channel library's table, or null when the library is older
// than `version` (the host records why).
const void* channelio_services(uint32_t version, uint32_t size);
}

namespace bbs {

// The longest input line the library keeps; a copy with its NUL fits 256 bytes.
inline constexpr int16_t kMaxInputLine = 255;

// Interceptor results the library acts on: 0 drops the character, 8 is a
// typed backspace, 13 completes the line, anything else is taken as typed.
inline constexpr int16_t kInterceptDrop = 0;
inline constexpr int16_t kInterceptBackspace = 8;
inline constexpr int16_t kInterceptEnter = 13;

// copy_input's result when the line was copied.
inline constexpr int16_t kCopyInputDone = -1;

// New entries go at the end only. Texts and buffers the module passes are read
// or written during the call only; a call naming no channel is logged and does nothing.
struct ChannelServices {
  uint32_t size;     // sizeof the table as the library was built
  uint32_t version;  // kChannelServicesVersion as the library was built
  // Every byte typed on the channel goes to `routine` first (results: kIntercept*); null removes it.
  void (*set_char_interceptor)(int16_t channel, char_interceptor_routine routine);
  // Empties the channel's input line.
  void (*clear_input)(int16_t channel);
  // The length of the channel's input line, 0..kMaxInputLine.
  int16_t (*input_length)(int16_t channel);
  // Copies the line and its NUL into the module's `buffer` (256 bytes); kCopyInputDone, or 0 if not.
  int16_t (*copy_input)(int16_t channel, char* buffer);
  // Changes the line at once, no echo, no interceptor: 8 takes one out, 13 completes it, 0 is ignored.
  void (*inject_input)(int16_t channel, int16_t character);
  // Sends `text` to the channel's terminal at once, ahead of the buffered output.
  void (*send_text)(int16_t channel, const char* text);
  // Keeps `value` as the channel's mode (the page length of listings; default 20).
  void (*set_channel_mode)(int16_t channel, int16_t value);
};

extern const ChannelServices* g_channel;

inline void set_char_interceptor(int16_t c, char_interceptor_routine r) { g_channel->set_char_interceptor(c, r); }
inline void clear_input(int16_t c) { g_channel->clear_input(c); }
inline int16_t input_length(int16_t c) { return g_channel->input_length(c); }
inline int16_t copy_input(int16_t c, char* buffer) { return g_channel->copy_input(c, buffer); }
inline void inject_input(int16_t c, int16_t ch) { g_channel->inject_input(c, ch); }
inline void send_text(int16_t c, const char* text) { g_channel->send_text(c, text); }
inline void set_channel_mode(int16_t c, int16_t v) { g_channel->set_channel_mode(c, v); }

}  // namespace bbs
