// The output layer: terminal kinds by name, the SGR state machine, and the
// per-kind passes over outgoing bytes. Output without an ESC (every echoed
// key) leaves through the fast path untouched and uncopied.
#include "minibbs/channels/terminal_output.h"

#include <cstring>

#include "minibbs/text/ascii.h"

namespace minibbs {

using namespace minibbs::text;
namespace {

constexpr char kEsc = '\x1b';

bool starts_with(std::string_view name, std::string_view prefix) {
  return name.size() >= prefix.size() &&
         ascii::equal_ignoring_case(name.substr(0, prefix.size()), prefix);
}

}  // namespace

std::optional<TerminalKind> terminal_kind_of(std::string_view name) {
  using ascii::equal_ignoring_case;
  for (std::string_view p : {"xterm", "screen", "tmux", "vt", "putty", "rxvt"})
    if (starts_with(name, p)) return TerminalKind::xterm;
  if (equal_ignoring_case(name, "linux")) return TerminalKind::xterm;
  for (std::string_view n : {"ansi", "ansi-bbs", "pcansi", "syncterm", "cterm"})
    if (equal_ignoring_case(name, n)) return TerminalKind::ansi_bbs;
  return std::nullopt;
}

TerminalName terminal_name_class(std::string_view name) {
  if (name.empty() || ascii::equal_ignoring_case(name, "unknown")) return TerminalName::none;
  if (ascii::equal_ignoring_case(name, "dumb")) return TerminalName::dumb;
  return TerminalName::named;
}

bool restores_own_colours(std::string_view name) {
  for (std::string_view p : {"screen", "rxvt", "mlterm"})
    if (starts_with(name, p)) return false;
  return true;
}

const char* served_kind_of(std::string_view name) {
  if (terminal_name_class(name) != TerminalName::named) return "plain";
  return terminal_kind_name(terminal_kind_of(name).value_or(kDefaultTerminalKind));
}

const char* terminal_kind_name(TerminalKind kind) {
  return kind == TerminalKind::ansi_bbs ? "ansi-bbs" : "xterm";
}

void Rendition::apply(std::string_view parameters) {
  // Parameters separated by ';'; an empty one is 0, so "" resets.
  std::array<int, 16> p{};
  std::size_t count = 0;
  int value = 0;
  for (std::size_t i = 0; i <= parameters.size(); ++i) {
    if (i == parameters.size() || parameters[i] == ';') {
      if (count < p.size()) p[count++] = value;
      value = 0;
    } else if (parameters[i] >= '0' && parameters[i] <= '9') {
      value = value * 10 + (parameters[i] - '0');
      if (value > 9999) value = 9999;
    } else {
      return;  // not a plain SGR (private or with ':' forms): leave it be
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    const int v = p[i];
    if (v == 0) *this = Rendition{};
    else if (v == 1) attributes |= kBold;
    else if (v == 2) attributes |= kFaint;
    else if (v == 3) attributes |= kItalic;
    else if (v == 4) attributes |= kUnderline;
    else if (v == 5 || v == 6) attributes |= kBlink;
    else if (v == 7) attributes |= kReverse;
    else if (v == 8) attributes |= kConceal;
    else if (v == 22) attributes &= uint8_t(~(kBold | kFaint));
    else if (v == 23) attributes &= uint8_t(~kItalic);
    else if (v == 24) attributes &= uint8_t(~kUnderline);
    else if (v == 25) attributes &= uint8_t(~kBlink);
    else if (v == 27) attributes &= uint8_t(~kReverse);
    else if (v == 28) attributes &= uint8_t(~kConceal);
    else if (v >= 30 && v <= 37) fg = uint8_t(v - 29);
    else if (v == 39) fg = 0;
    else if (v >= 40 && v <= 47) bg = uint8_t(v - 39);
    else if (v == 49) bg = 0;
    else if (v >= 90 && v <= 97) fg = uint8_t(v - 81);
    else if (v >= 100 && v <= 107) bg = uint8_t(v - 91);
    else if (v == 38 || v == 48) {
      // 256-colour and direct colour: not kept; their arguments are skipped.
      if (i + 1 < count && p[i + 1] == 5) i += 2;
      else if (i + 1 < count && p[i + 1] == 2) i += 4;
    }
  }
}

void Rendition::append_sequence(std::string& out) const {
  out += "\x1b[0";
  static constexpr std::pair<uint8_t, char> kCodes[] = {
      {kBold, '1'}, {kFaint, '2'}, {kItalic, '3'}, {kUnderline, '4'},
      {kBlink, '5'}, {kReverse, '7'}, {kConceal, '8'}};
  for (auto [bit, code] : kCodes) {
    if (attributes & bit) {
      out += ';';
      out += code;
    }
  }
  if (fg >= 1 && fg <= 8) out += ";3" + std::to_string(fg - 1);
  if (fg >= 9 && fg <= 16) out += ";9" + std::to_string(fg - 9);
  if (bg >= 1 && bg <= 8) out += ";4" + std::to_string(bg - 1);
  if (bg >= 9 && bg <= 16) out += ";10" + std::to_string(bg - 9);
  out += 'm';
}

Rendition rendition_after(std::string_view text) {
  Rendition r;
  EscapeLexer lexer;
  std::size_t parameters = 0;  // where the CSI being read has its parameters
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!lexer.in_sequence()) {  // text up to the next ESC is skipped in one piece
      i = text.find(kEsc, i);
      if (i == std::string_view::npos) break;
    }
    const EscapeToken t = lexer.next(uint8_t(text[i]));
    if (t == EscapeToken::csi_start) parameters = i + 1;
    else if (t == EscapeToken::csi_final && text[i] == 'm') r.apply(text.substr(parameters, i - parameters));
  }
  return r;
}

std::size_t cells_of(std::string_view text) {
  std::size_t cells = 0;
  EscapeLexer lexer;
  for (char ch : text) {
    if (lexer.next(uint8_t(ch)) != EscapeToken::text) continue;
    if (ch == '\r') cells = 0;
    else if (uint8_t(ch) >= 0x20 && ch != 0x7f) ++cells;
  }
  return cells;
}

std::string_view TerminalOutput::pass_sequences(std::string_view bytes) {
  return utf8_ ? to_utf8(pass_escapes(bytes)) : pass_escapes(bytes);
}

std::string_view TerminalOutput::pass_escapes(std::string_view bytes) {
  // A line of plain text costs one memchr.
  if (!lexer_.in_sequence() && !std::memchr(bytes.data(), kEsc, bytes.size())) return bytes;
  buffer_.clear();
  if (plain_) through_plain(bytes);
  else through_xterm(bytes);
  if (kind_ == TerminalKind::ansi_bbs && !plain_) return bytes;  // followed, not changed
  return buffer_;
}

// Every byte goes out; a finished CSI sequence may add to it (sequence_done).
void TerminalOutput::through_xterm(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (!lexer_.in_sequence()) {  // text up to the next ESC goes in one piece
      const void* esc = std::memchr(bytes.data() + i, kEsc, bytes.size() - i);
      const std::size_t end = esc ? std::size_t(static_cast<const char*>(esc) - bytes.data()) : bytes.size();
      buffer_.append(bytes.substr(i, end - i));
      if (end == bytes.size()) break;
      i = end;
    }
    const char ch = bytes[i];
    buffer_ += ch;
    switch (lexer_.next(uint8_t(ch))) {
      case EscapeToken::csi_start:
        parameter_length_ = 0;
        parameters_overflow_ = false;
        break;
      case EscapeToken::parameter:
      case EscapeToken::intermediate:
        if (parameter_length_ < parameters_.size()) parameters_[parameter_length_++] = ch;
        else parameters_overflow_ = true;
        break;
      case EscapeToken::csi_final:
        if (!parameters_overflow_) sequence_done(uint8_t(ch));
        break;
      default:
        break;
    }
  }
}

// Sequences are dropped whole; a control byte that cuts one short still acts.
void TerminalOutput::through_plain(std::string_view bytes) {
  for (char ch : bytes)
    if (lexer_.next(uint8_t(ch)) == EscapeToken::text) buffer_ += ch;
}

// An xterm-family terminal restores the colour with the cursor at ESC[u and
// leaves the cursor where it was at ESC[2J: the colour ANSI-BBS keeps is sent
// again, and the cursor goes home.
void TerminalOutput::sequence_done(uint8_t final) {
  const std::string_view p(parameters_.data(), parameter_length_);
  if (final == 'm') {
    rendition_.apply(p);
  } else if (kind_ == TerminalKind::ansi_bbs) {
    return;  // keeps its colour at ESC[u and homes at ESC[2J by itself
  } else if (final == 's' && p.empty()) {
    saved_ = rendition_;
  } else if (final == 'u' && p.empty()) {
    if (rendition_ != saved_) rendition_.append_sequence(buffer_);
  } else if (final == 'J' && p == "2") {
    buffer_ += "\x1b[H";
  }
}

void TerminalOutput::learn_line(std::string_view line) {
  line_rendition_ = std::memchr(line.data(), kEsc, line.size()) ? rendition_after(line) : Rendition{};
  line_known_ = true;
}

std::string_view TerminalOutput::send_rendition(const Rendition& r) {
  rendition_ = r;
  buffer_.clear();
  r.append_sequence(buffer_);
  return buffer_;
}

}  // namespace minibbs
