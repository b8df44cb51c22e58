// The usage and each command's --help, written from the option table.
#include <algorithm>

#include "minibbs/ops/option_table.h"

namespace minibbs::ops {
namespace {

constexpr std::size_t kWidth = 80;  // of the help text

// `words` after `first`, wrapped at kWidth, each further line indented by
// `indent`. A '\x01' in `words` is a space that never breaks.
std::string wrap(std::string first, std::size_t indent, std::string_view words) {
  // `line_start` is where the current line begins in `out`, so out.size() - line_start is its
  // width so far.
  std::string out = std::move(first);
  std::size_t line_start = 0;
  for (std::size_t pos = 0; pos < words.size();) {
    const std::size_t space = std::min(words.find(' ', pos), words.size());
    const std::string_view word = words.substr(pos, space - pos);
    pos = space + 1;
    // Runs of spaces collapse here, and a trailing space in `words` leaves nothing behind.
    if (word.empty()) continue;
    // False right after the indent or after a lead that ends in a space, where no separator is
    // wanted. It also keeps a word too long for any line from being preceded by an empty one. The
    // size test comes first because back() on an empty string is undefined.
    const bool line_has_word = out.size() > line_start + indent && out.back() != ' ';
    // The 1 is the space before the word: at 74 columns a word of 5 still fits (80), one of 6
    // moves to the next line.
    if (line_has_word && out.size() - line_start + 1 + word.size() > kWidth) {
      out += '\n';
      line_start = out.size();
      out.append(indent, ' ');
    } else if (line_has_word) {
      out += ' ';
    }
    out += word;
  }
  // Done after the wrapping, so that the loop above sees each '\x01' as part of a word.
  std::replace(out.begin(), out.end(), '\x01', ' ');
  return out + "\n";
}

std::string padded(std::string s, std::size_t width) {
  // A longer string is returned whole, never cut.
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

std::string synopsis_item(const OptionSpec& o) {
  std::string item = "[" + std::string(o.name);
  // The '\x01' keeps an option and its value on one line of the synopsis.
  if (!o.value_name.empty()) item += "\x01" + std::string(o.value_name);
  return item + "]";
}

// "[--data DIR] [--bind ADDR] ... OPERANDS" for the options of `bits`.
std::string synopsis(unsigned bits, std::string_view operands) {
  std::string items;
  for (const OptionSpec& o : option_table())
    if (o.commands & bits) items += synopsis_item(o) + " ";
  return items + std::string(operands);
}

std::string option_line(const OptionSpec& o) {
  std::string left = "  " + std::string(o.name);
  if (!o.value_name.empty()) left += " " + std::string(o.value_name);
  // The help starts at column 18 if two spaces fit before it. "  --bind ADDR" (13) is padded to
  // 18; "  --password-stdin" (18) gets two spaces and its help starts at 20, with further lines
  // still indented by 18.
  left = left.size() + 2 > 18 ? left + "  " : padded(left, 18);
  std::string text(o.help);
  // A flag is off unless given; the rest say their default.
  const std::string shown = o.kind == ValueKind::flag ? "" : option_default(o);
  // A shown default of 10 and a zero_means of "none" give " (default 10; 0: none)"; either part
  // may stand alone.
  if (!shown.empty() || !o.zero_means.empty()) {
    text += " (";
    if (!shown.empty()) text += (o.default_text.empty() ? "default " : "default: ") + shown;
    if (!o.zero_means.empty()) text += (shown.empty() ? "" : "; ") + std::string("0: ") + std::string(o.zero_means);
    text += ")";
  }
  text += o.after;
  return wrap(left, 18, text);
}

// Picks options by the same bit test as synopsis, so a command's usage line and its option list
// agree when given the same scope.
std::string option_lines(unsigned bits) {
  std::string out;
  for (const OptionSpec& o : option_table())
    if (o.commands & bits) out += option_line(o);
  return out;
}

std::string users_help() {
  std::string out;
  const auto actions = users_actions();
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const UsersAction& a = actions[i];
    // The seven blanks are as wide as "usage: ", which lines up the actions below each other.
    const std::string lead = std::string(i == 0 ? "usage: " : "       ") + "minibbs users " +
                             padded(std::string(a.name), 6) + " ";
    out += wrap(lead, lead.size(), synopsis(a.scope, a.operands));
  }
  // The result is dereferenced unchecked: the command table must keep its "users" entry.
  out += wrap("", 0, command_named("users")->about);
  for (const UsersAction& a : users_actions()) out += wrap(padded("  " + std::string(a.name), 12), 12, a.about);
  // Each usage line above shows the options of its own action; this one list covers the whole
  // users scope.
  return out + option_lines(scope::users);
}

}  // namespace

std::string usage_text() {
  std::string out;
  for (const CommandSpec& c : command_table()) {
    const std::string lead = std::string(out.empty() ? "usage: " : "       ") + "minibbs " +
                             padded(std::string(c.verb), 7) + " ";
    std::string items;
    if (c.kind == Command::Kind::users) {
      for (const UsersAction& a : users_actions()) items += (items.empty() ? "" : "|") + std::string(a.name);
      items += " " + synopsis(c.scope, "...");
    } else {
      items = synopsis(c.scope, c.operands);
    }
    out += wrap(lead, lead.size(), items);
  }
  return out + "       minibbs COMMAND --help\n" + wrap("", 0, config_file_rule());
}

std::string command_help(Command::Kind kind) {
  // Users goes first, since the loop below would find its table entry and print a single usage
  // line instead of one per action.
  if (kind == Command::Kind::users) return users_help();
  for (const CommandSpec& c : command_table()) {
    if (c.kind != kind) continue;
    const std::string lead = "usage: minibbs " + std::string(c.verb) + " ";
    std::string out = wrap(lead, lead.size(), synopsis(c.scope, c.operands));
    out += wrap("", 0, c.about) + option_lines(c.scope);
    if (!c.epilogue.empty()) out += wrap("", 0, c.epilogue);
    return out;
  }
  // A kind that has no table entry gets the general usage.
  return usage_text();
}

}  // namespace minibbs::ops
