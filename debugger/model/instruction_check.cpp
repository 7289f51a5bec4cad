#include "debugger/model/instruction_check.h"

#include <Zydis/Zydis.h>
#include <capstone/capstone.h>
#include <elf.h>

#include <algorithm>

namespace dbg {

// x86 goes through Zydis in its minimal (length-only) mode: Capstone formats
// every instruction's text as it decodes, which made the check cost as much
// as reading the DWARF (measured 2-5x slower). Capstone serves the ARM
// family, where Zydis has nothing. 32-bit ARM has a second Capstone handle
// for ARM-state code next to the Thumb one.
struct InstructionChecker::Impl {
  bool zydis = false;
  ZydisDecoder decoder;
  csh capstone = 0;
  cs_insn* insn = nullptr;
  std::size_t skip = 1;  // bytes to step over an undecodable instruction
  csh arm_state = 0;     // EM_ARM: the ARM instruction set ($a stretches)
  cs_insn* arm_insn = nullptr;
  const std::vector<CodeMapping>* mapping = nullptr;

  ~Impl() {
    if (insn != nullptr) cs_free(insn, 1);
    if (capstone != 0) cs_close(&capstone);
    if (arm_insn != nullptr) cs_free(arm_insn, 1);
    if (arm_state != 0) cs_close(&arm_state);
  }

  // Length of the instruction at `p`, 0 when it does not decode.
  std::size_t Length(const std::uint8_t* p, std::size_t left, std::uint64_t pc, bool arm = false) {
    if (arm) {
      const std::uint8_t* q = p;
      std::size_t n = left;
      if (!cs_disasm_iter(arm_state, &q, &n, &pc, arm_insn)) return 0;
      return static_cast<std::size_t>(q - p);
    }
    if (zydis) {
      ZydisDecodedInstruction decoded;
      ZydisDecoderContext context;
      if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, &context, p, left, &decoded)))
        return 0;
      return decoded.length;
    }
    const std::uint8_t* q = p;
    std::size_t n = left;
    if (!cs_disasm_iter(capstone, &q, &n, &pc, insn)) return 0;
    return static_cast<std::size_t>(q - p);
  }
};

InstructionChecker::InstructionChecker(std::uint16_t machine, const std::vector<CodeMapping>* mapping)
    : impl_(new Impl) {
  switch (machine) {
    case EM_X86_64:  // x32 objects (ELFCLASS32) run 64-bit code too
    case EM_386: {
      bool long_mode = machine == EM_X86_64;
      if (!ZYAN_SUCCESS(ZydisDecoderInit(
              &impl_->decoder, long_mode ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32,
              long_mode ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32)) ||
          !ZYAN_SUCCESS(ZydisDecoderEnableMode(&impl_->decoder, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE)))
        return;
      impl_->zydis = true;
      break;
    }
    case EM_AARCH64:
      if (cs_open(CS_ARCH_ARM64, CS_MODE_LITTLE_ENDIAN, &impl_->capstone) != CS_ERR_OK) return;
      impl_->insn = cs_malloc(impl_->capstone);
      if (impl_->insn == nullptr) return;
      impl_->skip = 4;  // an undecodable AArch64 word still occupies 4 bytes
      break;
    case EM_ARM:
      if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &impl_->capstone) !=
              CS_ERR_OK ||
          cs_open(CS_ARCH_ARM, CS_MODE_ARM, &impl_->arm_state) != CS_ERR_OK)
        return;
      impl_->insn = cs_malloc(impl_->capstone);
      impl_->arm_insn = cs_malloc(impl_->arm_state);
      if (impl_->insn == nullptr || impl_->arm_insn == nullptr) return;
      impl_->skip = 2;  // Thumb instructions are 2 or 4 bytes, halfword aligned
      if (mapping != nullptr && !mapping->empty()) impl_->mapping = mapping;
      break;
    default:
      return;
  }
  available_ = true;
}

InstructionChecker::~InstructionChecker() = default;

void InstructionChecker::MarkStarts(const std::uint8_t* code, std::size_t size,
                                    std::uint64_t address,
                                    const std::vector<std::uint64_t>& wanted,
                                    std::vector<bool>& starts) const {
  const std::uint64_t end = address + size;
  auto next = std::lower_bound(wanted.begin(), wanted.end(), address);
  std::size_t offset = 0;
  // 32-bit ARM: the stretch `at` lies in and where the next one begins.
  const std::vector<CodeMapping>* mapping = impl_->mapping;
  CodeKind kind = CodeKind::kThumb;
  std::uint64_t stretch_end = end;
  auto enter = [&](std::uint64_t at) {
    auto after = std::upper_bound(mapping->begin(), mapping->end(), at,
                                  [](std::uint64_t a, const CodeMapping& m) { return a < m.address; });
    kind = after == mapping->begin() ? CodeKind::kThumb : (after - 1)->kind;
    stretch_end = after == mapping->end() ? end : std::min(end, after->address);
  };
  if (mapping != nullptr) enter(address);
  while (offset < size && next != wanted.end() && *next < end) {
    std::uint64_t at = address + offset;
    if (mapping != nullptr && at >= stretch_end) {
      enter(at);
      continue;
    }
    if (kind == CodeKind::kData) {  // no instruction starts in data
      offset = static_cast<std::size_t>(stretch_end - address);
      continue;
    }
    // Every wanted address passed over lies inside an instruction.
    while (next != wanted.end() && *next < at) ++next;
    if (next == wanted.end()) break;
    if (*next == at) starts[static_cast<std::size_t>(next - wanted.begin())] = true;
    const bool arm = kind == CodeKind::kArm;
    std::size_t length = impl_->Length(code + offset, size - offset, at, arm);
    offset += length != 0 ? length : std::min<std::size_t>(arm ? 4 : impl_->skip, size - offset);
  }
}

}  // namespace dbg
