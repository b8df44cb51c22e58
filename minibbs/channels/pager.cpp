// The More pager: counts the screen lines paged output takes (line feeds and
// wraps at the screen width; escape sequences take no room) and holds what
// does not fit.
#include "minibbs/channels/pager.h"

#include <algorithm>

namespace minibbs {

using namespace minibbs::text;

PageSize page_size(int mode, int cols, int rows) {
  PageSize s;
  s.cols = std::max(cols, 1);
  if (mode > 0) s.lines = std::max(1, std::min(mode, rows - 1));
  return s;
}

void Pager::count(uint8_t b, PageSize size) {
  if (escape_.next(b) != EscapeToken::text) return;
  if (b == '\n') {
    ++lines_;
    col_ = 0;
  } else if (b == '\r') {
    col_ = 0;
  } else if (b >= 0x20 && b != 0x7f) {
    if (col_ == size.cols) {  // the terminal wraps before this character
      ++lines_;
      col_ = 0;
    }
    ++col_;
  }
}

std::size_t Pager::emit(std::string_view text, std::size_t pos, PageSize size, std::string& out) {
  std::size_t i = pos;
  for (; i < text.size(); ++i) {
    if (lines_ >= size.lines) break;
    count(uint8_t(text[i]), size);
  }
  out.append(text.substr(pos, i - pos));
  return i;
}

void Pager::pause(std::string& out) {
  waiting_ = true;
  out += kMorePrompt;
}

void Pager::erase_prompt(std::string& out) const {
  // Blanks over the prompt, so a terminal without ANSI is served as well.
  out += '\r';
  out.append(kMorePrompt.size(), ' ');
  out += '\r';
}

void Pager::write(std::string_view bytes, bool paged, PageSize size, std::string& out) {
  if (waiting_) {
    held_.push_back(Chunk{std::string(bytes), 0, paged});
    return;
  }
  if (!paged || size.lines == 0) {
    out.append(bytes);
    return;
  }
  const std::size_t stop = emit(bytes, 0, size, out);
  if (stop == bytes.size()) return;
  held_.push_back(Chunk{std::string(bytes.substr(stop)), 0, true});
  pause(out);
}

void Pager::flow(PageSize size, std::string& out) {
  while (!waiting_ && !held_.empty()) {
    Chunk& c = held_.front();
    if (!c.paged || size.lines == 0) {
      out.append(c.text, c.pos);
      held_.pop_front();
      continue;
    }
    c.pos = emit(c.text, c.pos, size, out);
    if (c.pos < c.text.size()) {
      pause(out);
      return;
    }
    held_.pop_front();
  }
}

void Pager::key(uint8_t b, PageSize size, std::string& out) {
  const bool lf_of_cr = b == '\n' && after_cr_;
  after_cr_ = b == '\r';
  if (!waiting_ || lf_of_cr) return;
  const bool next = b == '\r' || b == '\n' || b == ' ';
  const bool stop = b == 'q' || b == 'Q';
  if (!next && !stop) return;
  erase_prompt(out);
  waiting_ = false;
  lines_ = 0;
  if (stop && !held_.empty()) held_.pop_front();  // the rest of the paused output
  flow(size, out);
}

}  // namespace minibbs
