// The host's flavours, all from host/flavours.def: their names, the session
// layout and service table of each, and the compile-time tie between the
// host's Flavour and the HOST_FLAVOUR_* code a module is built with.
#include "minibbs/channels/host_state.h"

namespace minibbs {

#define BBS_FLAVOUR(name, code, macro, ...)         \
  static_assert(uint32_t(Flavour::name) == macro, \
                "Flavour::" #name " is not the code a module built with " #macro " sends");
#include "host/flavours.def"

namespace {

const bbs::FlavourTraits& traits_of(Flavour f) {
  // The Host refuses a Flavour that is no row of host/flavours.def.
  return *bbs::find_flavour(uint32_t(f));
}

}  // namespace

std::optional<Flavour> parse_flavour(std::string_view name) {
#define BBS_FLAVOUR(flavour, ...) \
  if (name == #flavour) return Flavour::flavour;
#include "host/flavours.def"
  return std::nullopt;
}

const char* flavour_name(Flavour f) {
  switch (f) {
#define BBS_FLAVOUR(flavour, ...) \
  case Flavour::flavour: return #flavour;
#include "host/flavours.def"
  }
  return "unknown";
}

const char* flavour_host_name(Flavour f) { return bbs::flavour_name(uint32_t(f)); }

bbs::SessionLayout detail::session_layout(Flavour f) { return traits_of(f).session; }

const void* detail::services_table_of(Flavour f) {
  switch (f) {
#define BBS_FLAVOUR(flavour, code, ...) \
  case Flavour::flavour: return detail::services_table<code>();
#include "host/flavours.def"
  }
  return nullptr;
}

uint32_t detail::services_table_size() {
  // The tables differ only in function types; their sizes are equal.
  return *static_cast<const uint32_t*>(services_table_of(kAllFlavours[0]));
}

}  // namespace minibbs
