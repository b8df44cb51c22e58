// Shared by the loader's test plugins: the tables a plugin runs on.
#pragma once

#include "host/bbs_host.h"
#include "host/channel_io.h"

namespace bbs {
inline namespace BBS_FLAVOUR_NAMESPACE {
const HostServices* g_host = nullptr;
}
const ChannelServices* g_channel = nullptr;
}  // namespace bbs

#define PLUGIN_ENTRY extern "C" __attribute__((visibility("default"))) void _INIT__ZAPMOD()

// Fetches both tables as the module does; false when the host refused one.
inline bool plugin_tables(uint32_t version = bbs::kHostServicesVersion) {
  bbs::g_host = static_cast<const bbs::HostServices*>(
      bbs_host_services(bbs::kFlavour, version, sizeof(bbs::HostServices)));
  bbs::g_channel = static_cast<const bbs::ChannelServices*>(
      channelio_services(bbs::kChannelServicesVersion, sizeof(bbs::ChannelServices)));
  return bbs::g_host && bbs::g_channel;
}
