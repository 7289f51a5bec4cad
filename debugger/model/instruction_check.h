// File: debugger/model/instruction_check.h
//
// Tells which addresses of a piece of machine code start an instruction, by
// decoding it linearly from its first byte (Zydis for x86, Capstone for
// AArch64 and 32-bit ARM). Used by the program
// model to drop line-table addresses that fall inside an instruction: a
// breakpoint there would corrupt the code.
//
// Linear decoding from a function's first byte is exact for compiler output
// on x86 (jump tables live outside .text). Bytes that do not decode are
// skipped one at a time, so data embedded in hand-written code can at worst
// make a real instruction start look like a non-start (the address is then
// left unarmed, which is safe).
//
// 32-bit ARM code mixes instruction sets and data: the ELF mapping symbols
// ($a ARM code, $t Thumb code, $d data such as literal pools) say which
// bytes are what. Given them, the checker decodes each stretch in its own
// set and steps over data; without them every byte counts as Thumb code
// (M-profile cores run nothing else).
#ifndef DEBUGGER_MODEL_INSTRUCTION_CHECK_H
#define DEBUGGER_MODEL_INSTRUCTION_CHECK_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace dbg {

// What the bytes from a mapping symbol on hold (32-bit ARM).
enum class CodeKind : std::uint8_t { kArm, kThumb, kData };
struct CodeMapping {
  std::uint64_t address = 0;
  CodeKind kind = CodeKind::kThumb;
};

class InstructionChecker {
 public:
  // `machine` is the ELF e_machine. x86 (EM_386, EM_X86_64), AArch64 and
  // 32-bit ARM (EM_ARM) are decoded; for any other machine available() is
  // false. `mapping` (EM_ARM only; sorted by address, may be empty) are the
  // object's mapping symbols; it must outlive the checker.
  explicit InstructionChecker(std::uint16_t machine, const std::vector<CodeMapping>* mapping = nullptr);
  ~InstructionChecker();
  InstructionChecker(const InstructionChecker&) = delete;
  InstructionChecker& operator=(const InstructionChecker&) = delete;

  bool available() const { return available_; }

  // Decodes `size` bytes at `code`, whose first byte is at `address`. For
  // each wanted[k] (ascending) that starts a decoded instruction sets
  // starts[k] = true; other entries are left as they are, so several ranges
  // can be checked into one result. REQUIRES: available(),
  // starts.size() == wanted.size().
  void MarkStarts(const std::uint8_t* code, std::size_t size, std::uint64_t address,
                  const std::vector<std::uint64_t>& wanted, std::vector<bool>& starts) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool available_ = false;
};

}  // namespace dbg

#endif  // DEBUGGER_MODEL_INSTRUCTION_CHECK_H
