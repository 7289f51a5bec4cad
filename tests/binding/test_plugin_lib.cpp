// A small plug-in library for loader tests: exports PluginApi_3 returning a
// table whose version is TEST_PLUGIN_MAJOR.TEST_PLUGIN_MINOR and whose Init
// answers TEST_PLUGIN_INIT_RESULT. Init and Exit are reported to a recorder
// the test installs.
#include <cstdint>

#ifndef TEST_PLUGIN_INIT_RESULT
#define TEST_PLUGIN_INIT_RESULT 0
#endif
#ifndef TEST_PLUGIN_NAME
#define TEST_PLUGIN_NAME "plugin"
#endif

#define EXPORT extern "C" __attribute__((visibility("default")))

// The kernel table type, by name only: Init must have the type the loader
// calls it through.
struct DkKernelFunctions_1;

namespace {
void (*g_recorder)(const char* event, const char* plugin, void* kernel_table) = nullptr;
uint32_t Major() { return TEST_PLUGIN_MAJOR; }
uint32_t Minor() { return TEST_PLUGIN_MINOR; }
int16_t Init(DkKernelFunctions_1* kernel_table) {
  if (g_recorder) g_recorder("Init", TEST_PLUGIN_NAME, kernel_table);
  return TEST_PLUGIN_INIT_RESULT;
}
int16_t Exit() {
  if (g_recorder) g_recorder("Exit", TEST_PLUGIN_NAME, nullptr);
  return 0;
}
struct Table {
  uint32_t (*major)();
  uint32_t (*minor)();
  int16_t (*init)(DkKernelFunctions_1*);
  int16_t (*exit)();
} table = {&Major, &Minor, &Init, &Exit};
}  // namespace

// Declared as the loader calls it; the table has the plug-in table's layout.
struct DkPluginFunctions_1;
EXPORT DkPluginFunctions_1* PluginApi_3() { return reinterpret_cast<DkPluginFunctions_1*>(&table); }
EXPORT void TestPluginSetRecorder(void (*recorder)(const char*, const char*, void*)) { g_recorder = recorder; }
