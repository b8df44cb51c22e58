// A test plugin that asks the host for one file by a name the test chooses:
// FILE_NAMES_KIND (data, message or definition) and FILE_NAMES_NAME in the
// environment. Registers first, so the only load error is the file's.
#include <cstdlib>

#include "tests/host/plugins/plugin.h"

namespace {
bbs::module_routines routines;
}

PLUGIN_ENTRY {
  if (!plugin_tables()) return;
  bbs::copy_bounded(routines.title, "file names", sizeof routines.title);
  bbs::register_module(&routines);
  const char* kind = std::getenv("FILE_NAMES_KIND");
  const char* name = std::getenv("FILE_NAMES_NAME");
  if (!kind || !name) return;
  if (kind[0] == 'd' && kind[1] == 'a') bbs::open_data_file(name, 100);
  if (kind[0] == 'm') bbs::open_message_file(name);
  if (kind[0] == 'd' && kind[1] == 'e') bbs::module_title_from_definition(name);
}
