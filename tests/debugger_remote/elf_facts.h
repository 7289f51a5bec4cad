// What the remote tests compare against, read straight from an x86-64 ELF
// file: its type and entry, the defined functions of its symbol table, and
// the file bytes behind a link-time address.
#ifndef SCCP_TESTS_DEBUGGER_REMOTE_ELF_FACTS_H_
#define SCCP_TESTS_DEBUGGER_REMOTE_ELF_FACTS_H_

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace dbg {
namespace rsp {
namespace testing {

struct ElfFacts {
  std::string file;
  bool dynamic = false;  // ET_DYN
  std::uint64_t entry = 0;
  std::map<std::string, std::uint64_t> functions;  // name -> link-time entry

  // Reads path; false when it is no 64-bit ELF file with a symbol table.
  bool Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) return false;
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    dynamic = header.e_type == ET_DYN;
    entry = header.e_entry;
    for (unsigned i = 0; i < header.e_shnum; ++i) {
      Elf64_Shdr section = Section(header, i);
      if (section.sh_type != SHT_SYMTAB) continue;
      Elf64_Shdr strings = Section(header, section.sh_link);
      for (std::uint64_t at = section.sh_offset; at + sizeof(Elf64_Sym) <= section.sh_offset + section.sh_size;
           at += sizeof(Elf64_Sym)) {
        Elf64_Sym symbol;
        std::memcpy(&symbol, file.data() + at, sizeof symbol);
        if (ELF64_ST_TYPE(symbol.st_info) == STT_FUNC && symbol.st_shndx != SHN_UNDEF && symbol.st_value != 0) {
          functions[file.data() + strings.sh_offset + symbol.st_name] = symbol.st_value;
        }
      }
    }
    return !functions.empty();
  }

  // The file's bytes loaded at a link-time address ("" when none are).
  std::string BytesAt(std::uint64_t address, std::size_t size) const {
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    for (unsigned i = 0; i < header.e_phnum; ++i) {
      Elf64_Phdr segment;
      std::memcpy(&segment, file.data() + header.e_phoff + i * sizeof segment, sizeof segment);
      if (segment.p_type == PT_LOAD && address >= segment.p_vaddr &&
          address + size <= segment.p_vaddr + segment.p_filesz) {
        return file.substr(segment.p_offset + (address - segment.p_vaddr), size);
      }
    }
    return "";
  }

 private:
  Elf64_Shdr Section(const Elf64_Ehdr& header, unsigned index) const {
    Elf64_Shdr section;
    std::memcpy(&section, file.data() + header.e_shoff + index * sizeof section, sizeof section);
    return section;
  }
};

}  // namespace testing
}  // namespace rsp
}  // namespace dbg

#endif  // SCCP_TESTS_DEBUGGER_REMOTE_ELF_FACTS_H_
