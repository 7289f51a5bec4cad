// The plug-in factory for tests that link the binding: CreatePlugin() calls
// whatever factory the test installed (none: it returns null).
#pragma once

#include <functional>

class DpPlugin;

void SetPluginFactory(std::function<DpPlugin*()> factory);
// How often CreatePlugin() was called.
int PluginFactoryCalls();
