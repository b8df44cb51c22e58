// The files of the web page, read once at start-up from the page directory
// (web/ beside the build, or share/minibbs/web beside the installed program)
// and served from memory, so no request ever waits on the disk.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace minibbs::http {

struct Asset {
  std::string content_type;
  std::string body;
};

class Site {
 public:
  // Reads every file of the page from `root`; nullopt with a message naming
  // the missing or unreadable file.
  static std::optional<Site> load(const std::filesystem::path& root, std::string* error);
  // The page directory for the running program: the nearest web/ holding
  // index.html above the program, else <prefix>/share/minibbs/web.
  static std::filesystem::path find_root();

  // The file for a request path ("/", "/minibbs.js", ...), or null.
  const Asset* find(std::string_view path) const;

 private:
  std::map<std::string, std::shared_ptr<const Asset>, std::less<>> assets_;
};

}  // namespace minibbs::http
