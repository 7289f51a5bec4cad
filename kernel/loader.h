// Host mode: a host program loads the debugger kernel by path, binds to its
// table, registers as a client, loads and unloads plug-in libraries by path
// and finally shuts everything down. The kernel hears about plug-in loading
// through notifications: 25 before and 26 after a load, 27 before and 28
// after an unload, 12 before the shutdown.
//
// Failures of opening a library or of its table version are reported to the
// user by the library machinery and returned as its codes (-1, -10, -11,
// -13); codes of the kernel's start, of RegisterClient and of a plug-in's
// Init are passed through. Called by the host one at a time.
#pragma once

#include <string>

#include "kernel/kernel_types.h"

// Loads the kernel library at `path`; only a kernel table of exactly 2.9 is
// accepted. On failure the library is freed again. Loading again after
// UnloadAll binds to the table the still-loaded library hands out now.
DkResult LoadKernel(const std::string& path);
// Loads and starts the plug-in library at `path`. A path that is already
// loaded is refused with -1 (nothing is loaded or posted).
DkResult LoadPlugin(const std::string& path);
// Stops and frees the plug-in loaded from `path`; -1 when there is none.
DkResult UnloadPlugin(const std::string& path);
// Stops the target (waiting at most 5 seconds), exits and frees every plug-in
// in ascending order of path, empties the zone table and shuts the kernel
// down. The kernel library itself stays loaded.
DkResult UnloadAll();

// Number of loaded plug-ins.
size_t LoadedPluginCount();
