// Who's online: where each caller is, the rows of the listing and the table
// callers (/# and W) and the operator's tools see.
#include <algorithm>
#include <cstdio>

#include "minibbs/shell/shell.h"
#include "minibbs/text/caller_text.h"

namespace minibbs::shell {

using namespace minibbs::text;

std::string BbsShell::where(int channel) const {
  const Caller& c = caller(channel);
  if (c.stage == Stage::idle) return "";
  if (c.stage != Stage::on) return "Logging on";
  if (host_.module_loaded() && host_.session_state(channel) == host_.module_number()) {
    return (host_.form_running(channel) ? "Form: " : "") + host_.module_title();
  }
  return c.place == Place::tele ? "Teleconference" : "Top menu";
}

std::vector<OnlineCaller> BbsShell::online() const {
  std::vector<OnlineCaller> out;
  for (int ch = 0; ch < host_.channel_count(); ++ch) {
    const Caller& c = caller(ch);
    if (c.stage == Stage::idle) continue;
    OnlineCaller o;
    o.line = ch + 1;
    if (c.stage == Stage::on) o.userid = host_.userid(ch);  // nobody is named before logon
    o.where = where(ch);
    o.idle = host_.idle_for(ch);
    o.transport = host_.transport(ch);
    o.terminal = caller_text(host_.terminal_type(ch), kMaxCallerName);
    o.address = c.address;
    out.push_back(std::move(o));
  }
  return out;
}

namespace {

std::string clock_text(std::chrono::seconds s) {
  const long long t = s.count(), h = t / 3600, m = t / 60 % 60, sec = t % 60;
  char buf[32];
  if (h > 0) std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", h, m, sec);
  else std::snprintf(buf, sizeof buf, "%lld:%02lld", m, sec);
  return buf;
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() > width) text.resize(width);
  text.resize(width + 2, ' ');
  return text;
}

}  // namespace

std::string format_online(const std::vector<OnlineCaller>& callers, bool with_addresses) {
  // Columns as wide as their widest entry, so the table fits 80 columns for
  // ordinary user-ids; the last column is cut at the 79th (the operator's
  // table, with the addresses, is not cut: an address is never shown in part).
  std::size_t id_w = 7, where_w = 5, how_w = 3;
  for (const auto& c : callers) {
    id_w = std::max(id_w, std::max<std::size_t>(c.userid.size(), 1));
    where_w = std::max(where_w, std::min<std::size_t>(c.where.size(), 24));
    how_w = std::max(how_w, std::min<std::size_t>(c.transport.size() + 1 + c.terminal.size(), 24));
  }
  auto row = [&](std::string line, std::string id, std::string where, std::string idle, std::string how,
                 const std::string& from) {
    std::string r = padded(std::move(line), 4) + padded(std::move(id), id_w) + padded(std::move(where), where_w) +
                    padded(std::move(idle), 7);
    if (with_addresses) {
      r += padded(std::move(how), how_w) + from;
    } else {
      r += how;
      if (r.size() > 79) r.resize(79);
    }
    while (!r.empty() && r.back() == ' ') r.pop_back();
    return r + "\n";
  };
  std::string out = "\n";  // then appended: "\n" + row(...) meets GCC 12's false -Wrestrict
  out += row("Line", "User-ID", "Where", "Idle", "How", with_addresses ? "From" : "");
  for (const auto& c : callers)
    out += row(std::to_string(c.line), c.userid.empty() ? "-" : c.userid, c.where, clock_text(c.idle),
               c.transport + (c.terminal.empty() ? "" : " " + c.terminal), c.address);
  return out;
}

void BbsShell::who(int channel) { say_paged(channel, format_online(online())); }

}  // namespace minibbs::shell
