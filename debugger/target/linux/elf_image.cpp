/*
 * Reads a whole ELF file into memory and picks out the facts ElfImage holds, checking every offset
 * against the buffer size before copying a header. ReadElfImage accepts only 64-bit little-endian
 * files. It scans the program headers for the lowest load address and the interpreter path, and
 * the section headers for defined dynamic symbols. DynamicSymbol then looks a name up in that
 * list.
 */
#include "debugger/target/linux/elf_image.h"

#include <elf.h>

#include <cstring>
#include <fstream>

namespace dbg {
namespace linux_target {

// A linear search in which the first symbol with the name wins. A defined symbol whose value is 0
// cannot be told apart from a missing one.
std::uint64_t ElfImage::DynamicSymbol(const std::string& name) const {
  for (const Symbol& s : dynamic_symbols) {
    if (s.name == name) return s.value;
  }
  return 0;
}

namespace {

// Copies a T from `offset`, or returns false when fewer than sizeof(T) bytes remain; the first
// test keeps data.size() - offset from wrapping.
template <typename T>
bool At(const std::vector<char>& data, std::uint64_t offset, T& out) {
  if (offset > data.size() || data.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, data.data() + offset, sizeof(T));
  return true;
}

}  // namespace

bool ReadElfImage(const std::string& path, ElfImage& out, std::string& error) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    error = "cannot open '" + path + "'";
    return false;
  }
  // The stream was opened at its end, so tellg gives the file size.
  std::vector<char> data(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  if (!in.read(data.data(), static_cast<std::streamsize>(data.size()))) {
    error = "cannot read '" + path + "'";
    return false;
  }
  Elf64_Ehdr eh;
  if (!At(data, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB) {
    error = "'" + path + "' is not a 64-bit little-endian ELF file";
    return false;
  }
  out = ElfImage{};
  out.dynamic = eh.e_type == ET_DYN;
  out.entry = eh.e_entry;
  bool have_load = false;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (!At(data, eh.e_phoff + std::uint64_t(i) * eh.e_phentsize, ph)) break;
    // Each PT_LOAD lower than the one kept replaces it, rounded down to a 4 KiB page: p_vaddr
    // 0x1234 gives first_load 0x1000.
    if (ph.p_type == PT_LOAD && (!have_load || ph.p_vaddr < out.first_load)) {
      out.first_load = ph.p_vaddr & ~std::uint64_t(0xfff);
      have_load = true;
    } else if (ph.p_type == PT_INTERP && ph.p_offset < data.size()) {
      // The interpreter name stops at the first NUL and is never read past the segment or the end
      // of the file.
      std::uint64_t n = std::min<std::uint64_t>(ph.p_filesz, data.size() - ph.p_offset);
      out.interpreter.assign(data.data() + ph.p_offset, strnlen(data.data() + ph.p_offset, n));
    }
  }
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    if (!At(data, eh.e_shoff + std::uint64_t(i) * eh.e_shentsize, sh)) break;
    if (sh.sh_type != SHT_DYNSYM || sh.sh_entsize != sizeof(Elf64_Sym)) continue;
    Elf64_Shdr strtab;
    if (!At(data, eh.e_shoff + std::uint64_t(sh.sh_link) * eh.e_shentsize, strtab)) continue;
    for (std::uint64_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      if (!At(data, sh.sh_offset + off, sym)) break;
      // Undefined symbols are skipped, as are names whose offset lies outside the string table
      // sh_link names.
      if (sym.st_shndx == SHN_UNDEF || sym.st_name >= strtab.sh_size) continue;
      std::uint64_t name_at = strtab.sh_offset + sym.st_name;
      if (name_at >= data.size()) continue;
      out.dynamic_symbols.push_back(
          {std::string(data.data() + name_at, strnlen(data.data() + name_at, data.size() - name_at)),
           sym.st_value});
    }
  }
  return true;
}

}  // namespace linux_target
}  // namespace dbg
