// The host's full-screen data-entry form engine: a template with field
// markers, a field list and starting answers in; typed bytes in, ANSI terminal
// bytes out. No I/O and no host globals: the host's fsd_* services own a Form
// per channel and write what it returns to the terminal.
//
// Template markers, answers text and keys are described in docs/forms.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "minibbs/text/escape_filter.h"

namespace minibbs::forms {

// A field holds at most this many characters (its width is one more).
inline constexpr int kMaxFieldChars = 255;
// The buffer handed to the verify routine: the longest answer and its NUL.
inline constexpr std::size_t kVerifyBufferSize = 256;

struct Field {
  std::string name;                       // as in the field list, e.g. "LGN"
  std::vector<std::string> alternatives;  // ALT= values, in order
  int min_length = 0;                     // MIN=: fewest characters accepted
  bool multichoice = false;               // a choice among the alternatives
  int width = 0;                          // from the template: characters held + 1 (0 until known)
};

// Parses a field list such as
// "LGN(ALT=NO ALT=YES MULTICHOICE) SYS(MIN=1) ZAP DONE(ALT=SAVE ALT=QUIT MULTICHOICE)":
// names separated by single blanks, each optionally followed by options in
// parentheses (ALT=text, MIN=number, MULTICHOICE) separated by single blanks.
// Returns the fields in order, or nullopt with a message in *error (if given).
std::optional<std::vector<Field>> parse_field_spec(std::string_view list, std::string* error);

// Where a field marker stands on the screen, 0-based, and the field's width.
struct Marker {
  int row = 0;    // screen row of the marker's first underscore
  int col = 0;    // screen column of the marker's first underscore
  int width = 0;  // underscores + 1
  // What the screen shows beside the field: the text before the marker on
  // its row (back to the row's start or the marker before), trimmed.
  std::string label;
};

// Finds the field markers "[___]" of a template in order, with their screen
// places as the template draws them. nullopt with *error when a marker is
// wider than kMaxFieldChars underscores.
std::optional<std::vector<Marker>> find_markers(std::string_view template_text, std::string* error);

// Starting values from an answers block ("name=value" NUL ... NUL NUL), one
// per field in field order. Reads at most answers_size bytes (answers may be
// null when the size is 0); names match case-insensitively; an unknown name
// or an entry without "=" is skipped; a field without an entry starts empty;
// of two entries for one field the later wins; a value is cut to the field's
// width less one (kMaxFieldChars when the width is not known).
std::vector<std::string> parse_answers(const std::vector<Field>& fields, const char* answers,
                                       std::size_t answers_size);

// Scratch bytes a form needs: room for its answers block,
// sum over fields of (name + width + 2) + 1, widths taken from the template's
// markers (a field without a marker counts its own width). Depends on nothing
// else, so it is stable between start-up and the opening of the form.
std::size_t scratch_bytes(std::string_view template_text, const std::vector<Field>& fields);

// The screen a template needs: its widest line, and its lines with the status line below them.
struct ScreenNeed {
  int cols = 0;
  int rows = 0;
};
ScreenNeed screen_needed(std::string_view template_text);

class Form {
 public:
  // Called when the user leaves a field and for every field on SAVE. The
  // answer is NUL-terminated in a kVerifyBufferSize-byte buffer and may be
  // rewritten in place; nonzero accepts it.
  using Verify = std::function<int16_t(int16_t field, char* answer)>;

  // Builds a form. The template must carry one marker per field, in field
  // order; the last field must be DONE, a MULTICHOICE among SAVE, QUIT and
  // EDIT (SAVE and QUIT present). Each field's width is set from its marker.
  // Returns null with a message in *error (if given) when they do not fit.
  static std::unique_ptr<Form> create(std::string_view template_text, std::vector<Field> fields,
                                      const char* answers, std::size_t answers_size,
                                      std::string* error);

  // Without a verify routine every answer that meets its MIN= is accepted.
  void set_verify(Verify v);
  // Clamped to 20..255 columns and 3..255 rows; a size of 0 or less keeps the
  // current one (80 x 24 at first). The last row is the status line.
  void set_screen_size(int cols, int rows);

  // The whole screen: clear, template, every field's value, the cursor in the
  // field being edited (highlighted). Also the answer to Ctrl-L.
  std::string draw();

  enum class Status { running, saved, quit };
  // One typed byte; appends the terminal output to `out`. Once the form has
  // ended it ignores further bytes and keeps answering the final status.
  Status feed(uint8_t byte, std::string& out);

  // The field's current answer (a MULTICHOICE field's chosen alternative);
  // empty for a field number out of range.
  std::string_view answer(int field) const;
  // Index of the chosen alternative of a MULTICHOICE field; -1 for any other
  // field or a number out of range.
  int choice(int field) const;
  int field_count() const;

  // The default verification: nonzero when the field exists and the answer
  // (read up to kVerifyBufferSize bytes) has at least its MIN= characters.
  int16_t default_verify(int field, const char* answer) const;

  // Precondition: 0 <= index < field_count().
  const Field& field(int index) const { return fields_[static_cast<std::size_t>(index)]; }
  int current_field() const { return current_; }
  Status status() const { return status_; }
  // A notice of the host's on the status line (gone at the next key), with
  // the output that shows it.
  void notice(std::string text, std::string& out) { show_message(std::move(text), out); }
  // The text on the status line now (empty when clear).
  const std::string& message() const { return message_; }

 private:
  Form() = default;

  void put_field(int index, bool current, std::string& out) const;
  void goto_rc(int row, int col, std::string& out) const;
  void place_cursor(std::string& out) const;
  void show_message(std::string text, std::string& out);
  void clear_message(std::string& out);
  void move_to(int index, std::string& out);
  bool check_field(int index, std::string& out);
  void next_field(std::string& out);
  void previous_field(std::string& out);
  void cycle(int step, std::string& out);
  void choose_by_letter(uint8_t letter, std::string& out);
  void type_char(uint8_t c, std::string& out);
  void backspace(std::string& out);
  void enter(std::string& out);
  void finish(Status s, std::string& out);
  void act(int key, std::string& out);
  bool is_done_field(int index) const { return index == static_cast<int>(fields_.size()) - 1; }
  // The name a message gives the field: its label, else the label of the
  // field before it on the same row, else the field's name.
  std::string label_of(int index) const;

  std::string template_;             // as given, drawn verbatim
  std::vector<Field> fields_;        // widths from the markers
  std::vector<Marker> markers_;      // one per field
  std::vector<std::string> values_;  // text answers (unused for MULTICHOICE)
  std::vector<int> choices_;         // chosen alternative, -1 for text fields
  Verify verify_;
  int cols_ = 80;
  int rows_ = 24;
  int current_ = 0;  // field being edited
  Status status_ = Status::running;
  text::EscapeFilter esc_;       // typed escape sequences, between bytes
  bool after_cr_ = false;  // last byte was CR: a following LF is the same Enter
  std::string message_;    // on the status line now
};

}  // namespace minibbs::forms
