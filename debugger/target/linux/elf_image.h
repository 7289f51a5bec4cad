// The few facts the tracer needs from an ELF file on disk: its type, entry
// point, interpreter, lowest loaded address and dynamic symbols.
#ifndef SCCP_DEBUGGER_TARGET_LINUX_ELF_IMAGE_H_
#define SCCP_DEBUGGER_TARGET_LINUX_ELF_IMAGE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace dbg {
namespace linux_target {

struct ElfImage {
  bool dynamic = false;          // ET_DYN (position independent)
  std::uint64_t entry = 0;       // e_entry
  std::uint64_t first_load = 0;  // lowest PT_LOAD p_vaddr, page aligned
  std::string interpreter;       // PT_INTERP, empty when static
  struct Symbol {
    std::string name;
    std::uint64_t value;
  };
  std::vector<Symbol> dynamic_symbols;  // defined ones only

  // 0 when the symbol is missing.
  std::uint64_t DynamicSymbol(const std::string& name) const;
};

// Reads a 64-bit little-endian ELF file; false with a text otherwise.
bool ReadElfImage(const std::string& path, ElfImage& out, std::string& error);

}  // namespace linux_target
}  // namespace dbg

#endif  // SCCP_DEBUGGER_TARGET_LINUX_ELF_IMAGE_H_
