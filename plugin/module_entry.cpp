// The library main entry of the module as a shared object.
//
// This object is linked last, so its constructor runs after every other
// static object of the module is built, and its destructor runs before any
// of them is destroyed: at load the language library is attached, at unload
// it is detached (unregistered and freed once).
#include <string>

#include "platform/os.h"
#include "plugin/startup.h"

namespace {

struct LibraryMain {
  LibraryMain() {
    std::string path = startup::OwnModulePath();
    startup::LibraryMainAttach(platform::LoadedLibraryHandle(path), path);
  }
  ~LibraryMain() { startup::LibraryMainDetach(); }
};

LibraryMain g_library_main;

}  // namespace
