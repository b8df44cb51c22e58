// The full-screen form engine: field lists, templates, answers blocks and the
// key handling of a running form.
//
// ANSI sequences emitted:
//   ESC [ 0 m        all attributes off (template text, fields not being edited)
//   ESC [ 0 ; 7 m    reverse video (the field being edited)
//   ESC [ 2 J        clear the screen
//   ESC [ H          cursor home
//   ESC [ r ; c H    cursor to row r, column c (1-based)
//   ESC [ K          erase to the end of the line (the status line)
//   BEL              a typed character that does not fit or chooses nothing
#include "minibbs/forms/form.h"

#include <algorithm>
#include <cstring>

#include "minibbs/text/ascii.h"
#include "minibbs/text/sgr.h"

namespace minibbs::forms {

using namespace minibbs::text;
namespace {

constexpr std::string_view kNormal = kReset;
constexpr std::string_view kHighlight = "\x1b[0;7m";
constexpr auto kClearScreenBytes = join(kReset, "\x1b[2J\x1b[H");
constexpr std::string_view kClearScreen = kClearScreenBytes;
constexpr std::size_t kMaxNameLength = 32;
constexpr std::size_t kMaxFields = 255;

using ascii::equal_ignoring_case;
using ascii::upper;

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A byte as the screen shows it inside a field: control bytes as '.', so a
// stored value can never move the cursor or change the terminal's state.
char shown(char c) {
  const auto b = static_cast<uint8_t>(c);
  return (b < 0x20 || b == 0x7f) ? '.' : c;
}

bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// The characters a field shows: its width less one (the NUL's place).
int capacity(const Field& f) { return std::clamp(f.width - 1, 0, kMaxFieldChars); }

// Reads the options of `f` from list[pos], just after its '('; leaves pos
// after the ')'. False with *error on a malformed option list.
bool parse_options(std::string_view list, std::size_t& pos, Field& f, std::string* error) {
  const std::string where = "field " + f.name + ": ";
  for (;;) {
    const std::size_t start = pos;
    while (pos < list.size() && list[pos] != ' ' && list[pos] != ')') ++pos;
    if (pos == list.size()) return fail(error, where + "options not closed with ')'");
    const std::string_view token = list.substr(start, pos - start);
    if (token.empty()) return fail(error, where + "empty option (stray blank or \"()\")");
    if (starts_with_ci(token, "ALT=")) {
      const std::string_view value = token.substr(4);
      if (value.empty()) return fail(error, where + "ALT= needs a value");
      if (value.size() > static_cast<std::size_t>(kMaxFieldChars))
        return fail(error, where + "ALT= value longer than 255 characters");
      for (char c : value) {
        const auto b = static_cast<uint8_t>(c);
        if (b <= 0x20 || b >= 0x7f || c == '(')
          return fail(error, where + "ALT= value \"" + std::string(value) +
                                 "\" has a character that cannot stand in a choice");
      }
      for (const auto& a : f.alternatives) {
        if (equal_ignoring_case(a, value))
          return fail(error, where + "alternative " + std::string(value) + " given twice");
      }
      f.alternatives.emplace_back(value);
    } else if (starts_with_ci(token, "MIN=")) {
      const std::string_view digits = token.substr(4);
      int n = 0;
      bool ok = !digits.empty() && digits.size() <= 3;
      for (std::size_t i = 0; ok && i < digits.size(); ++i) {  // at most 3 digits: no overflow
        ok = digits[i] >= '0' && digits[i] <= '9';
        n = n * 10 + (digits[i] - '0');
      }
      if (!ok || n > kMaxFieldChars)
        return fail(error, where + "MIN= needs a number from 0 to 255, not \"" +
                               std::string(digits) + "\"");
      f.min_length = n;
    } else if (equal_ignoring_case(token, "MULTICHOICE")) {
      f.multichoice = true;
    } else {
      return fail(error, where + "unknown option \"" + std::string(token) + "\"");
    }
    if (list[pos++] == ')') return true;
  }
}

// Checks a field that stands on its own: a name, MIN= in range, alternatives
// exactly when it is a choice.
bool check_definition(const Field& f, std::string* error) {
  if (f.name.empty()) return fail(error, "a field has no name");
  const std::string where = "field " + f.name + ": ";
  if (f.min_length < 0 || f.min_length > kMaxFieldChars)
    return fail(error, where + "MIN= out of range");
  if (f.multichoice && f.alternatives.empty())
    return fail(error, where + "MULTICHOICE needs at least one ALT=");
  if (!f.multichoice && !f.alternatives.empty())
    return fail(error, where + "ALT= given without MULTICHOICE");
  return true;
}

// Internal key codes of a running form.
enum Key : int {
  kNext = 256,  // Tab, Enter on a text field, Down, Ctrl-N
  kPrev,        // Shift-Tab, Up, Ctrl-P
  kLeft,        // previous alternative
  kRight,       // next alternative
  kEnter,       // CR, or LF not after CR
  kBackspace,   // BS, DEL
  kRedraw,      // Ctrl-L
  kAbandon,     // Ctrl-X: leave without saving
};

}  // namespace

std::optional<std::vector<Field>> parse_field_spec(std::string_view list, std::string* error) {
  std::vector<Field> fields;
  if (list.empty()) {
    fail(error, "the field list is empty");
    return std::nullopt;
  }
  std::size_t pos = 0;
  for (;;) {
    const std::size_t start = pos;
    while (pos < list.size() && is_name_char(list[pos])) ++pos;
    if (pos == start) {
      fail(error, "expected a field name at position " + std::to_string(start + 1));
      return std::nullopt;
    }
    if (pos - start > kMaxNameLength) {
      fail(error,
           "field name at position " + std::to_string(start + 1) + " is longer than 32 characters");
      return std::nullopt;
    }
    Field f;
    f.name = std::string(list.substr(start, pos - start));
    for (const auto& g : fields) {
      if (equal_ignoring_case(g.name, f.name)) {
        fail(error, "field " + f.name + " appears twice");
        return std::nullopt;
      }
    }
    if (pos < list.size() && list[pos] == '(') {
      ++pos;
      if (!parse_options(list, pos, f, error)) return std::nullopt;
    }
    if (!check_definition(f, error)) return std::nullopt;
    fields.push_back(std::move(f));
    if (fields.size() > kMaxFields) {
      fail(error, "more than 255 fields");
      return std::nullopt;
    }
    if (pos == list.size()) return fields;
    if (list[pos] != ' ') {
      fail(error, "field " + fields.back().name + ": unexpected '" + std::string(1, list[pos]) +
                      "' after it");
      return std::nullopt;
    }
    if (++pos == list.size()) {
      fail(error, "the field list ends with a blank");
      return std::nullopt;
    }
  }
}

namespace {

// Where the cursor is after a template byte that is no part of a sequence:
// a line feed starts the next row, a tab goes to the next multiple of 8, a
// shown character takes one column.
void advance_cursor(uint8_t b, int& row, int& col) {
  if (b == '\n') {
    ++row;
    col = 0;
  } else if (b == '\r') {
    col = 0;
  } else if (b == '\t') {
    col = (col / 8 + 1) * 8;
  } else if (b == '\b') {
    col = std::max(0, col - 1);
  } else if (b >= 0x20 && b != 0x7f) {
    ++col;
  }
}

}  // namespace

std::optional<std::vector<Marker>> find_markers(std::string_view t, std::string* error) {
  std::vector<Marker> markers;
  EscapeFilter esc;
  int row = 0;
  int col = 0;
  std::string label;  // shown text since the row's start or the last marker
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto b = static_cast<uint8_t>(t[i]);
    if (esc.consume(b)) continue;  // sequences take no room
    if (b == '[') {
      std::size_t j = i + 1;
      while (j < t.size() && t[j] == '_') ++j;
      const std::size_t n = j - i - 1;
      if (n > 0 && j < t.size() && t[j] == ']') {
        if (n > static_cast<std::size_t>(kMaxFieldChars)) {
          fail(error, "field marker " + std::to_string(markers.size() + 1) + " has " +
                          std::to_string(n) + " underscores; a field holds at most 255");
          return std::nullopt;
        }
        markers.push_back({row, col + 1, static_cast<int>(n) + 1, std::string(ascii::trim(label))});
        label.clear();
        col += static_cast<int>(n) + 2;
        i = j;
        continue;
      }
    }
    if (b >= 0x20 && b != 0x7f) label += static_cast<char>(b);
    if (b == '\n') label.clear();
    advance_cursor(b, row, col);
  }
  return markers;
}

ScreenNeed screen_needed(std::string_view t) {
  // Columns as find_markers counts them: sequences take no room, a tab goes
  // to the next multiple of 8. A row counts once something is drawn on it.
  ScreenNeed need;
  EscapeFilter esc;
  int row = 0, col = 0;
  for (char ch : t) {
    const auto b = static_cast<uint8_t>(ch);
    if (esc.consume(b)) continue;
    advance_cursor(b, row, col);
    if (b >= 0x20 && b != 0x7f) {
      need.cols = std::max(need.cols, col);
      need.rows = std::max(need.rows, row + 1);
    }
  }
  need.rows += 1;  // the status line
  return need;
}

std::vector<std::string> parse_answers(const std::vector<Field>& fields, const char* answers,
                                       std::size_t answers_size) {
  std::vector<std::string> values(fields.size());
  if (!answers) return values;
  std::size_t p = 0;
  while (p < answers_size && answers[p] != '\0') {
    const void* nul = std::memchr(answers + p, 0, answers_size - p);
    const std::size_t end =
        nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - answers) : answers_size;
    const std::string_view entry(answers + p, end - p);
    p = end + 1;
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (!equal_ignoring_case(fields[k].name, name)) continue;
      const int cap = fields[k].width > 0 ? capacity(fields[k]) : kMaxFieldChars;
      values[k] = std::string(entry.substr(eq + 1, static_cast<std::size_t>(cap)));
      break;
    }
  }
  return values;
}

std::size_t scratch_bytes(std::string_view template_text, const std::vector<Field>& fields) {
  const auto markers = find_markers(template_text, nullptr);
  std::size_t total = 1;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const int w = (markers && k < markers->size()) ? (*markers)[k].width : fields[k].width;
    total += fields[k].name.size() + static_cast<std::size_t>(std::max(w, 0)) + 2;
  }
  return total;
}

std::unique_ptr<Form> Form::create(std::string_view template_text, std::vector<Field> fields,
                                   const char* answers, std::size_t answers_size,
                                   std::string* error) {
  if (fields.empty()) {
    fail(error, "the form has no fields");
    return nullptr;
  }
  for (const auto& f : fields) {
    if (!check_definition(f, error)) return nullptr;
  }
  std::string why;
  auto markers = find_markers(template_text, &why);
  if (!markers) {
    fail(error, "template: " + why);
    return nullptr;
  }
  if (markers->size() != fields.size()) {
    fail(error, "the template has " + std::to_string(markers->size()) +
                    " field markers but the field list has " + std::to_string(fields.size()) +
                    " fields");
    return nullptr;
  }
  const Field& done = fields.back();
  bool has_save = false;
  bool has_quit = false;
  bool alternatives_known = true;
  for (const auto& a : done.alternatives) {
    has_save = has_save || equal_ignoring_case(a, "SAVE");
    has_quit = has_quit || equal_ignoring_case(a, "QUIT");
    alternatives_known = alternatives_known &&
                         (equal_ignoring_case(a, "SAVE") || equal_ignoring_case(a, "QUIT") || equal_ignoring_case(a, "EDIT"));
  }
  if (!equal_ignoring_case(done.name, "DONE") || !done.multichoice || !has_save || !has_quit ||
      !alternatives_known) {
    fail(error,
         "the last field must be DONE, a MULTICHOICE among SAVE, QUIT and EDIT "
         "with SAVE and QUIT present");
    return nullptr;
  }
  for (std::size_t k = 0; k < fields.size(); ++k) {
    Field& f = fields[k];
    f.width = (*markers)[k].width;
    const std::string where =
        "field " + f.name + ": its marker holds " + std::to_string(capacity(f)) + " characters";
    for (const auto& a : f.alternatives) {
      if (static_cast<int>(a.size()) > capacity(f)) {
        fail(error, where + " but alternative " + a + " needs " + std::to_string(a.size()));
        return nullptr;
      }
    }
    if (f.min_length > capacity(f)) {
      // Such a field could never be left: refuse the form instead of trapping the user.
      fail(error, where + " but MIN=" + std::to_string(f.min_length));
      return nullptr;
    }
  }

  std::unique_ptr<Form> form(new Form());
  form->template_ = std::string(template_text);
  form->values_ = parse_answers(fields, answers, answers_size);
  form->choices_.assign(fields.size(), -1);
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (!fields[k].multichoice) continue;
    int chosen = 0;  // a value that names no alternative starts at the first
    for (std::size_t a = 0; a < fields[k].alternatives.size(); ++a) {
      if (equal_ignoring_case(fields[k].alternatives[a], form->values_[k])) chosen = static_cast<int>(a);
    }
    form->choices_[k] = chosen;
    form->values_[k].clear();
  }
  form->choices_.back() = 0;  // DONE always opens on its first alternative
  form->fields_ = std::move(fields);
  form->markers_ = std::move(*markers);
  return form;
}

void Form::set_verify(Verify v) { verify_ = std::move(v); }

std::string Form::label_of(int index) const {
  for (int k = index; k >= 0; --k) {
    const Marker& m = markers_[static_cast<std::size_t>(k)];
    if (m.row != markers_[static_cast<std::size_t>(index)].row) break;
    if (!m.label.empty()) return m.label;
  }
  return fields_[static_cast<std::size_t>(index)].name;
}

void Form::set_screen_size(int cols, int rows) {
  if (cols > 0) cols_ = std::clamp(cols, 20, 255);  // 0: the terminal did not say
  if (rows > 0) rows_ = std::clamp(rows, 3, 255);
}

int Form::field_count() const { return static_cast<int>(fields_.size()); }

std::string_view Form::answer(int field) const {
  if (field < 0 || field >= field_count()) return {};
  const auto k = static_cast<std::size_t>(field);
  if (fields_[k].multichoice) return fields_[k].alternatives[static_cast<std::size_t>(choices_[k])];
  return values_[k];
}

int Form::choice(int field) const {
  if (field < 0 || field >= field_count()) return -1;
  return choices_[static_cast<std::size_t>(field)];
}

int16_t Form::default_verify(int field, const char* answer) const {
  if (field < 0 || field >= field_count() || !answer) return 0;
  const std::size_t len = strnlen(answer, kVerifyBufferSize);
  return len >= static_cast<std::size_t>(fields_[static_cast<std::size_t>(field)].min_length) ? 1
                                                                                              : 0;
}

void Form::goto_rc(int row, int col, std::string& out) const {
  out += "\x1b[";
  out += std::to_string(row + 1);
  out += ';';
  out += std::to_string(col + 1);
  out += 'H';
}

// Draws field `index` over its marker's underscores: the value, then the rest
// of the field as '_' (or blanks in reverse video for the field being edited).
// Leaves the attributes and the cursor anywhere: callers end with place_cursor.
void Form::put_field(int index, bool current, std::string& out) const {
  const auto k = static_cast<std::size_t>(index);
  const Marker& m = markers_[k];
  goto_rc(m.row, m.col, out);
  out += current ? kHighlight : kNormal;
  const std::string_view text = answer(index);
  const auto room = static_cast<std::size_t>(capacity(fields_[k]));
  for (std::size_t i = 0; i < room; ++i)
    out += i < text.size() ? shown(text[i]) : (current ? ' ' : '_');
}

// The terminal's resting state between keys: reverse video, cursor at the end
// of the field being edited (at the start of a choice). Typing relies on it.
void Form::place_cursor(std::string& out) const {
  const auto k = static_cast<std::size_t>(current_);
  const Marker& m = markers_[k];
  const int offset = fields_[k].multichoice ? 0 : static_cast<int>(values_[k].size());
  goto_rc(m.row, m.col + offset, out);
  out += kHighlight;
}

void Form::show_message(std::string text, std::string& out) {
  if (text.size() > static_cast<std::size_t>(cols_ - 1))
    text.resize(static_cast<std::size_t>(cols_ - 1));
  message_ = std::move(text);
  goto_rc(rows_ - 1, 0, out);
  out += kNormal;
  out += "\x1b[K";
  out += message_;
  place_cursor(out);
}

void Form::clear_message(std::string& out) {
  if (message_.empty()) return;
  message_.clear();
  goto_rc(rows_ - 1, 0, out);
  out += kNormal;
  out += "\x1b[K";
  place_cursor(out);
}

std::string Form::draw() {
  std::string out(kClearScreen);
  out.reserve(template_.size() + 64 * fields_.size());
  for (std::size_t i = 0; i < template_.size(); ++i) {
    if (template_[i] == '\n' && (i == 0 || template_[i - 1] != '\r')) out += '\r';
    out += template_[i];
  }
  out += kNormal;
  for (int i = 0; i < field_count(); ++i) put_field(i, i == current_, out);
  if (!message_.empty()) {
    goto_rc(rows_ - 1, 0, out);
    out += kNormal;
    out += "\x1b[K";
    out += message_;
  }
  place_cursor(out);
  return out;
}

void Form::move_to(int index, std::string& out) {
  if (index != current_) {
    put_field(current_, false, out);
    current_ = index;
    put_field(current_, true, out);
  }
  place_cursor(out);
}

// Runs the leave-the-field checks on field `index`: the verify routine (which
// may rewrite the answer; the field is redrawn), then MIN=, then the verdict.
// False with the reason on the status line when the answer is refused.
bool Form::check_field(int index, std::string& out) {
  if (is_done_field(index)) return true;
  const auto k = static_cast<std::size_t>(index);
  const Field& f = fields_[k];
  char buf[kVerifyBufferSize] = {};
  const std::string before(answer(index));
  std::memcpy(buf, before.data(), std::min(before.size(), kVerifyBufferSize - 1));
  const int16_t verdict =
      verify_ ? verify_(static_cast<int16_t>(index), buf) : default_verify(index, buf);
  buf[kVerifyBufferSize - 1] = '\0';
  const std::string after(buf, std::min(std::strlen(buf), static_cast<std::size_t>(capacity(f))));
  if (after != before) {
    if (f.multichoice) {
      for (std::size_t a = 0; a < f.alternatives.size(); ++a) {
        if (equal_ignoring_case(f.alternatives[a], after)) choices_[k] = static_cast<int>(a);
      }
    } else {
      values_[k] = after;
    }
    put_field(index, index == current_, out);
    place_cursor(out);
  }
  if (static_cast<int>(answer(index).size()) < f.min_length) {
    show_message(label_of(index) + " needs at least " + std::to_string(f.min_length) +
                     (f.min_length == 1 ? " character." : " characters."),
                 out);
    return false;
  }
  if (verdict == 0) {
    show_message(label_of(index) + ": this answer is not accepted.", out);
    return false;
  }
  return true;
}

void Form::next_field(std::string& out) {
  if (!check_field(current_, out)) return;
  move_to((current_ + 1) % field_count(), out);
}

void Form::previous_field(std::string& out) {
  if (!check_field(current_, out)) return;
  move_to((current_ + field_count() - 1) % field_count(), out);
}

void Form::cycle(int step, std::string& out) {
  const auto k = static_cast<std::size_t>(current_);
  if (!fields_[k].multichoice) return;
  const int n = static_cast<int>(fields_[k].alternatives.size());
  choices_[k] = (choices_[k] + step + n) % n;
  put_field(current_, true, out);
  place_cursor(out);
}

// Chooses the next alternative (after the chosen one, wrapping) whose first
// letter is `letter`, ignoring case.
void Form::choose_by_letter(uint8_t letter, std::string& out) {
  const auto k = static_cast<std::size_t>(current_);
  const auto& alts = fields_[k].alternatives;
  const int n = static_cast<int>(alts.size());
  for (int step = 1; step <= n; ++step) {
    const int a = (choices_[k] + step) % n;
    if (upper(alts[static_cast<std::size_t>(a)][0]) == upper(static_cast<char>(letter))) {
      choices_[k] = a;
      put_field(current_, true, out);
      place_cursor(out);
      return;
    }
  }
  out += '\a';
}

void Form::type_char(uint8_t c, std::string& out) {
  const auto k = static_cast<std::size_t>(current_);
  if (static_cast<int>(values_[k].size()) >= capacity(fields_[k])) {
    out += '\a';
    return;
  }
  values_[k] += static_cast<char>(c);
  out += static_cast<char>(c);  // the cursor stood at the end of the field
}

void Form::backspace(std::string& out) {
  const auto k = static_cast<std::size_t>(current_);
  if (fields_[k].multichoice || values_[k].empty()) return;
  values_[k].pop_back();
  out += "\b \b";
}

void Form::enter(std::string& out) {
  if (!is_done_field(current_)) {
    next_field(out);
    return;
  }
  const Field& done = fields_.back();
  const std::string& chosen = done.alternatives[static_cast<std::size_t>(choices_.back())];
  if (equal_ignoring_case(chosen, "SAVE")) {
    for (int i = 0; i + 1 < field_count(); ++i) {
      if (!check_field(i, out)) {
        move_to(i, out);
        return;
      }
    }
    finish(Status::saved, out);
  } else if (equal_ignoring_case(chosen, "QUIT")) {
    finish(Status::quit, out);
  } else {  // EDIT
    choices_.back() = 0;
    move_to(0, out);
  }
}

void Form::finish(Status s, std::string& out) {
  status_ = s;
  message_.clear();
  out += kClearScreen;
}

void Form::act(int key, std::string& out) {
  clear_message(out);
  const bool choice_field = fields_[static_cast<std::size_t>(current_)].multichoice;
  switch (key) {
    case kNext:
      next_field(out);
      break;
    case kPrev:
      previous_field(out);
      break;
    case kLeft:
      cycle(-1, out);
      break;
    case kRight:
      cycle(1, out);
      break;
    case kEnter:
      enter(out);
      break;
    case kBackspace:
      backspace(out);
      break;
    case kRedraw:
      out += draw();
      break;
    case kAbandon:
      finish(Status::quit, out);
      break;
    case ' ':
      if (choice_field) {
        cycle(1, out);
        break;
      }
      [[fallthrough]];
    default:
      if (choice_field) {
        choose_by_letter(static_cast<uint8_t>(key), out);
      } else {
        type_char(static_cast<uint8_t>(key), out);
      }
  }
}

Form::Status Form::feed(uint8_t byte, std::string& out) {
  if (status_ != Status::running) return status_;
  const bool after_cr = after_cr_;
  after_cr_ = false;

  uint8_t final = 0;
  if (esc_.consume(byte, &final)) {
    switch (final) {
      case 'A':
        act(kPrev, out);
        break;
      case 'B':
        act(kNext, out);
        break;
      case 'C':
        act(kRight, out);
        break;
      case 'D':
        act(kLeft, out);
        break;
      case 'Z':
        act(kPrev, out);
        break;
      default:
        break;  // any other sequence does nothing
    }
    return status_;
  }

  switch (byte) {
    case '\r':
      after_cr_ = true;
      act(kEnter, out);
      break;
    case '\n':
      if (!after_cr) act(kEnter, out);
      break;
    case '\t':
    case 0x0e:  // Ctrl-N
      act(kNext, out);
      break;
    case 0x10:  // Ctrl-P
      act(kPrev, out);
      break;
    case 0x08:
    case 0x7f:
      act(kBackspace, out);
      break;
    case 0x0c:  // Ctrl-L
      act(kRedraw, out);
      break;
    case 0x18:  // Ctrl-X
      act(kAbandon, out);
      break;
    default:
      if (byte >= 0x20 && byte <= 0x7e) act(byte, out);
      break;  // other control bytes and bytes above 127 are ignored
  }
  return status_;
}

}  // namespace minibbs::forms
