// Host-interface definitions that do not depend on the build flavour: the
// flavour codes and what differs between the flavours (host/flavours.def),
// session and account layouts, typed message arguments and the routine table
// a module registers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The codes a module is compiled with (-DHOST_FLAVOUR=HOST_FLAVOUR_SERVER). The
// preprocessor needs them as macros; host/flavours.def repeats each code, and
// a static_assert below holds the two together.
#define HOST_FLAVOUR_SERVER 1       // services imported from BBSSERVER
#define HOST_FLAVOUR_PROGRAM 2      // services imported from BBSPROGRAM, current build
#define HOST_FLAVOUR_PROGRAM_OLD 3  // BBSPROGRAM, older build (four-argument find_equal)

namespace bbs {

// Places of the session-record fields the module reads (byte offsets).
struct SessionLayout {
  std::size_t flags;     // 32-bit flags
  std::size_t cls;       // int16 class
  std::size_t state;     // int16 state (module number, 0 = host top level)
  std::size_t substate;  // int16 substate
};

inline constexpr SessionLayout kServerSessionLayout{0, 16, 22, 24};
inline constexpr SessionLayout kProgramSessionLayout{20, 0, 6, 8};


// Account record: the user-id first (NUL-terminated, at most 29 characters).
inline constexpr std::size_t kAccountRecordSize = 256;
inline constexpr std::size_t kAccountUserIdSize = 30;
inline constexpr std::size_t kAccountAnsiByte = 208;  // bit 0: the caller wants ANSI colour
// Session record: the fields above, at the flavour's places; the rest is the host's.
inline constexpr std::size_t kSessionRecordSize = 64;

// Session flag bits the host defines (documented in docs/host-interface.md).
inline constexpr uint32_t kSessionExpert = 0x00000002;      // prompts instead of whole menus
inline constexpr uint32_t kSessionConfig = 0x00000040;      // may reach hidden configuration words
inline constexpr uint32_t kSessionNoShortcuts = 0x00800000; // bit 23: host has suspended modules' keys

// One typed argument of a message; the host checks it against the text's
// conversions (%s takes text, %c and %d take integer) when it formats.
struct message_arg {
  enum kind_t : uint8_t { integer = 1, text = 2 } kind;
  int32_t number;      // for integer
  const char* string;  // for text
};

// A routine slot of the routine table: alignment 1, so the table is byte-exact.
template <typename Fn>
struct routine_slot {
  uint8_t bytes[sizeof(void*)];
  Fn get() const {
    Fn f;
    std::memcpy(&f, bytes, sizeof f);
    return f;
  }
  void set(Fn f) { std::memcpy(bytes, &f, sizeof f); }
};
static_assert(sizeof(void (*)()) == sizeof(void*));

using logon_routine = int16_t (*)();
using input_routine = int16_t (*)();
using unused_routine = void (*)();
using hangup_routine = void (*)();
using delete_account_routine = void (*)(const char* userid);
using shutdown_routine = void (*)();

// The routine table a module hands to register_module; the host keeps its address.
struct module_routines {
  char title[25];                                  // NUL-terminated module title
  routine_slot<logon_routine> logon;               // routine 1: a user logs on
  routine_slot<input_routine> input;               // routine 2: a line while in the module
  routine_slot<unused_routine> routine3;           // none
  routine_slot<unused_routine> routine4;           // none
  routine_slot<unused_routine> routine5;           // none
  routine_slot<hangup_routine> hang_up;            // routine 6: the current channel hangs up
  routine_slot<unused_routine> routine7;           // none
  routine_slot<delete_account_routine> delete_account;  // routine 8: an account is deleted
  routine_slot<shutdown_routine> shut_down;        // routine 9: the host shuts down
};
static_assert(alignof(module_routines) == 1);
static_assert(sizeof(module_routines) == 25 + 9 * sizeof(void*));
static_assert(offsetof(module_routines, logon) == 25);
static_assert(offsetof(module_routines, input) == 25 + 1 * sizeof(void*));
static_assert(offsetof(module_routines, hang_up) == 25 + 5 * sizeof(void*));
static_assert(offsetof(module_routines, delete_account) == 25 + 7 * sizeof(void*));
static_assert(offsetof(module_routines, shut_down) == 25 + 8 * sizeof(void*));

// Opaque host handles.
struct message_file;
// A data file: the host keeps one record buffer of the file's record length.
struct data_file {
  uint8_t* record;         // the file's own record buffer
  int16_t record_length;   // as passed to open_data_file
};

// The form record of the full-screen data entry running on the current channel.
struct fsd_session_record {
  uint8_t saved;  // 1 when the form was left with SAVE
  uint8_t reserved[15];
};

using text_variable_routine = const char* (*)();
using global_command_routine = int16_t (*)();
using timer_routine = void (*)();
using channel_routine = void (*)();
using fsd_verify_routine = int16_t (*)(int16_t field, char* answer);
using fsd_done_routine = void (*)(int16_t flag);
using char_interceptor_routine = int16_t (*)(int16_t channel, int16_t character);

// find_equal's operation "equal": the record whose key equals the one given.
inline constexpr int16_t kFindEqual = 5;

// Version of the service tables; a table only ever grows at its end.
inline constexpr uint32_t kHostServicesVersion = 1;
inline constexpr uint32_t kChannelServicesVersion = 1;

// What differs between the host flavours, one entry per row of host/flavours.def.
struct FlavourTraits {
  uint32_t code;            // HOST_FLAVOUR_*
  const char* host_name;    // as load errors name the host
  SessionLayout session;
  int find_equal_args;      // 4, or 5 with a final 0
  int open_data_file_args;  // 2, or 4 with two final 0s
};

inline constexpr FlavourTraits kFlavours[] = {
#define BBS_FLAVOUR(name, code, macro, host_name, session, find_equal_args, open_data_file_args) \
  {code, host_name, session, find_equal_args, open_data_file_args},
#include "flavours.def"
};

#define BBS_FLAVOUR(name, code, macro, ...) \
  static_assert(code == macro, "host/flavours.def: the code of " #name " differs from " #macro);
#include "flavours.def"

// The row of a flavour code, or null for a code no host has.
constexpr const FlavourTraits* find_flavour(uint32_t code) {
  for (const FlavourTraits& f : kFlavours)
    if (f.code == code) return &f;
  return nullptr;
}

constexpr bool is_flavour(uint32_t code) {
  for (const FlavourTraits& f : kFlavours)
    if (f.code == code) return true;
  return false;
}

// Human-readable names, used in load errors ("built for BBSPROGRAM (older build)").
constexpr const char* flavour_name(uint32_t flavour) {
  const FlavourTraits* f = find_flavour(flavour);
  return f ? f->host_name : "an unknown host";
}

// Little-endian access to session and account bytes; never cast to a wider type.
inline int16_t load_le16(const uint8_t* p) { return int16_t(uint16_t(p[0] | (p[1] << 8))); }
inline void store_le16(uint8_t* p, int16_t v) {
  p[0] = uint8_t(uint16_t(v));
  p[1] = uint8_t(uint16_t(v) >> 8);
}
inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace bbs
