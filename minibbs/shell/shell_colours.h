// The colours of the host's own screens (the top menu, the banner, the
// teleconference's title), shared by the shell's files.
#pragma once

namespace minibbs::shell::shell_colour {

inline constexpr const char* kBold = "\x1b[1;36m";
inline constexpr const char* kKey = "\x1b[1;33m";
inline constexpr const char* kPrompt = "\x1b[1;32m";
inline constexpr const char* kPlain = "\x1b[0m";

}  // namespace minibbs::shell::shell_colour
