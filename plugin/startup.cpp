#include "plugin/startup.h"

#include <climits>

#include "platform/ide_framework.h"

namespace startup {
namespace {

platform::LibraryHandle g_module_instance = nullptr;
ExtensionModuleRecord g_record;
ExtensionModuleRecord* g_active_record = nullptr;

}  // namespace

platform::LibraryHandle ModuleInstance() { return g_module_instance; }

platform::LibraryHandle ResourceModule() {
  return g_active_record ? g_active_record->resource : g_module_instance;
}

ExtensionModuleRecord* ActiveRecord() { return g_active_record; }
ExtensionModuleRecord& ModuleRecord() { return g_record; }

std::string OwnModulePath() {
  // Worked out once, while the module is being loaded: a module opened by a
  // relative path is found against the working directory of that moment,
  // which the host may change later.
  static const std::string path =
      platform::ModuleFileNameFromAddress(reinterpret_cast<const void*>(&OwnModulePath));
  return path;
}

namespace {
// Runs during the module's static initialisation, so the path is taken at
// load even when nothing asks for it until much later.
[[maybe_unused]] const bool g_own_path_taken_at_load = (OwnModulePath(), true);
}  // namespace

std::string LanguageLibraryPath(const std::string& module_path, const std::string& language) {
  std::string::size_type slash = module_path.rfind('/');
  std::string::size_type name_start = slash == std::string::npos ? 0 : slash + 1;
  std::string::size_type dot = module_path.rfind('.');
  std::string stem =
      (dot == std::string::npos || dot < name_start) ? module_path : module_path.substr(0, dot);
  return stem + "." + language + ".so";
}

void AttachLanguageResources(ExtensionModuleRecord& record, const std::string& module_path) {
  g_active_record = &record;
  // A path that fills the platform's whole path buffer may have been cut.
  if (module_path.empty() || module_path.size() >= PATH_MAX) return;

  std::string language = IfGetCurrentLanguage();
  platform::LibraryHandle library =
      platform::LoadLibrary(LanguageLibraryPath(module_path, language).c_str());
  if (!library && language != "ENU")
    library = platform::LoadLibrary(LanguageLibraryPath(module_path, "ENU").c_str());
  if (!library) return;

  IfRegisterResourceModuleHandle(record.module, library);
  record.resource = library;
}

void DetachLanguageResources(ExtensionModuleRecord& record) {
  g_active_record = nullptr;
  if (record.resource != record.module) {
    IfUnregisterResourceModuleHandle(record.module);
    platform::FreeLibrary(record.resource);
    record.resource = record.module;
  }
}

bool LibraryMainAttach(platform::LibraryHandle module, const std::string& module_path) {
  g_module_instance = module;
  IfCompareStubFrameworkGeneration(module, kFrameworkGeneration);
  // On this platform the framework's extension-module set-up reduces to the
  // record of the module's handles.
  g_record.module = module;
  g_record.resource = module;
  AttachLanguageResources(g_record, module_path);
  return true;
}

void LibraryMainDetach() {
  DetachLanguageResources(g_record);
  g_record = ExtensionModuleRecord();
}

}  // namespace startup
