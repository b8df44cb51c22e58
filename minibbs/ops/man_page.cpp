/*
 * Assembles the page as one string: a title line, sections drawn from the list command_helps()
 * returns, then fixed closing sections. The list's entry with an empty command gives the synopsis
 * and also opens the COMMANDS section, so it has to come before the others, which append their
 * subsections there. Help texts go in through roff_text, while the text written here carries its
 * own escapes.
 */
#include "minibbs/ops/man_page.h"

#include <sstream>

#include "minibbs/ops/options.h"

namespace minibbs::ops {
namespace {

// Plain text for roff: backslashes and minus signs escaped, and a line that
// would start with a request character made literal.
std::string roff_text(const std::string& text) {
  std::string out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // At the start of a line . and ' introduce a roff request; the zero-width \& in front makes a
    // line such as ".conf" print as text.
    if (!line.empty() && (line[0] == '.' || line[0] == '\'')) out += "\\&";
    for (char ch : line) {
      if (ch == '\\') out += "\\e";
      else if (ch == '-') out += "\\-";
      else out += ch;
    }
    // Every line gets a newline, even a last one that had none, so the .fi appended after the text
    // starts its own line and is read as a request.
    out += '\n';
  }
  return out;
}

}  // namespace

std::string man_page(const std::string& version) {
  std::string shown_version = roff_text(version);
  // 1.2-3 comes back as 1.2\-3 and a newline, which would split the .TH line; an empty version
  // yields no line at all, hence the test before pop_back.
  if (!shown_version.empty()) shown_version.pop_back();  // its newline
  std::string page = ".TH MINIBBS 1 \"\" \"minibbs " + shown_version + "\" \"User Commands\"\n"
                     ".SH NAME\n"
                     "minibbs \\- a multi\\-line BBS host with the ZAPMOD module\n";
  for (const CommandHelp& help : command_helps()) {
    if (help.command.empty()) {
      // The usage's lines without its "usage: " and the indent under it:
      // the section's name says what they are.
      std::string synopsis;
      std::istringstream lines(help.text);
      for (std::string line; std::getline(lines, line);) {
        // A line shorter than seven characters becomes empty; substr with a start past the end
        // would throw.
        const std::size_t lead = std::min<std::size_t>(7, line.size());  // "usage: " or its width in blanks
        synopsis += line.substr(lead) + "\n";
      }
      page += ".SH SYNOPSIS\n.nf\n" + roff_text(synopsis) + ".fi\n";
      page += ".SH DESCRIPTION\n"
              "minibbs serves a multi\\-line bulletin board over telnet, ssh and the web,\n"
              "with its accounts and data in SQLite files of one data directory, and\n"
              "looks after it: accounts, backups, who is on.\n"
              "Every command takes \\fB\\-\\-help\\fR; \\fBminibbs \\-\\-version\\fR prints the version.\n"
              ".SH COMMANDS\n";
      continue;
    }
    // Between .nf and .fi the help's own line breaks are kept instead of being filled into
    // paragraphs.
    page += ".SS " + help.command + "\n.nf\n" + roff_text(help.text) + ".fi\n";
  }
  page += ".SH FILES\n"
          ".TP\n/etc/minibbs/minibbs.conf\n"
          "The package's settings: one \\fIname\\fR = \\fIvalue\\fR a line, the names those of the long options "
          "without the dashes; read by every command.\n"
          ".TP\n/var/lib/minibbs\n"
          "The package's data directory (\\fB\\-\\-data\\fR), mode 0700: \\fBaccounts.db\\fR (accounts, password "
          "hashes, ssh keys, the last callers), \\fBGENERIC.DAT\\fR and \\fBZAPMOD.DAT\\fR (the module's records), "
          "\\fBssh_host_ed25519_key\\fR, the control socket \\fBminibbs.sock\\fR and the lock file "
          "\\fBminibbs.lock\\fR.\n"
          ".TP\n/var/log/minibbs/minibbs.log\n"
          "The package's log (mode 0640, group adm), rotated by /etc/logrotate.d/minibbs.\n"
          ".TP\n/usr/lib/systemd/system/minibbs.service\n"
          "The service; \\fBsystemctl edit minibbs\\fR for changes to the unit itself.\n"
          ".SH EXIT STATUS\n"
          "0 on success, 1 when the work failed, 2 for a bad option or argument.\n"
          ".SH SEE ALSO\n"
          "The operator's manual, /usr/share/doc/minibbs/operator.md.\n";
  return page;
}

}  // namespace minibbs::ops
