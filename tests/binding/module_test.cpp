// The built module as the kernel sees it: one exported symbol, and
// PluginApi_3, Init and Exit against the fake kernel.
#include <elf.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernel/client_callbacks.h"
#include "platform/os.h"
#include "plugin/binding.h"
#include "tests/support/fake_kernel.h"

namespace {

using fake::FakeKernel;

// The built module, loaded by absolute path in every case here except the relative-path one.
const std::string kModulePath = std::string(SCCP_BIN_DIR) + "/ServiceCodeCoveragePlugin.so";

// The names of the defined symbols a shared object exports (its dynamic
// symbol table: global or weak, defined, not hidden).
std::vector<std::string> ExportedSymbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The whole file is read. A missing file reads as empty and so yields no names.
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> names;
  // Anything shorter than an ELF64 header yields no names, before any header field is read.
  if (file.size() < sizeof(Elf64_Ehdr)) return names;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    // sh_link of the dynamic symbol section gives the index of its string table, where st_name is
    // an offset.
    const Elf64_Shdr& strtab = sections[sections[i].sh_link];
    const auto* syms = reinterpret_cast<const Elf64_Sym*>(file.data() + sections[i].sh_offset);
    size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    for (size_t k = 0; k < count; ++k) {
      const Elf64_Sym& s = syms[k];
      int bind = ELF64_ST_BIND(s.st_info);
      // Undefined entries are imports, and local bindings are not exported, so both are skipped.
      if (s.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      if (ELF64_ST_VISIBILITY(s.st_other) == STV_HIDDEN) continue;
      names.emplace_back(file.data() + strtab.sh_offset + s.st_name);
    }
  }
  return names;
}

// The module's entry, called through a pointer of its own declared type.
using PluginApiEntry = decltype(&PluginApi_3);

TEST(Module, ExportsOnlyPluginApi3) {
  // Exactly one name, so any other symbol that becomes visible fails the test.
  EXPECT_EQ(ExportedSymbols(kModulePath), std::vector<std::string>{"PluginApi_3"});
}

TEST(Module, InitAndExitAgainstTheFakeKernel) {
  FakeKernel kernel;
  kernel.Install();
  const DkClientCallbacks* client_table = nullptr;
  // The fake register keeps the client table the module passes and hands back handle 0x42, which
  // Exit must use to unregister.
  kernel.On<KernelEntry::RegisterClient>([&](const DkClientCallbacks* table, uint32_t* client) -> DkResult {
    client_table = table;
    *client = 0x42;
    return 0;
  });

  platform::LibraryHandle module = platform::LoadLibrary(kModulePath.c_str());
  ASSERT_NE(module, nullptr) << platform::LastErrorText();
  auto api = reinterpret_cast<PluginApiEntry>(platform::GetProcAddress(module, "PluginApi_3"));
  ASSERT_NE(api, nullptr);
  DkPluginFunctions_1* table = api();
  // Each call of the entry returns the same table.
  ASSERT_EQ(table, api());
  EXPECT_EQ(table->GetMajorVersion(), 0u);
  EXPECT_EQ(table->GetMinorVersion(), 0u);

  ASSERT_EQ(table->Init(kernel.Table()), 0) << fake::Describe(kernel.Calls());
  ASSERT_NE(client_table, nullptr);
  using Version = uint32_t (*)();
  // The client table's first two entries return its version, 1 and 2.
  EXPECT_EQ(reinterpret_cast<Version>(client_table->entries[0])(), 1u);
  EXPECT_EQ(reinterpret_cast<Version>(client_table->entries[1])(), 2u);
  // The first 45 client entries must all be filled.
  for (int i = 0; i < 45; ++i) EXPECT_NE(client_table->entries[i], nullptr) << i;

  EXPECT_EQ(table->Exit(), 0);
  auto unregister = kernel.CallsTo(KernelEntry::UnregisterClient);
  ASSERT_EQ(unregister.size(), 1u);
  EXPECT_EQ(unregister[0].args[0].value, 0x42u);
  EXPECT_TRUE(platform::FreeLibrary(module));
}

TEST(Module, AttachesItsLanguageLibraryWhileLoaded) {
  const std::string enu = std::string(SCCP_BIN_DIR) + "/ServiceCodeCoveragePlugin.ENU.so";
  ASSERT_EQ(platform::LoadedLibraryHandle(enu), nullptr);
  platform::LibraryHandle module = platform::LoadLibrary(kModulePath.c_str());
  ASSERT_NE(module, nullptr) << platform::LastErrorText();
  // Loading the module attaches its language library, and freeing the module detaches it.
  EXPECT_NE(platform::LoadedLibraryHandle(enu), nullptr);
  ASSERT_TRUE(platform::FreeLibrary(module));
  EXPECT_EQ(platform::LoadedLibraryHandle(enu), nullptr);  // freed at unload
}

TEST(Module, FindsItsLanguageLibraryWhenLoadedByARelativePath) {
  const std::string enu = std::string(SCCP_BIN_DIR) + "/ServiceCodeCoveragePlugin.ENU.so";
  ASSERT_EQ(::chdir(SCCP_BIN_DIR), 0);
  platform::LibraryHandle module = platform::LoadLibrary("./ServiceCodeCoveragePlugin.so");
  ASSERT_NE(module, nullptr) << platform::LastErrorText();
  auto api = platform::GetProcAddress(module, "PluginApi_3");
  ASSERT_NE(api, nullptr);
  // After a relative load from SCCP_BIN_DIR, the module still resolves its own file to the
  // absolute path, which it needs to find the language library beside it.
  EXPECT_EQ(platform::ModuleFileNameFromAddress(api), kModulePath);
  EXPECT_NE(platform::LoadedLibraryHandle(enu), nullptr);
  ASSERT_TRUE(platform::FreeLibrary(module));
  EXPECT_EQ(platform::LoadedLibraryHandle(enu), nullptr);
}

}  // namespace
