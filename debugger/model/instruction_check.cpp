#include "debugger/model/instruction_check.h"

#include <capstone/capstone.h>
#include <elf.h>

#include <algorithm>

namespace dbg {

InstructionChecker::InstructionChecker(std::uint16_t machine, unsigned address_size)
    : machine_(machine) {
  cs_arch arch;
  cs_mode mode;
  switch (machine) {
    case EM_X86_64:
      arch = CS_ARCH_X86;
      mode = CS_MODE_64;  // x32 objects (ELFCLASS32) run 64-bit code too
      break;
    case EM_386:
      arch = CS_ARCH_X86;
      mode = CS_MODE_32;
      break;
    case EM_AARCH64:
      arch = CS_ARCH_ARM64;
      mode = CS_MODE_LITTLE_ENDIAN;
      break;
    default:
      return;
  }
  csh h = 0;
  if (cs_open(arch, mode, &h) != CS_ERR_OK) return;
  handle_ = h;
}

InstructionChecker::~InstructionChecker() {
  if (handle_ != 0) {
    csh h = handle_;
    cs_close(&h);
  }
}

void InstructionChecker::MarkStarts(const std::uint8_t* code, std::size_t size,
                                    std::uint64_t address,
                                    const std::vector<std::uint64_t>& wanted,
                                    std::vector<bool>& starts) const {
  const std::uint64_t end = address + size;
  auto next = std::lower_bound(wanted.begin(), wanted.end(), address);
  if (next == wanted.end() || *next >= end) return;  // nothing wanted here
  csh h = handle_;
  cs_insn* insn = cs_malloc(h);
  if (insn == nullptr) return;
  const std::uint8_t* p = code;
  std::size_t left = size;
  std::uint64_t pc = address;
  // An AArch64 instruction that does not decode still occupies 4 bytes.
  const std::size_t skip = machine_ == EM_AARCH64 ? 4 : 1;
  while (left > 0 && next != wanted.end() && *next < end) {
    std::uint64_t at = pc;
    // Every wanted address passed over lies inside an instruction.
    while (next != wanted.end() && *next < at) ++next;
    if (next == wanted.end()) break;
    if (*next == at) starts[static_cast<std::size_t>(next - wanted.begin())] = true;
    if (!cs_disasm_iter(h, &p, &left, &pc, insn)) {
      std::size_t n = std::min(skip, left);
      p += n;
      left -= n;
      pc += n;
    }
  }
  cs_free(insn, 1);
}

}  // namespace dbg
