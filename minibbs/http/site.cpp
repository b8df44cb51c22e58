// The page's files: which request path is which file, read at start-up.
#include "minibbs/http/site.h"

#include <fstream>
#include <sstream>

namespace minibbs::http {
namespace {

namespace fs = std::filesystem;

// Reads a fixed table of files into memory at start-up and answers requests by looking the path up
// in the resulting map. find_root() picks the directory, load() fills the map or fails as a whole,
// and find() never touches the disk, so a path outside the map yields null.
struct Entry {
  const char* path;  // in requests
  const char* file;  // under the page directory
  const char* type;
};
// The whole page: our files and the two npm packages' (installed by npm ci).
constexpr Entry kEntries[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/minibbs.js", "minibbs.js", "text/javascript; charset=utf-8"},
    {"/minibbs.css", "minibbs.css", "text/css; charset=utf-8"},
    {"/favicon.ico", "favicon.ico", "image/x-icon"},
    {"/xterm/xterm.mjs", "node_modules/@xterm/xterm/lib/xterm.mjs", "text/javascript; charset=utf-8"},
    {"/xterm/xterm.css", "node_modules/@xterm/xterm/css/xterm.css", "text/css; charset=utf-8"},
    {"/xterm/addon-fit.mjs", "node_modules/@xterm/addon-fit/lib/addon-fit.mjs",
     "text/javascript; charset=utf-8"},
};

}  // namespace

std::optional<Site> Site::load(const fs::path& root, std::string* error) {
  Site site;
  for (const Entry& e : kEntries) {
    const fs::path file = root / e.file;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream body;
    if (in) body << in.rdbuf();
    // An empty file passes: the empty copy sets a fail bit on `body`, not on `in`.
    if (!in || in.bad()) {
      *error = "cannot read the web page file " + file.string() +
               (std::string_view(e.file).starts_with("node_modules")
                    ? " (run `npm ci` in the web directory, or scripts/install-deps.sh)"
                    : "");
      return std::nullopt;
    }
    site.assets_.emplace(e.path, std::make_shared<Asset>(Asset{e.type, std::move(body).str()}));
  }
  // Both paths share one Asset; at() would throw if "/" were dropped from kEntries.
  site.assets_.emplace("/index.html", site.assets_.at("/"));
  return site;
}

fs::path Site::find_root() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // Without a readable /proc/self/exe the answer is relative to the working directory.
  if (ec) return "web";
  // Climbs from the program's directory and stops short of the root: /opt/b/out/minibbs tries
  // /opt/b/out/web, /opt/b/web, then /opt/web.
  for (fs::path dir = self.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (fs::exists(dir / "web" / "index.html", ec)) return dir / "web";
  }
  // /usr/bin/minibbs leads to /usr/share/minibbs/web.
  return self.parent_path().parent_path() / "share" / "minibbs" / "web";
}

const Asset* Site::find(std::string_view path) const {
  const auto it = assets_.find(path);
  return it == assets_.end() ? nullptr : it->second.get();
}

}  // namespace minibbs::http
