// The one place that reads HOST_FLAVOUR: which host the module is built for,
// and everything that differs between the hosts (service signatures, the
// places of the session-record fields).
#pragma once

#include "host_types.h"

#ifndef HOST_FLAVOUR
#error "HOST_FLAVOUR must be defined (HOST_FLAVOUR_SERVER, _PROGRAM or _PROGRAM_OLD)"
#endif

namespace bbs {

#if HOST_FLAVOUR == HOST_FLAVOUR_SERVER
#define BBS_FLAVOUR_NAMESPACE flavour_server
inline constexpr uint32_t kFlavour = HOST_FLAVOUR_SERVER;
inline constexpr SessionLayout kSession = kServerSessionLayout;
inline constexpr bool kOpenDataFileTakesExtras = true;  // open_data_file(name, len, 0, 0)
inline constexpr bool kFindEqualTakesExtra = true;      // find_equal(..., 0)
#elif HOST_FLAVOUR == HOST_FLAVOUR_PROGRAM
#define BBS_FLAVOUR_NAMESPACE flavour_program
inline constexpr uint32_t kFlavour = HOST_FLAVOUR_PROGRAM;
inline constexpr SessionLayout kSession = kProgramSessionLayout;
inline constexpr bool kOpenDataFileTakesExtras = false;
inline constexpr bool kFindEqualTakesExtra = true;
#elif HOST_FLAVOUR == HOST_FLAVOUR_PROGRAM_OLD
#define BBS_FLAVOUR_NAMESPACE flavour_program_old
inline constexpr uint32_t kFlavour = HOST_FLAVOUR_PROGRAM_OLD;
inline constexpr SessionLayout kSession = kProgramSessionLayout;
inline constexpr bool kOpenDataFileTakesExtras = false;
inline constexpr bool kFindEqualTakesExtra = false;
#else
#error "unknown HOST_FLAVOUR"
#endif

}  // namespace bbs
