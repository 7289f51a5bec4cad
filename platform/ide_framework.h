// The IDE framework library (IdeFramework.so).
//
// A shared library outside the module. The module imports the If... functions
// by name; a host (the IDE, a test) sets the framework's state through the
// IfHost... functions. The state is process-wide and not synchronised: the
// module is called one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#define IF_API __attribute__((visibility("default")))

// Framework generation check of an extension module. Returns 0 when the
// module was built for the framework's generation, nonzero otherwise.
IF_API int IfCompareStubFrameworkGeneration(void* module, int generation);

// The current language code, such as "ENU" or "DEU".
IF_API const char* IfGetCurrentLanguage();

// Links `resource` into the resource search chain on behalf of `module`
// (replacing an earlier registration of the same module).
IF_API void IfRegisterResourceModuleHandle(void* module, void* resource);
// Removes the registration of `module` from the chain.
IF_API void IfUnregisterResourceModuleHandle(void* module);

// The module that owns a dynamically assigned command id, or null when the id
// is not a dynamic one.
IF_API void* IfDynamicCmdModule(uint32_t id);
// The module-local id behind a dynamically assigned id (the id itself when it
// is not a dynamic one).
IF_API uint32_t IfDynamicCmd2ModuleLocal(uint32_t id);

// Searches every resource library in the chain, in registration order, for a
// string with `id`. False (and an empty text) when none has it.
IF_API bool IfFindResourceString(uint32_t id, std::string& out);

// Text conversion between the 8-bit (UTF-8) and the wide character form.
// Invalid UTF-8 bytes are carried over one by one as U+FFFD.
IF_API std::wstring IfM2U(const char* text);
IF_API std::string IfU2M(const wchar_t* text);

// Reporting mode switches: desk mode and GUI mode (both off when headless).
IF_API bool IfUsingModeIsDesk();
IF_API bool IfUsingModeIsGUI();

// Expands one framework variable such as "$PROJ_FNAME$" in place. Returns
// false (and sets `error`) when the variable is unknown or has no value.
IF_API bool IfExpandSingleArgVars(std::string& text, bool flag, std::string& error);

// Position of the last occurrence of `c` in `text`, treating every UTF-8
// multi-byte sequence as one unit (a byte inside a sequence never matches),
// or std::string::npos when there is none.
IF_API std::size_t IfMbRFind(const std::string& text, char c);

// ---- Host side -------------------------------------------------------------

// Restores the initial state: language "ENU", desk and GUI mode off, no
// project, no dynamic commands, empty resource chain, counters zeroed.
IF_API void IfHostReset();
IF_API void IfHostSetCurrentLanguage(const char* code);
IF_API void IfHostSetUsingModes(bool desk, bool gui);
// The project file name behind "$PROJ_FNAME$"; null means no project is open.
IF_API void IfHostSetProjectFileName(const char* file_name);
// Assigns dynamic command id `id` to `module` with the module-local id `local`.
IF_API void IfHostAssignDynamicCmd(uint32_t id, void* module, uint32_t local);
// The resource library registered for `module`, or null.
IF_API void* IfHostRegisteredResource(void* module);
// How often IfRegisterResourceModuleHandle / IfUnregisterResourceModuleHandle
// were called since the last reset.
IF_API int IfHostRegisterCount();
IF_API int IfHostUnregisterCount();
// The generation most recently passed to IfCompareStubFrameworkGeneration.
IF_API int IfHostLastGeneration();
