// The attribute reset the host writes (SGR 0: every attribute back to the
// terminal's own), in one place, and a way to join it with other literals
// at compile time where it is part of a longer sequence.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace minibbs::text {

inline constexpr char kReset[] = "\x1b[0m";

// String literals joined when the program is compiled: join("\r", kReset,
// "\x1b[K") is the bytes "\r\x1b[0m\x1b[K", usable as a std::string_view.
template <std::size_t... N>
struct Joined {
  std::array<char, ((N - 1) + ...)> bytes{};
  constexpr operator std::string_view() const { return {bytes.data(), bytes.size()}; }
};

template <std::size_t... N>
constexpr Joined<N...> join(const char (&... parts)[N]) {
  Joined<N...> out;
  std::size_t at = 0;
  ((std::copy_n(parts, N - 1, out.bytes.begin() + std::ptrdiff_t(at)), at += N - 1), ...);
  return out;
}

}  // namespace minibbs::text
