// A plugin without the start-up entry.
extern "C" __attribute__((visibility("default"))) void _INIT__OTHER() {}
