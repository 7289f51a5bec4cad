// Code blocks, code items and source positions.
//
// For a code location the kernel gives the code blocks that hold its code;
// a block is walked item by item (kind, code location, source range):
//
//   for (DkCodeItem item = block.FirstItem(); item.Handle() != 0; item = item.NextItem())
//     ... item.Kind(), item.GetLocation(), item.GetSourceRange(range) ...
//
// All four types are shared handles (see shared_block.h). A DkCodeBlock or a
// DkCodeItem owns its kernel handle: the last copy gives it back, and an
// item also gives back its two file texts. Positions and ranges hold plain
// values only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/kernel_types.h"
#include "kernel/locations.h"
#include "kernel/shared_block.h"

struct DkSourcePositionBlock {
  uint32_t refs = 1;
  uint32_t line = 0;
  uint32_t column = 0;
  std::string file;
};

class DkSourcePosition : public DkSharedHandle<DkSourcePositionBlock> {
 public:
  // A placeholder: empty file name, line and column not defined.
  DkSourcePosition();
  DkSourcePosition(uint32_t line, uint32_t column, std::string file);

  uint32_t Line() const { return block_->line; }
  uint32_t Column() const { return block_->column; }
  std::string File() const { return block_->file; }
  // The file name without a copy; valid while this handle lives.
  const std::string& FileRef() const { return block_->file; }
};

struct DkSourceRangeBlock {
  uint32_t refs = 1;
  DkSourcePosition start;
  DkSourcePosition end;
};

class DkSourceRange : public DkSharedHandle<DkSourceRangeBlock> {
 public:
  // A placeholder holding two placeholder positions.
  DkSourceRange();
  DkSourceRange(const DkSourcePosition& start, const DkSourcePosition& end);

  DkSourcePosition Start() const { return block_->start; }
  DkSourcePosition End() const { return block_->end; }
  // The start position's file.
  std::string File() const { return block_->start.File(); }
  const DkSourcePosition& StartRef() const { return block_->start; }
  const DkSourcePosition& EndRef() const { return block_->end; }
};

struct DkCodeItemBlock {
  DkCodeItemBlock(DkHandle h);
  ~DkCodeItemBlock();
  uint32_t refs = 1;
  DkCodeItemInfo info;  // filled when the handle is not 0; unset otherwise
  DkHandle handle;
};

class DkCodeItem : public DkSharedHandle<DkCodeItemBlock> {
 public:
  // Takes over the kernel's item handle (0: no item) and reads its record.
  // The handle is given back even when this throws.
  explicit DkCodeItem(DkHandle handle);

  // 0 means there is no item; it ends every walk.
  DkHandle Handle() const { return block_->handle; }
  // The item kind, 1 to 12, or 0 for any other value.
  int Kind() const;
  DkLocation GetLocation() const;
  // False, leaving `out` unchanged, when the item lacks a start or end file.
  bool GetSourceRange(DkSourceRange& out) const;
  // The next item of the block; its handle is 0 after the last one.
  DkCodeItem NextItem() const;
};

struct DkCodeBlockBlock {
  explicit DkCodeBlockBlock(DkHandle h) : handle(h) {}
  ~DkCodeBlockBlock();
  uint32_t refs = 1;
  DkHandle handle;
};

class DkCodeBlock : public DkSharedHandle<DkCodeBlockBlock> {
 public:
  // Takes over the kernel's block handle, given back even when this throws.
  explicit DkCodeBlock(DkHandle handle);

  DkHandle Handle() const { return block_->handle; }
  // The block's first item; its handle is 0 when the block has none.
  DkCodeItem FirstItem() const;
};

// Appends one DkCodeBlock per code block the kernel has at `location` to
// `blocks`. On a kernel status other than 0 that status is returned and
// `blocks` is left as it was. When memory runs out part way the blocks
// appended so far stay in `blocks` and every other handle is given back.
DkResult GetCodeBlocks(const DkLocation& location, std::vector<DkCodeBlock>& blocks);
