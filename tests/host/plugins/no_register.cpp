// A plugin whose start-up never registers a routine table.
#include "plugin.h"

PLUGIN_ENTRY { plugin_tables(); }
