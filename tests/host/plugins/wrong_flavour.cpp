// Built for another host flavour than the loader tests' host (see CMakeLists.txt).
#include "plugin.h"

namespace {
bbs::module_routines routines;
}

PLUGIN_ENTRY {
  if (!plugin_tables()) return;
  bbs::register_module(&routines);
}
