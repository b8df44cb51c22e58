// The character interceptor: turns the keys typed on an intercepted channel
// into control commands, colour sequences and line edits. Its only memory
// between characters is the channel's channel_state.
#include <cstdlib>

#include "core/module.h"
#include "keys/colours.h"
#include "keys/key_table.h"

namespace zapmod {
namespace {

using keys::key_action;

constexpr uint8_t kEsc = 27;
constexpr uint8_t kAfterSequence = 0;  // last_char once an ESC '[' sequence has ended
constexpr int kMaxInjectedPerCall = 30;  // the longest stored command

// Shared by all channels; holds a line only within one call (Ctrl-R, Ctrl-L).
// The channel library keeps at most 255 characters, so a copy fits with its NUL.
char g_retype_buffer[256];

// Parameter and intermediate bytes of an ESC '[' sequence, and its final byte.
constexpr bool is_sequence_body(uint8_t c) { return c >= 0x20 && c <= 0x3f; }
constexpr bool is_sequence_final(uint8_t c) { return c >= 0x40 && c <= 0x7e; }

// Empties the line and feeds `text` into it, at most `limit` characters (the
// field may lack its NUL). Returns Enter so the library submits the new line.
int16_t replace_line(int16_t channel, channel_state& s, const char* text, int limit) {
  bbs::clear_input(channel);
  for (int i = 0; i < limit && text[i] != 0; ++i) bbs::inject_input(channel, uint8_t(text[i]));
  reset_line_state(s);
  return bbs::kInterceptEnter;
}

// Puts the first `length` characters of `sequence` into the line and records
// their end (negated for a background). A sequence that does not go in whole
// is taken back and recorded nowhere, so the line never holds part of one.
void insert_sequence(int16_t channel, channel_state& s, const char* sequence, std::size_t length,
                     bool background) {
  if (s.inserted_count >= kMaxInsertedSequences) return;  // no slot left: give this colour up
  const int16_t before = bbs::input_length(channel);
  for (std::size_t i = 0; i < length; ++i) bbs::inject_input(channel, uint8_t(sequence[i]));
  const int16_t after = bbs::input_length(channel);
  if (after - before != int(length)) {
    for (int i = before; i < after; ++i) bbs::inject_input(channel, bbs::kInterceptBackspace);
    return;
  }
  s.inserted_positions[s.inserted_count].set(background ? int16_t(-after) : after);
  ++s.inserted_count;
}

// Inserts the pending colours before a printable character, foreground first.
void insert_pending(int16_t channel, channel_state& s) {
  if (s.flags & kForegroundPending) {
    s.flags &= uint8_t(~kForegroundPending);
    if (s.fg_index >= 1 && s.fg_index <= keys::kForegroundCount)
      insert_sequence(channel, s, keys::kForegroundColours[s.fg_index],
                      keys::kForegroundSequenceLength, false);
  }
  if (s.flags & kBackgroundPending) {
    s.flags &= uint8_t(~kBackgroundPending);
    if (s.bg_index >= 1 && s.bg_index <= keys::kBackgroundCount)
      insert_sequence(channel, s, keys::kBackgroundColours[s.bg_index],
                      keys::kBackgroundSequenceLength, true);
  }
}

// A colour key may act only with colour allowed and a free slot to record in.
bool colour_key_usable(const channel_state& s) {
  return (s.flags & kColourAllowed) && s.inserted_count < kMaxInsertedSequences;
}

// Shows `preview` at the cursor without moving it and marks `pending`.
int16_t preview_colour(int16_t channel, channel_state& s, const char* preview, uint8_t pending) {
  bbs::send_text(channel, preview);
  bbs::send_text(channel, keys::kRestoreCursor);
  s.flags |= pending;
  return bbs::kInterceptDrop;
}

// Backspace and DEL. Takes out, before the returned backspace deletes the
// visible character, every recorded sequence that ends at the line's end; and
// a lone sequence with one character after it goes together with that
// character. Returns 8, or 0 when the line is now empty. At most
// kMaxInjectedPerCall backspaces go in: when more sequences stand side by
// side, the key takes out what fits and returns 0, leaving whole sequences
// and the visible character for the next key.
int16_t backspace(int16_t channel, channel_state& s) {
  s.flags &= uint8_t(~(kForegroundPending | kBackgroundPending));
  int length = bbs::input_length(channel) & 0xff;
  int injected = 0;
  while (s.inserted_count > 0 && s.inserted_count <= kMaxInsertedSequences) {
    const int position = s.inserted_positions[s.inserted_count - 1].get();
    const bool at_end = std::abs(position) == length;
    const bool lone_with_one_character =
        injected == 0 && ((position == int(keys::kForegroundSequenceLength) && length == 8) ||
                          (position == -int(keys::kBackgroundSequenceLength) && length == 6));
    if (!at_end && !lone_with_one_character) break;
    const int count = int(position < 0 ? keys::kBackgroundSequenceLength
                                       : keys::kForegroundSequenceLength);
    if (injected + count > kMaxInjectedPerCall) return bbs::kInterceptDrop;
    for (int i = 0; i < count; ++i) bbs::inject_input(channel, bbs::kInterceptBackspace);
    injected += count;
    --s.inserted_count;
    length -= count;
  }
  return bbs::input_length(channel) == 0 ? bbs::kInterceptDrop : bbs::kInterceptBackspace;
}

// Ctrl-A and ESC: throws the line away with a notice. On an empty line
// only a pending colour is given up, so it cannot slip into the next line.
int16_t abort_line(int16_t channel, channel_state& s) {
  if (bbs::input_length(channel) == 0) {
    s.flags &= uint8_t(~(kForegroundPending | kBackgroundPending));
    return bbs::kInterceptDrop;
  }
  bbs::clear_input(channel);
  bbs::send_text(channel, keys::kNewLine);
  bbs::send_text(channel, keys::kAbortNotice);
  reset_line_state(s);
  return bbs::kInterceptDrop;
}

// Ctrl-R: shows the line again on a new terminal line; the line is unchanged.
int16_t retype(int16_t channel) {
  if (bbs::input_length(channel) == 0) return bbs::kInterceptDrop;
  if (bbs::copy_input(channel, g_retype_buffer) != bbs::kCopyInputDone) return bbs::kInterceptDrop;
  g_retype_buffer[sizeof g_retype_buffer - 1] = 0;
  bbs::send_text(channel, keys::kNewLine);
  bbs::send_text(channel, g_retype_buffer);
  return bbs::kInterceptDrop;
}

}  // namespace

void reset_line_state(channel_state& s) {
  s.flags &= uint8_t(~(kForegroundPending | kBackgroundPending));
  s.fg_index = 0;
  s.bg_index = 0;
  s.inserted_count = 0;
}

// Called by the channel library for every character received on `channel`,
// before it stores or echoes it. Returns 0 (drop), the character (take it as
// typed), 8 (a backspace) or 13 (submit the line).
int16_t char_interceptor(int16_t channel, int16_t character) {
  channel_state& s = state_of(channel);
  const auto c = uint8_t(character);

  // The ESC '[' / ESC 'O' filter: a terminal's control sequence never reaches the line.
  if (s.last_char == kEsc && c == '[') {
    s.last_char = kInEscapeSequence;
    return bbs::kInterceptDrop;
  }
  if (s.last_char == kInEscapeSequence) {
    if (is_sequence_body(c)) return bbs::kInterceptDrop;
    if (is_sequence_final(c)) {
      s.last_char = kAfterSequence;
      return bbs::kInterceptDrop;
    }
    // Anything else ends the sequence and is handled below.
  }
  // ESC 'O' and one byte (application-mode cursor keys, F1-F4) go the same way.
  if (s.last_char == kEsc && c == 'O') {
    s.last_char = kAfterEscapeO;
    return bbs::kInterceptDrop;
  }
  if (s.last_char == kAfterEscapeO && c >= 0x20 && c <= 0x7e) {
    s.last_char = kAfterSequence;
    return bbs::kInterceptDrop;
  }

  // A typed byte above 127 is not one of the filter's marks: kept as a mark,
  // it would make the filter swallow the keys typed after it.
  s.last_char = c > 127 ? kAfterSequence : c;
  if (c > 127) return bbs::kInterceptDrop;

  if (s.flags & (kForegroundPending | kBackgroundPending))
    bbs::send_text(channel, keys::kErasePreview);

  const keys::key_class& k = keys::kKeyTable[c];
  if (k.slot != keys::kNoTrigger && bbs::input_length(channel) == 0) {
    s.personal_slot = k.slot;
    if (k.slot < kShortcutSlots) {
      bbs::start_channel_routine(channel, play_personal_shortcut);
      return c;  // a pending colour waits for the next printable character
    }
  }

  switch (k.action) {
    case key_action::printable:
      insert_pending(channel, s);
      return c;
    case key_action::drop:
      return bbs::kInterceptDrop;
    case key_action::abort_line:
      return abort_line(channel, s);
    case key_action::control_entry: {
      const char* command = g_config.control_commands[k.entry];
      if (command[0] == 0) return bbs::kInterceptDrop;
      return replace_line(channel, s, command, kCommandWidth - 1);
    }
    case key_action::disable_word:
      return replace_line(channel, s, g_config.disable_command, kKeyWidth - 1);
    case key_action::help_word:
      return replace_line(channel, s, g_config.help_command, kKeyWidth - 1);
    case key_action::next_foreground:
      if (!colour_key_usable(s)) return bbs::kInterceptDrop;
      bbs::send_text(channel, keys::kSaveCursor);
      s.fg_index = uint8_t(s.fg_index % keys::kForegroundCount + 1);
      return preview_colour(channel, s, keys::kForegroundColours[s.fg_index], kForegroundPending);
    case key_action::previous_foreground:
      if (!colour_key_usable(s)) return bbs::kInterceptDrop;
      s.fg_index = s.fg_index > 1 && s.fg_index <= keys::kForegroundCount
                       ? uint8_t(s.fg_index - 1)
                       : uint8_t(keys::kForegroundCount);
      bbs::send_text(channel, keys::kSaveCursor);
      return preview_colour(channel, s, keys::kForegroundColours[s.fg_index], kForegroundPending);
    case key_action::next_background:
      if (!colour_key_usable(s)) return bbs::kInterceptDrop;
      bbs::send_text(channel, keys::kSaveCursor);
      s.bg_index = uint8_t(s.bg_index % keys::kBackgroundCount + 1);
      return preview_colour(channel, s, keys::kBackgroundColours[s.bg_index], kBackgroundPending);
    case key_action::backspace:
      return backspace(channel, s);
    case key_action::clear_screen:
      bbs::send_text(channel, keys::kClearScreen);
      return retype(channel);
    case key_action::retype:
      return retype(channel);
    case key_action::end_of_line:
      reset_line_state(s);
      return bbs::kInterceptEnter;
  }
  return bbs::kInterceptDrop;
}

}  // namespace zapmod
