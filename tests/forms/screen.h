// A small terminal model for the form tests: enough of ANSI to replay what a
// form sends (cursor moves, clear, erase line, reverse video) and read the
// screen back.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace forms_test {

// Bytes given to feed() run one at a time through a small state machine: step() stores text and
// handles control bytes, or gathers the parameters of an ESC [ sequence and hands its final byte
// to csi(). Both change the same cell grids and 0-based cursor, which the accessors read back. The
// state outlives a call, so a sequence may be split between two feeds.
class Screen {
 public:
  Screen(int cols = 80, int rows = 24)
      : cols_(cols),
        rows_(rows),
        text_(rows, std::string(cols, ' ')),
        reverse_(rows, std::vector<bool>(cols, false)) {}

  // Replays terminal output. A printable byte that would land beyond the
  // last column is counted in overflow() instead of wrapping.
  void feed(std::string_view bytes) {
    // Without the cast, bytes above 127 could be negative where char is signed and would be
    // dropped as controls.
    for (char ch : bytes) step(static_cast<unsigned char>(ch));
  }

  std::string_view line(int row) const { return text_[row]; }
  // `n` characters from (row, col), 0-based.
  std::string at(int row, int col, int n) const { return text_[row].substr(col, n); }
  bool reversed(int row, int col) const { return reverse_[row][col]; }
  int row() const { return row_; }
  int col() const { return col_; }
  int overflow() const { return overflow_; }
  // overflow() and the current attribute are left out, so two equal screens may still differ in
  // lost characters; check overflow() separately.
  bool operator==(const Screen& o) const {
    return text_ == o.text_ && reverse_ == o.reverse_ && row_ == o.row_ && col_ == o.col_;
  }
  std::string dump() const {
    std::string s;
    for (int r = 0; r < rows_; ++r) s += text_[r] + "|\n";
    return s + "cursor " + std::to_string(row_) + "," + std::to_string(col_) + "\n";
  }

 private:
  void step(unsigned char c) {
    if (state_ == 1) {
      // After ESC, a byte other than '[' is swallowed and text resumes.
      state_ = c == '[' ? 2 : 0;
      params_.clear();
      return;
    }
    if (state_ == 2) {
      if (c >= 0x20 && c <= 0x3f) {
        params_ += static_cast<char>(c);
        return;
      }
      state_ = 0;
      csi(static_cast<char>(c));
      return;
    }
    if (c == 0x1b) {
      state_ = 1;
    } else if (c == '\r') {
      col_ = 0;
    } else if (c == '\n') {
      // The last row does not scroll: further lines overwrite it. The column stays, so a new line
      // also needs a CR.
      if (row_ < rows_ - 1) ++row_;
    } else if (c == '\t') {
      col_ = std::min(cols_ - 1, (col_ / 8 + 1) * 8);
    } else if (c == '\b') {
      if (col_ > 0) --col_;
    } else if (c >= 0x20) {
      // Writing column 79 of 80 leaves col_ at 80, one past the row; the next character is counted
      // here instead of indexing outside it.
      if (col_ >= cols_) {
        ++overflow_;
        return;
      }
      text_[row_][col_] = static_cast<char>(c);
      reverse_[row_][col_] = attr_reverse_;
      ++col_;
    }
  }

  std::vector<int> numbers() const {
    std::vector<int> out(1, 0);
    bool any = false;
    for (char p : params_) {
      if (p == ';') {
        out.push_back(0);
      } else if (p >= '0' && p <= '9') {
        out.back() = out.back() * 10 + (p - '0');
        any = true;
      }
    }
    // No digits and no ';' gives an empty list, while "0" gives {0} and "5;" gives {5, 0}.
    if (!any && out.size() == 1) out.clear();
    return out;
  }

  void csi(char final) {
    const std::vector<int> n = numbers();
    switch (final) {
      case 'H': {
        // Positions arrive 1-based, and a missing or zero one counts as 1: "24;80" becomes 23,79.
        const int r = n.size() > 0 && n[0] > 0 ? n[0] : 1;
        const int c = n.size() > 1 && n[1] > 0 ? n[1] : 1;
        row_ = std::min(r, rows_) - 1;
        col_ = std::min(c, cols_) - 1;
        break;
      }
      case 'J':
        if (!n.empty() && n[0] == 2) {
          for (auto& l : text_) l.assign(cols_, ' ');
          for (auto& l : reverse_) l.assign(cols_, false);
        }
        break;
      case 'K':
        for (int c = col_; c < cols_; ++c) {
          text_[row_][c] = ' ';
          reverse_[row_][c] = false;
        }
        break;
      case 'm':
        if (n.empty()) attr_reverse_ = false;
        for (int v : n) {
          if (v == 0) attr_reverse_ = false;
          if (v == 7) attr_reverse_ = true;
        }
        break;
      default:
        break;
    }
  }

  int cols_, rows_;
  std::vector<std::string> text_;
  std::vector<std::vector<bool>> reverse_;
  int row_ = 0, col_ = 0;
  bool attr_reverse_ = false;
  int state_ = 0;  // 0 text, 1 after ESC, 2 in CSI
  std::string params_;
  int overflow_ = 0;
};

}  // namespace forms_test
