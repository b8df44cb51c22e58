// The colours of the host's own screens (the top menu, the
// teleconference's title), shared by the shell's files. They read on a
// light terminal as on a dark one: bold in the terminal's own text colour,
// and colours dark enough for white and bright enough (bold) for black; no
// cyan, yellow or green, which vanish on white.
#pragma once

#include "minibbs/text/sgr.h"

namespace minibbs::shell::shell_colour {

inline constexpr const char* kBold = "\x1b[1m";
inline constexpr const char* kKey = "\x1b[1;35m";
inline constexpr const char* kPrompt = "\x1b[1;34m";
inline constexpr const char* kPlain = text::kReset;

}  // namespace minibbs::shell::shell_colour
