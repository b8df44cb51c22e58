// The output layer of one channel: the last step of everything sent to a
// caller's terminal. The module's output is written for ANSI-BBS terminals,
// where ESC[s / ESC[u move the cursor only and ESC[2J also homes it; the
// layer gives xterm-family terminals that meaning too, passes bytes to
// ANSI-BBS terminals as they are, and strips colour and cursor sequences for
// plain callers (not yet logged on, who answered "no" to ANSI, or whose
// terminal is dumb or named no type). It also knows the colour the
// terminal is in, so a typed character is echoed in the colour of its line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "minibbs/text/escape_lexer.h"

namespace minibbs {

enum class TerminalKind : uint8_t { xterm, ansi_bbs };

// A caller whose client names no type, or one in neither list, is served as this.
inline constexpr TerminalKind kDefaultTerminalKind = TerminalKind::xterm;

// The kind a terminal-type name (TERMINAL-TYPE, a pty's TERM) stands for,
// without regard to case: xterm*, screen*, tmux*, vt*, linux, putty*, rxvt*
// are xterm-family; ansi, ansi-bbs, pcansi, syncterm, cterm are ANSI-BBS.
// nullopt for any other name.
std::optional<TerminalKind> terminal_kind_of(std::string_view name);
// "xterm" or "ansi-bbs".
const char* terminal_kind_name(TerminalKind kind);

// What a terminal-type name says about escape sequences: a terminal that
// names itself takes them, "dumb" takes none, and no name at all (or the
// "UNKNOWN" a BSD telnet sends when it has no TERM) tells nothing, so a
// caller is sent none unless the account names a kind.
enum class TerminalName : uint8_t { named, dumb, none };
TerminalName terminal_name_class(std::string_view name);

// False for terminals known to obey OSC 10/11 (set the text and background
// colours) but not OSC 110/111 (give them back), or to pass only some of
// them on: GNU screen (screen*), urxvt (rxvt*) and mlterm.
bool restores_own_colours(std::string_view name);

// How a logged-on caller in colour whose account names no kind is served
// when the client names `name`: "xterm", "ansi-bbs" or "plain".
const char* served_kind_of(std::string_view name);

// Graphic rendition as SGR sequences leave it. Colours: 0 the terminal's
// default, 1..8 the colours 30..37 (40..47), 9..16 the bright 90..97 (100..107).
struct Rendition {
  static constexpr uint8_t kBold = 1, kFaint = 2, kItalic = 4, kUnderline = 8, kBlink = 16,
                           kReverse = 32, kConceal = 64;
  uint8_t attributes = 0;
  uint8_t fg = 0;
  uint8_t bg = 0;
  bool operator==(const Rendition&) const = default;
  // Applies one SGR sequence's parameters ("0;32", "" = reset).
  void apply(std::string_view parameters);
  // The one sequence that sets this rendition from any other: ESC[0...m.
  void append_sequence(std::string& out) const;
};

// The rendition at the end of `text` when it starts from the default one.
Rendition rendition_after(std::string_view text);

// How many cells `text` takes on a terminal line: escape sequences and
// control characters none, a CR starts the count again, every other byte
// (a CP437 one too) one cell.
std::size_t cells_of(std::string_view text);

class TerminalOutput {
 public:
  void set_kind(TerminalKind kind) { kind_ = kind; }
  TerminalKind kind() const { return kind_; }
  void set_plain(bool plain) { plain_ = plain; }
  bool plain() const { return plain_; }
  // A terminal that speaks UTF-8 gets the CP437 bytes as the characters
  // they draw (cp437_output.cpp); never an ANSI-BBS one.
  void set_utf8(bool utf8) {
    utf8_ = utf8;
    fast_below_ = utf8 ? 0x80 : 0x100;
  }
  bool utf8() const { return utf8_; }

  // `bytes` as this terminal must get them: `bytes` itself when nothing
  // changes (always for ANSI-BBS terminals, whose colour is only followed),
  // else the layer's own buffer, valid until the next call. Sequences may be
  // split between calls. One echoed key costs two tests.
  std::string_view pass(std::string_view bytes) {
    if (!lexer_.in_sequence() && bytes.size() == 1 && uint8_t(bytes[0]) < fast_below_ && bytes[0] != '\x1b')
      return bytes;
    return pass_sequences(bytes);
  }

  // What to send before echoing a typed character so that the terminal's
  // colour is the colour at the end of `line` (the line as it now stands);
  // empty when it is already, and always for plain terminals. An ANSI-BBS
  // terminal needs it too: a preview label leaves it in the label's colour.
  // The line's colour is read again only after line_changed().
  std::string_view echo_prefix(std::string_view line) {
    if (plain_) return {};
    if (!line_known_) learn_line(line);
    if (line_rendition_ == rendition_) return {};
    return send_rendition(line_rendition_);
  }
  // The input line changed otherwise than by a typed character at its end
  // (a backspace, injected or cleared text, a completed line).
  void line_changed() { line_known_ = false; }

  // The rendition the terminal is in as far as the bytes sent tell.
  const Rendition& rendition() const { return rendition_; }
  // True when text sent now shows in the terminal's own colours (always for
  // plain terminals, which never leave them).
  bool in_default_colours() const { return plain_ || rendition_ == Rendition{}; }

 private:
  std::string_view pass_sequences(std::string_view bytes);
  std::string_view pass_escapes(std::string_view bytes);
  // `bytes` with its CP437 upper half in UTF-8: `bytes` itself when it has none.
  std::string_view to_utf8(std::string_view bytes);
  void learn_line(std::string_view line);
  std::string_view send_rendition(const Rendition& r);
  void sequence_done(uint8_t final);
  void through_xterm(std::string_view bytes);
  void through_plain(std::string_view bytes);

  TerminalKind kind_ = kDefaultTerminalKind;
  bool plain_ = false;
  bool utf8_ = false;
  uint16_t fast_below_ = 0x100;  // a lone byte below this passes as it is
  text::EscapeLexer lexer_;
  Rendition rendition_;        // the terminal's, as ANSI-BBS terminals keep it
  Rendition saved_;            // what ESC[s saved; an xterm-family ESC[u brings it back
  Rendition line_rendition_;   // the input line's colour at its end ...
  bool line_known_ = false;    // ... while this holds
  std::array<char, 24> parameters_{};  // of the CSI sequence being read
  std::size_t parameter_length_ = 0;
  bool parameters_overflow_ = false;
  std::string buffer_;
  std::string utf8_buffer_;
};

}  // namespace minibbs
