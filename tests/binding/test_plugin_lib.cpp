// A small plug-in library for loader tests: exports PluginApi_3 returning a
// table whose version is TEST_PLUGIN_MAJOR.TEST_PLUGIN_MINOR.
#include <cstdint>

namespace {
uint32_t Major() { return TEST_PLUGIN_MAJOR; }
uint32_t Minor() { return TEST_PLUGIN_MINOR; }
int16_t Init(void*) { return 0; }
int16_t Exit() { return 0; }
struct Table {
  uint32_t (*major)();
  uint32_t (*minor)();
  int16_t (*init)(void*);
  int16_t (*exit)();
} table = {&Major, &Minor, &Init, &Exit};
}  // namespace

extern "C" __attribute__((visibility("default"))) void* PluginApi_3() { return &table; }
