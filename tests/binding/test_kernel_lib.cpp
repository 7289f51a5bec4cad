// A small kernel library for loader tests: KernelApi_4 returns whatever table
// the test handed to TestKernelSetTable (the fake kernel's).
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
void* g_table = nullptr;
}

EXPORT void TestKernelSetTable(void* table) { g_table = table; }
EXPORT void* KernelApi_4() { return g_table; }
