// A plugin that asks for a newer service table than any host has.
#include "plugin.h"

namespace {
bbs::module_routines routines;
}

PLUGIN_ENTRY {
  if (!plugin_tables(bbs::kHostServicesVersion + 1)) return;
  bbs::register_module(&routines);
}
