// What one teleconference caller's line may carry to the others.
#pragma once

#include <string>
#include <string_view>

namespace minibbs::shell {

// The line with every byte a terminal could act on taken out: printable ASCII
// stays; of escape sequences only the colour sequences the module inserts
// while typing stay (ESC[0;3Nm, ESC[1;3Nm, ESC[4Nm, N 0..7), and only when
// `keep_colour`; any other escape sequence goes whole, as do other control
// characters and bytes above 127. A line that kept a colour ends with ESC[0m
// so the colour does not run into what follows.
std::string clean_tele_line(std::string_view line, bool keep_colour);

}  // namespace minibbs::shell
