// Message-file parser and the typed formatter.
#include "minibbs/storage/message_file.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace minibbs::storage {
namespace {

// -1 marks a character that is no hex digit; unescape also uses it for one beyond the end of the
// line.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Resolves the escapes of one text line; "" on success, else the fault.
std::string unescape(std::string_view in, std::string& out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // A raw NUL would end the text early when it is printed.
    if (c == '\0') return "a NUL byte in the text (texts end at NUL)";
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= in.size()) return "backslash at the end of the line";
    char e = in[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'e': out += '\x1b'; break;
      case '\\': out += '\\'; break;
      case 's': out += ' '; break;
      // parse looks for '@' and ';' at the start of the raw line, before escapes are resolved, so
      // text that begins with either has to be written with the backslash.
      case '@': out += '@'; break;
      case ';': out += ';'; break;
      case 'x': {
        // For \x41, hi is 4 and lo is 1, which gives 65, 'A'. The bounds tests let a line end in
        // the middle of the escape without a read past it.
        int hi = i + 1 < in.size() ? hex_value(in[i + 1]) : -1;
        int lo = i + 2 < in.size() ? hex_value(in[i + 2]) : -1;
        if (hi < 0 || lo < 0) return "\\x needs two hex digits";
        if (hi == 0 && lo == 0) return "\\x00 is not allowed (texts end at NUL)";
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        return std::string("unknown escape \\") + e;
    }
  }
  return {};
}

// kind 0 stands for malformed, and then end means nothing; callers have to test kind before they
// use end.
struct Conversion {
  bool left = false;
  int width = 0;
  char kind = 0;        // 's', 'c', 'd' or '%'
  std::size_t end = 0;  // index after the conversion
};

// Parses the conversion starting at format[pos] == '%'; kind 0 when malformed.
Conversion parse_conversion(std::string_view f, std::size_t pos) {
  Conversion c;
  std::size_t i = pos + 1;
  // Only a bare %% is the percent sign. "%-%" or "%5%" goes on below and comes out malformed.
  if (i < f.size() && f[i] == '%') {
    c.kind = '%';
    c.end = i + 1;
    return c;
  }
  if (i < f.size() && f[i] == '-') {
    c.left = true;
    ++i;
  }
  std::size_t digits = 0;
  // "%-10s" gives left, width 10, kind 's' and end 5. A fourth digit is refused, which also keeps
  // width from overflowing. Leading zeros count as digits but do not ask for zero padding: "%05d"
  // is just width 5.
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    c.width = c.width * 10 + (f[i] - '0');
    ++i;
    if (++digits > 3) return Conversion{};
  }
  if (c.width > kMaxConversionWidth) return Conversion{};
  if (i < f.size() && (f[i] == 's' || f[i] == 'c' || f[i] == 'd')) {
    c.kind = f[i];
    c.end = i + 1;
  }
  return c;
}

// Width 5 turns "ab" into three blanks and "ab", or "ab" and three blanks with left set. A value
// longer than the width is kept whole. The width counts bytes.
void pad(std::string& out, std::string_view value, const Conversion& c) {
  std::size_t fill = c.width > 0 && value.size() < std::size_t(c.width) ? c.width - value.size() : 0;
  if (!c.left) out.append(fill, ' ');
  out += value;
  if (c.left) out.append(fill, ' ');
}

}  // namespace

std::string check_conversions(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    Conversion c = parse_conversion(text, i);
    if (c.kind == 0) {
      std::size_t n = std::min<std::size_t>(text.size() - i, 5);
      return "bad conversion \"" + std::string(text.substr(i, n)) +
             "\" (use %%, %s, %c or %d with an optional - and width up to 255)";
    }
    // One short of the end, because the loop's ++i takes the last step.
    i = c.end - 1;
  }
  return {};
}

// Faults in the arguments show up as bracketed notes in the text, so there is always a result.
// Arguments are matched to conversions by position.
std::string format_message(std::string_view f, const bbs::message_arg* args, int count) {
  std::string out;
  int next = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    Conversion c = parse_conversion(f, i);
    if (c.kind == 0) {
      out += "[bad conversion]";
      continue;  // the '%' is consumed; the rest shows as text
    }
    i = c.end - 1;
    if (c.kind == '%') {
      out += '%';
      continue;
    }
    // The position is used up even if the argument is missing or of the wrong kind, so the later
    // conversions still get theirs. %% and malformed conversions use none.
    int n = next++;
    if (args == nullptr || n >= count) {
      out += "[missing argument " + std::to_string(n + 1) + "]";
      continue;
    }
    const bbs::message_arg& a = args[n];
    if (c.kind == 's') {
      if (a.kind != bbs::message_arg::text || a.string == nullptr) {
        out += "[argument " + std::to_string(n + 1) + " is not text]";
        continue;
      }
      pad(out, a.string, c);
    } else if (a.kind != bbs::message_arg::integer) {
      out += "[argument " + std::to_string(n + 1) + " is not a number]";
    } else if (c.kind == 'c') {
      // Keeps the low 8 bits only: 321 gives 65, 'A'.
      char ch = static_cast<char>(static_cast<uint8_t>(a.number));
      pad(out, std::string_view(&ch, 1), c);
    } else {
      pad(out, std::to_string(a.number), c);
    }
  }
  return out;
}

// Goes line by line, gathering text in block until the next '@' line or the end stores it under
// its number. The first fault gives up the whole file.
std::unique_ptr<MessageFile> MessageFile::parse(std::string_view content, std::string_view name,
                                                std::string* error) {
  auto file = std::unique_ptr<MessageFile>(new MessageFile);
  file->name_ = std::string(name);
  auto fail = [&](int line, const std::string& what) {
    if (error) *error = std::string(name) + ":" + std::to_string(line) + ": " + what;
    return nullptr;
  };

  std::map<int, int> first_line;  // message number -> line of its '@'
  int current = -1;
  std::vector<std::string> block;
  // Does nothing before the first message. The lines are joined by '\n' with none after the last,
  // and a message without lines is stored as an empty text.
  auto finish = [&] {
    if (current < 0) return;
    while (!block.empty() && block.back().empty()) block.pop_back();  // layout only
    std::string text;
    for (std::size_t i = 0; i < block.size(); ++i) {
      if (i) text += '\n';
      text += block[i];
    }
    file->texts_[current] = std::move(text);
    block.clear();
  };

  int line_no = 0;
  std::size_t pos = 0;
  // pos may equal the size: after a final newline that gives one more, empty line, which the break
  // below drops. Empty content ends the same way.
  while (pos <= content.size()) {
    std::size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) nl = content.size();
    std::string_view raw = content.substr(pos, nl - pos);
    bool last = nl >= content.size();
    pos = nl + 1;
    ++line_no;
    if (last && raw.empty()) break;  // the file's final newline
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);

    // Skipped without touching block, so a comment inside a message leaves no gap in its text.
    if (!raw.empty() && raw[0] == ';') continue;
    if (!raw.empty() && raw[0] == '@') {
      // The digits must run up to a blank or the line's end. "@12 GREETING" is message 12, and the
      // name after it is not kept.
      std::size_t i = 1;
      while (i < raw.size() && raw[i] >= '0' && raw[i] <= '9') ++i;
      if (i == 1) return fail(line_no, "'@' must be followed by a message number");
      if (i < raw.size() && raw[i] != ' ' && raw[i] != '\t')
        return fail(line_no, "a blank must separate the message number from its name");
      int number = 0;
      auto [p, ec] = std::from_chars(raw.data() + 1, raw.data() + i, number);
      (void)p;
      // The error code covers digits too many for an int, where number is not set.
      if (ec != std::errc() || number > kMaxMessageNumber)
        return fail(line_no, "message number " + std::string(raw.substr(1, i - 1)) +
                                 " is out of range (0..32767)");
      if (auto it = first_line.find(number); it != first_line.end())
        return fail(line_no, "message " + std::to_string(number) +
                                 " appears twice (first at line " + std::to_string(it->second) +
                                 ")");
      // Must come before current changes, as it stores the gathered lines under the previous
      // number.
      finish();
      first_line[number] = line_no;
      current = number;
      continue;
    }
    if (current < 0) {
      if (raw.find_first_not_of(" \t") == std::string_view::npos) continue;
      return fail(line_no, "text before the first message (lines start with @N)");
    }
    std::string text;
    if (std::string fault = unescape(raw, text); !fault.empty()) return fail(line_no, fault);
    // Checked after the escapes are resolved, so a '%' written as \x25 has to form a valid
    // conversion too, just as format_message will see it.
    if (std::string fault = check_conversions(text); !fault.empty()) return fail(line_no, fault);
    block.push_back(std::move(text));
  }
  finish();
  return file;
}

std::unique_ptr<MessageFile> MessageFile::load(const std::filesystem::path& path,
                                               std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = path.string() + ": cannot read the message file";
    return nullptr;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  // Catches a read that failed after the file had opened, so a partial text is not parsed as if it
  // were whole.
  if (in.bad()) {
    if (error) *error = path.string() + ": cannot read the message file";
    return nullptr;
  }
  return parse(ss.str(), path.string(), error);
}

// Null means no such message; an empty message gives a pointer to an empty string. The pointer
// leads into this object and must not outlive it.
const std::string* MessageFile::find(int number) const {
  auto it = texts_.find(number);
  return it == texts_.end() ? nullptr : &it->second;
}

}  // namespace minibbs::storage
