// Module start-up and unload: the library main entry and the language
// resource library.
//
// At load the module remembers its own handle and attaches the language
// library next to its file (ServiceCodeCoveragePlugin.<LANG>.so, falling back
// to ENU). From then on texts are loaded from that library. At unload the
// language library is unregistered from the framework and freed, once.
#pragma once

#include <string>

#include "platform/os.h"

// The framework's record of an extension module: the module's own handle and
// the handle texts are loaded from (the module's own until a language library
// is attached).
struct ExtensionModuleRecord {
  platform::LibraryHandle module = nullptr;
  platform::LibraryHandle resource = nullptr;
};

namespace startup {

// The framework generation this module is built for.
constexpr int kFrameworkGeneration = 7;

// Library main entry, attach: remembers `module`, checks the framework
// generation, sets up the extension module record and attaches the language
// library found next to `module_path`. Returns false when the module must not
// load.
bool LibraryMainAttach(platform::LibraryHandle module, const std::string& module_path);
// Library main entry, detach: detaches the language library and ends the
// extension module record.
void LibraryMainDetach();

// Attaches the language library for the framework's current language, found
// next to `module_path`. Sets the active record.
void AttachLanguageResources(ExtensionModuleRecord& record, const std::string& module_path);
// Clears the active record; unregisters and frees an attached language library.
void DetachLanguageResources(ExtensionModuleRecord& record);

// The path of the language library for `language` next to `module_path`:
// the file name with "." + language inserted before the extension.
std::string LanguageLibraryPath(const std::string& module_path, const std::string& language);

platform::LibraryHandle ModuleInstance();
// Where texts come from: the active record's resource handle while language
// resources are attached, otherwise the module instance.
platform::LibraryHandle ResourceModule();
ExtensionModuleRecord* ActiveRecord();
ExtensionModuleRecord& ModuleRecord();

// The full path of this module's file, found from an address inside it
// once, when the module is loaded (later changes of the working directory do
// not change it). Empty when it cannot be determined.
std::string OwnModulePath();

}  // namespace startup
