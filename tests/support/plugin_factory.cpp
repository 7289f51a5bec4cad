/*
 * Keeps one process-wide factory in a function-local static; CreatePlugin counts every call, even
 * when no factory is set and it returns null.
 */
#include "tests/support/plugin_factory.h"

#include "plugin/binding.h"

namespace {
std::function<DpPlugin*()>& Factory() {
  static std::function<DpPlugin*()> factory;
  return factory;
}
int g_calls = 0;
}  // namespace

void SetPluginFactory(std::function<DpPlugin*()> factory) { Factory() = std::move(factory); }
int PluginFactoryCalls() { return g_calls; }

DpPlugin* CreatePlugin() {
  ++g_calls;
  return Factory() ? Factory()() : nullptr;
}
