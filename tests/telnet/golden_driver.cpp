// Runs one golden pair: NAME.input holds directives for the telnet parser,
// NAME.expected the events they must produce. Lines starting with '#' are
// comments; bytes outside printable ASCII are written %XX (and '%' as %25).
//
// Directives:  start           the server's opening requests
//              feed BYTES      bytes received from the caller
//              send BYTES      bytes the server sends to the caller
//              ask VERB OPTION the server asks for will/wont/do/dont OPTION
// Events:      data BYTES | send BYTES | size COLUMNS ROWS | ttype NAME | error NAME
// Consecutive events of one kind from the same directive are merged, so the
// transcript does not depend on how the parser slices its output.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "minibbs/telnet/telnet.h"

namespace {

using minibbs::telnet::Error;

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; false on a malformed one.
bool decode(const std::string& text, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0) return false;
    out->push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
    i += 2;
  }
  return true;
}

std::string encode(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c > 0x20 && c < 0x7f && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

struct Event {
  std::string kind, payload;  // payload raw for data/send, text otherwise
};

class Recorder : public minibbs::telnet::ParserEvents {
 public:
  std::vector<Event> events;
  bool merge = true;  // false at the start of each directive

  void add(const std::string& kind, const std::string& payload, bool mergeable) {
    if (merge && mergeable && !events.empty() && events.back().kind == kind) {
      events.back().payload += payload;
    } else {
      events.push_back({kind, payload});
    }
    merge = true;
  }
  void on_data(std::span<const uint8_t> b) override {
    add("data", std::string(b.begin(), b.end()), true);
  }
  void on_send(std::span<const uint8_t> b) override {
    add("send", std::string(b.begin(), b.end()), true);
  }
  void on_window_size(int c, int r) override {
    add("size", std::to_string(c) + " " + std::to_string(r), false);
  }
  void on_terminal_type(std::string_view name) override { add("ttype", std::string(name), false); }
  void on_error(Error e, std::string_view) override {
    add("error", std::string(minibbs::telnet::error_name(e)), false);
  }
};

std::string render(const Event& e) {
  if (e.kind == "data" || e.kind == "send") return e.kind + " " + encode(e.payload);
  return e.kind + " " + e.payload;
}

// Lines that are neither empty nor comments.
std::vector<std::string> content_lines(const char* path, bool* ok) {
  std::ifstream in(path);
  *ok = static_cast<bool>(in);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: telnet_golden NAME.input NAME.expected\n";
    return 2;
  }
  bool ok = false;
  const auto directives = content_lines(argv[1], &ok);
  if (!ok) {
    std::cerr << argv[1] << ": cannot read\n";
    return 2;
  }
  const auto expected_lines = content_lines(argv[2], &ok);
  if (!ok) {
    std::cerr << argv[2] << ": cannot read\n";
    return 2;
  }

  Recorder rec;
  minibbs::telnet::Parser parser(rec);
  int n = 0;
  for (const auto& d : directives) {
    ++n;
    const auto space = d.find(' ');
    const std::string verb = d.substr(0, space);
    std::string bytes;
    if (space != std::string::npos && !decode(d.substr(space + 1), &bytes)) {
      std::cerr << argv[1] << ": directive " << n << ": bad %XX escape\n";
      return 2;
    }
    rec.merge = false;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    if (verb == "start") parser.start();
    else if (verb == "feed") parser.feed({p, bytes.size()});
    else if (verb == "send") parser.send(std::span<const uint8_t>(p, bytes.size()));
    else if (verb == "ask") {
      std::istringstream words(bytes);
      std::string what;
      int option = -1;
      words >> what >> option;
      if (option < 0 || option > 255 || (what != "will" && what != "wont" && what != "do" && what != "dont")) {
        std::cerr << argv[1] << ": directive " << n << ": ask takes will|wont|do|dont and 0..255\n";
        return 2;
      }
      const auto opt = static_cast<uint8_t>(option);
      if (what == "will" || what == "wont") parser.request_local(opt, what == "will");
      else parser.request_remote(opt, what == "do");
    }
    else {
      std::cerr << argv[1] << ": directive " << n << ": unknown verb \"" << verb << "\"\n";
      return 2;
    }
  }

  std::vector<std::string> actual, expected;
  for (const auto& e : rec.events) actual.push_back(render(e));
  for (const auto& line : expected_lines) {
    const auto space = line.find(' ');
    const std::string kind = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    std::string bytes;
    if ((kind == "data" || kind == "send") && decode(rest, &bytes)) {
      expected.push_back(kind + " " + encode(bytes));
    } else {
      expected.push_back(line);
    }
  }
  if (actual == expected) return 0;
  std::cerr << "transcript differs from " << argv[2] << "\n--- expected\n";
  for (const auto& l : expected) std::cerr << l << "\n";
  std::cerr << "--- actual\n";
  for (const auto& l : actual) std::cerr << l << "\n";
  return 1;
}
