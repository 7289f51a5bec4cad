// What the remote target needs to know about the program's processor, and
// the translation between the signal numbers of the GDB remote protocol
// and Linux's.
//
// An architecture is chosen from the ELF header of the program (e_machine
// and class): x86-64, and 32-bit little-endian ARM (Thumb code on
// Cortex-M). Everything else is refused with a text.
#ifndef SCCP_DEBUGGER_TARGET_REMOTE_REMOTE_ARCH_H_
#define SCCP_DEBUGGER_TARGET_REMOTE_REMOTE_ARCH_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dbg {
namespace rsp {

struct RemoteArch {
  std::string name;            // "x86-64", "arm"
  std::string breakpoint;      // the breakpoint instruction's bytes in memory order
  unsigned pc_register = 0;    // the PC's number in the 'g' layout and in T replies
  std::size_t pc_offset = 0;   // byte offset of the PC in the 'g' reply
  std::size_t pc_size = 0;     // its size in bytes (little endian)
  // Where the server puts the PC when a breakpoint instruction traps and the
  // reply does not say "swbreak": true at the instruction (ARM's BKPT), false
  // after it (x86's int3, unless the server rewinds).
  bool pc_at_breakpoint = false;
  // Thumb: code addresses in ELF symbols carry bit 0; breakpoints and PCs
  // never do.
  bool thumb = false;

  // A code address as a breakpoint address (bit 0 cleared for Thumb).
  std::uint64_t CodeAddress(std::uint64_t address) const { return thumb ? address & ~std::uint64_t{1} : address; }
};

// Program facts from the ELF header.
struct ElfHeaderFacts {
  bool is_64 = false;
  bool dynamic = false;  // ET_DYN: loaded where the system chooses (PIE)
  std::uint16_t machine = 0;
  std::uint64_t entry = 0;
};

// Reads the ELF header of path; false with a text for anything that is no
// little-endian ELF file.
bool ReadElfHeader(const std::string& path, ElfHeaderFacts& facts, std::string& error);

// The description for an ELF machine; false with a text for one not
// supported.
bool ArchForElf(const ElfHeaderFacts& facts, RemoteArch& arch, std::string& error);

// The value of one entry (AT_ENTRY, AT_BASE...) of an auxiliary vector as
// the server sends it (qXfer:auxv), entries of two 8-byte (is_64) or 4-byte
// words; false when it has none.
bool AuxvValue(std::string_view auxv, bool is_64, std::uint64_t type, std::uint64_t& value);

// Signal numbers: the remote protocol numbers signals its own way (GDB's
// numbering); Linux numbers them differently beyond the first few. 0 when
// the signal has no counterpart.
int HostSignalFromRemote(int remote);
int RemoteSignalFromHost(int host);

}  // namespace rsp
}  // namespace dbg

#endif  // SCCP_DEBUGGER_TARGET_REMOTE_REMOTE_ARCH_H_
