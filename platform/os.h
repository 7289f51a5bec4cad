// Operating system services the module needs: dynamic libraries, the
// module's own file path, message boxes and sleeping.
//
// These are thin stand-ins over the dynamic loader. A library handle is an
// opaque pointer; null means "not loaded".
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

using LibraryHandle = void*;

// Loads a shared library by path. Returns null on failure; the reason is then
// available from LastErrorText() until the next loader call.
LibraryHandle LoadLibrary(const char* path);

// Looks up an exported entry by name. Null when the library has none, or
// when the library or the name is null.
void* GetProcAddress(LibraryHandle library, const char* name);

// Releases one reference to a library. Returns false for a null handle or
// when the loader refuses.
bool FreeLibrary(LibraryHandle library);

// The loader's text for the most recent failure of LoadLibrary or
// GetProcAddress on this thread, or an empty text when there is none.
std::string LastErrorText();

// The full path of the loaded file (program or shared library) that contains
// `address`; a library opened by a relative path is reported with that path
// made absolute against the current working directory, so it is right only
// while that is the directory the library was opened from: a caller that
// needs the path later works it out once, at load. Does not change any
// library's reference count. Empty when the address belongs to no loaded
// file.
std::string ModuleFileNameFromAddress(const void* address);

// A handle to the already-loaded library whose file is `path`, without
// changing its reference count; null when it is not loaded. The handle stays
// valid while the library stays loaded.
LibraryHandle LoadedLibraryHandle(const std::string& path);

// Message box styles.
enum MessageBoxStyle : unsigned {
  kMbOk = 0x0,
  kMbIconError = 0x10,
};

// Shows a modal message box with an OK button. Without a window system the
// box is written to standard error as "[caption] text"; a host (or a test)
// may install its own presenter instead.
void MessageBox(const std::string& text, const std::string& caption, unsigned style);

using MessageBoxPresenter =
    std::function<void(const std::string& text, const std::string& caption, unsigned style)>;
// Installs a presenter for MessageBox; an empty function restores the default.
void SetMessageBoxPresenter(MessageBoxPresenter presenter);

// Sleeps the calling thread.
void Sleep(uint32_t milliseconds);

// A string resource table as language resource libraries export it under the
// name kStringTableSymbol: `count` entries, each an id and a UTF-8 text.
struct StringResource {
  uint32_t id;
  const char* text;
};
struct StringTable {
  uint32_t count;
  const StringResource* entries;
};
constexpr const char* kStringTableSymbol = "ResourceStringTable";

// Loads the string with `id` from the library's own string table (not from
// libraries it depends on). False when the library holds no table or no
// string with that id; `out` is then empty.
bool LoadString(LibraryHandle library, uint32_t id, std::string& out);

}  // namespace platform
