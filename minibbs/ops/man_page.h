// minibbs(1), made from the usage and --help texts of the command line, so
// the page says what the program says (`minibbs --man`, run by the build).
#pragma once

#include <string>

namespace minibbs::ops {

// The page in man(7) roff for the program of `version`.
std::string man_page(const std::string& version);

}  // namespace minibbs::ops
