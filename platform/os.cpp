#include "platform/os.h"

#include <dlfcn.h>
#include <link.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace platform {
namespace {

thread_local std::string t_last_error;

void RememberLoaderError() {
  const char* e = dlerror();
  t_last_error = e ? e : "";
}

MessageBoxPresenter& Presenter() {
  static MessageBoxPresenter* presenter = new MessageBoxPresenter();
  return *presenter;
}

}  // namespace

LibraryHandle LoadLibrary(const char* path) {
  dlerror();
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) RememberLoaderError();
  return h;
}

void* GetProcAddress(LibraryHandle library, const char* name) {
  if (!library || !name) return nullptr;
  dlerror();
  void* p = dlsym(library, name);
  if (!p) RememberLoaderError();
  return p;
}

bool FreeLibrary(LibraryHandle library) {
  if (!library) return false;
  return dlclose(library) == 0;
}

std::string LastErrorText() { return t_last_error; }

std::string ModuleFileNameFromAddress(const void* address) {
  Dl_info info;
  struct link_map* map = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || !info.dli_fname)
    return std::string();
  std::string name = info.dli_fname;
  if (!map || !map->l_name || map->l_name[0] == '\0') {
    // The main program is reported by its invocation name; resolve it.
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) name.assign(buf, static_cast<size_t>(n));
    return name;
  }
  if (!name.empty() && name[0] != '/') {
    // A library opened by a relative path keeps that path as its name; it
    // was resolved against the working directory of that moment, which is
    // the best guess for it now.
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd))
      name = (std::filesystem::path(cwd) / name).lexically_normal().string();
  }
  return name;
}

LibraryHandle LoadedLibraryHandle(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);  // give back the reference NOLOAD took; the library stays loaded
  return h;
}

void MessageBox(const std::string& text, const std::string& caption, unsigned style) {
  if (Presenter()) {
    Presenter()(text, caption, style);
    return;
  }
  std::fprintf(stderr, "[%s] %s\n", caption.c_str(), text.c_str());
}

void SetMessageBoxPresenter(MessageBoxPresenter presenter) { Presenter() = std::move(presenter); }

void Sleep(uint32_t milliseconds) {
  struct timespec ts;
  ts.tv_sec = milliseconds / 1000;
  ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0) {
  }
}

bool LoadString(LibraryHandle library, uint32_t id, std::string& out) {
  out.clear();
  if (!library) return false;
  // Only the library's own table counts: a table found through one of its
  // dependencies belongs to another library.
  void* sym = dlsym(library, kStringTableSymbol);
  if (!sym) return false;
  struct link_map* map = nullptr;
  Dl_info info;
  struct link_map* owner = nullptr;
  if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 ||
      dladdr1(sym, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0 || owner != map)
    return false;
  const auto* table = static_cast<const StringTable*>(sym);
  for (uint32_t i = 0; i < table->count; ++i) {
    if (table->entries[i].id == id) {
      out = table->entries[i].text;
      return true;
    }
  }
  return false;
}

}  // namespace platform
