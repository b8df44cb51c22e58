// The one place that reads HOST_FLAVOUR: which host the module is built for
// (its row of host/flavours.def) and every signature that differs between the
// hosts, with the adapters both sides use: the module to call a service with
// the arguments its host wants, the host to serve one implementation in each
// flavour's shape.
#pragma once

#include <type_traits>

#include "host_types.h"

#ifndef HOST_FLAVOUR
#error "HOST_FLAVOUR must be defined (HOST_FLAVOUR_SERVER, _PROGRAM or _PROGRAM_OLD)"
#endif

#define BBS_FLAVOUR_CONCAT_(a, b) a##b
#define BBS_FLAVOUR_CONCAT(a, b) BBS_FLAVOUR_CONCAT_(a, b)
// Everything whose shape depends on the flavour lives in flavour_<code>, so a
// program holding the tables of several flavours (the host) has no clashes.
#define BBS_FLAVOUR_NAMESPACE BBS_FLAVOUR_CONCAT(flavour_, HOST_FLAVOUR)

namespace bbs {
inline namespace BBS_FLAVOUR_NAMESPACE {

static_assert(is_flavour(HOST_FLAVOUR), "HOST_FLAVOUR is no row of host/flavours.def");
inline constexpr uint32_t kFlavour = HOST_FLAVOUR;
inline constexpr FlavourTraits kTraits = *find_flavour(HOST_FLAVOUR);
inline constexpr SessionLayout kSession = kTraits.session;

// The shared core of the two services; the flavours add arguments that are always 0.
using find_equal_core = int16_t (*)(void* buffer, const void* key, int16_t keyno, int16_t op);
using open_data_file_core = data_file* (*)(const char* name, int16_t record_length);

static_assert(kTraits.find_equal_args == 4 || kTraits.find_equal_args == 5);
static_assert(kTraits.open_data_file_args == 2 || kTraits.open_data_file_args == 4);
using find_equal_fn =
    std::conditional_t<kTraits.find_equal_args == 5,
                       int16_t (*)(void* buffer, const void* key, int16_t keyno, int16_t op, int16_t extra),
                       find_equal_core>;
using open_data_file_fn =
    std::conditional_t<kTraits.open_data_file_args == 4,
                       data_file* (*)(const char* name, int16_t record_length, int16_t a, int16_t b),
                       open_data_file_core>;

// The module's side: a call with the final zeros this host expects.
template <typename Fn = find_equal_fn>
inline int16_t call_find_equal(Fn f, void* buffer, const void* key, int16_t keyno, int16_t op) {
  if constexpr (kTraits.find_equal_args == 5) return f(buffer, key, keyno, op, 0);
  else return f(buffer, key, keyno, op);
}
template <typename Fn = open_data_file_fn>
inline data_file* call_open_data_file(Fn f, const char* name, int16_t record_length) {
  if constexpr (kTraits.open_data_file_args == 4) return f(name, record_length, 0, 0);
  else return f(name, record_length);
}

// The host's side: one implementation in this flavour's shape; the final
// arguments are ignored (the module always passes 0). Impl is taken as `auto`
// so that the branch not taken is never checked (clang checks a discarded
// `return Impl;` whose type does not depend on the template).
template <auto Impl>
  requires std::is_same_v<decltype(Impl), find_equal_core>
constexpr find_equal_fn serve_find_equal() {
  if constexpr (kTraits.find_equal_args == 5)
    return [](void* buffer, const void* key, int16_t keyno, int16_t op, int16_t) {
      return Impl(buffer, key, keyno, op);
    };
  else return Impl;
}
template <auto Impl>
  requires std::is_same_v<decltype(Impl), open_data_file_core>
constexpr open_data_file_fn serve_open_data_file() {
  if constexpr (kTraits.open_data_file_args == 4)
    return [](const char* name, int16_t record_length, int16_t, int16_t) { return Impl(name, record_length); };
  else return Impl;
}

}  // namespace BBS_FLAVOUR_NAMESPACE
}  // namespace bbs
