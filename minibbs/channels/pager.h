// The "More" pager of one channel: paged output (the module's printed output,
// the host's listings) pauses after a page of lines counted since the caller's
// last key; the rest, and any output after it, waits behind a More prompt
// until Enter or Space (next page) or Q (the rest of that output is dropped,
// what came after it still goes out). Pure: bytes in, terminal bytes out; the
// channel library (channel_library.cpp) feeds it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "minibbs/text/escape_lexer.h"

namespace minibbs {

struct PageSize {
  int lines = 0;  // lines per page; 0: non-stop
  int cols = 80;  // a longer line wraps and counts twice
};

// The page of a channel: the page length the module asked for (its channel
// mode; 0 non-stop), no more than the caller's screen holds beside the prompt.
PageSize page_size(int mode, int cols, int rows);

inline constexpr std::string_view kMorePrompt = "-- More -- Enter or Space: next page, Q: stop ";

class Pager {
 public:
  // The More prompt is up: output queues, keys go to key().
  bool waiting() const { return waiting_; }
  // The caller typed: the page starts again.
  void input() { lines_ = 0; }
  // Output for the terminal; appends to `out` what goes out now. Output that
  // is not paged pauses nobody but waits its turn behind held output.
  void write(std::string_view bytes, bool paged, PageSize size, std::string& out);
  // A key while waiting: Enter or Space shows the next page, Q drops the rest
  // of the paused output; other keys do nothing.
  void key(uint8_t b, PageSize size, std::string& out);
  void reset() { *this = Pager{}; }

 private:
  struct Chunk {
    std::string text;
    std::size_t pos = 0;
    bool paged = false;
  };
  // Emits paged `text` from `pos` until the page is full; returns where it
  // stopped (text.size() when all went out).
  std::size_t emit(std::string_view text, std::size_t pos, PageSize size, std::string& out);
  void count(uint8_t b, PageSize size);
  void flow(PageSize size, std::string& out);
  void pause(std::string& out);
  void erase_prompt(std::string& out) const;

  std::deque<Chunk> held_;
  int lines_ = 0;  // lines of paged output since the last key or page
  int col_ = 0;
  text::EscapeLexer escape_;  // sequences take no room
  bool waiting_ = false;
  bool after_cr_ = false;
};

}  // namespace minibbs
