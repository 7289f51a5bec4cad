// File: debugger/model/code_blocks.h
//
// Basic blocks of an object's code, for recording coverage with one
// breakpoint per block instead of one per step address: a thread that
// enters a block at its first instruction (its leader) runs every
// instruction of it, so one hit stands for every step address in it.
//
// Leaders of a function's code, found by decoding its ranges linearly:
//   - the start of each range (the entry among them);
//   - every landing pad of its exception tables (the language-specific data
//     area an FDE of .eh_frame points at, GCC's call-site table): the
//     unwinder enters them;
//   - every target of a direct branch, jump or call that lies in the code of
//     any function of the object (a jump from a cold part back into the hot
//     one included);
//   - the instruction after every branch, jump, call, return, syscall,
//     sysenter, int/int1/int3/into, ud0/ud1/ud2 and hlt (a call ends a
//     block: the callee may never return, or return elsewhere).
// A block runs from a leader to the next leader (or the end of its range).
// Only blocks that hold a step address are kept.
//
// A block is implied when it cannot be entered but right after another kept
// block of a decoded function ran to its end: every way in is a fall-through
// from straight code or an unconditional direct jump, from a block with step
// addresses, and it is no range start. An implied block needs no breakpoint:
// the block before it records it (through `next`, the block that certainly
// follows a block: the one it falls into without a transfer, or the target of
// its closing unconditional jump).
//
// Functions whose blocks cannot be trusted keep one block per step address
// (start = the address, end = the address + 1), so each address is its own
// breakpoint, as without blocks:
//   - an indirect jump (a jump table, a computed goto: its targets are not
//     known);
//   - exception tables that cannot be read (an FDE of .eh_frame whose
//     language-specific data area does not parse: the unwinder enters
//     landing pads, which no branch names);
//   - code that does not decode, a range that does not end on an
//     instruction boundary, or a step address that is not an instruction
//     start;
//   - functions whose ranges overlap another function's.
//
// Decoded: x86 (32- and 64-bit) and 32-bit ARM as Thumb code (Cortex-M
// firmware). On ARM the data stretches the mapping symbols name (literal
// pools) are stepped over; a branch, a return or a jump that an IT block
// makes conditional counts as a conditional transfer, so the code after it
// is never an implied block; writes to pc other than returns (tbb/tbh
// tables, ldr, mov or add to pc, bx to a register other than lr) count as
// indirect jumps; functions with ARM-state code, or whose .ARM.exidx entry
// points at an unwinding table in .ARM.extab (whose landing pads are not
// read), keep a breakpoint at every step address. For other machines, and
// when the file cannot be read, ComputeCodeBlocks answers false and the
// caller arms every step address.
#ifndef DEBUGGER_MODEL_CODE_BLOCKS_H
#define DEBUGGER_MODEL_CODE_BLOCKS_H

#include <cstddef>
#include <string>
#include <vector>

#include "debugger/model/object_model.h"

namespace dbg {

// [start, end): straight-line code entered only at start. start is an
// instruction start, not always a step address.
struct CodeBlock {
  Address start = 0;
  Address end = 0;
  bool implied = false;  // needs no breakpoint of its own
  Address next = 0;      // start of the kept block that certainly runs next; 0: none
};

struct CodeBlockStats {
  std::size_t functions = 0;            // functions with steps
  std::size_t functions_in_blocks = 0;  // decoded into blocks
  std::size_t fallback_indirect_jump = 0;
  std::size_t fallback_landing_pads = 0;  // exception tables that could not be read
  std::size_t fallback_undecodable = 0;  // bad bytes, ragged range, odd step address
  std::size_t fallback_overlap = 0;
  std::size_t blocks = 0;  // kept (holding step addresses), single-address ones included
  std::size_t implied_blocks = 0;
  std::size_t landing_pads = 0;  // block starts found in exception tables
};

// Blocks of `model`'s steps, sorted by start and disjoint, every step
// address of the model in exactly one of them. Reads the code and .eh_frame
// from the file the model was loaded from. False (with `error`) when the
// machine is not decoded or the file cannot be read; `blocks` is then empty.
bool ComputeCodeBlocks(const ObjectModel& model, std::vector<CodeBlock>& blocks, CodeBlockStats& stats,
                       std::string& error);

}  // namespace dbg

#endif  // DEBUGGER_MODEL_CODE_BLOCKS_H
