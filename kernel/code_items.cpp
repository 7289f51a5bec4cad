/*
 * Wraps the kernel's code blocks, code items and source positions in shared handles. A block hands
 * out its first item and each item the next one; an item's record is read once, when it is
 * wrapped. GetCodeBlocks asks the kernel for the blocks at a location, wraps each handle, and
 * gives back every handle it could not wrap.
 */
#include "kernel/code_items.h"

#include "kernel/kernel_table.h"

DkSourcePosition::DkSourcePosition() : DkSharedHandle(new DkSourcePositionBlock()) {}

DkSourcePosition::DkSourcePosition(uint32_t line, uint32_t column, std::string file)
    : DkSharedHandle(new DkSourcePositionBlock{1, line, column, std::move(file)}) {}

DkSourceRange::DkSourceRange() : DkSharedHandle(new DkSourceRangeBlock()) {}

DkSourceRange::DkSourceRange(const DkSourcePosition& start, const DkSourcePosition& end)
    : DkSharedHandle(new DkSourceRangeBlock{1, start, end}) {}

// The item's record is read once here; from then on its two file texts belong to this block until
// the destructor frees them.
DkCodeItemBlock::DkCodeItemBlock(DkHandle h) : info(), handle(h) {
  if (handle != 0) kcall::GetCodeItemInfo(handle, &info);
}

DkCodeItemBlock::~DkCodeItemBlock() {
  if (handle == 0) return;
  kcall::ReleaseCodeItem(handle);
  if (info.start_file) kcall::FreeString(info.start_file);
  if (info.end_file) kcall::FreeString(info.end_file);
}

DkCodeItem::DkCodeItem(DkHandle handle)
    : DkSharedHandle(DkNewOwningBlock<DkCodeItemBlock>(
          [=] {
            if (handle != 0) kcall::ReleaseCodeItem(handle);
          },
          handle)) {}

int DkCodeItem::Kind() const {
  int32_t kind = block_->info.kind;
  // Out-of-range kinds become 0: a kernel kind of 13 or -1 reads as 0, while a kind of 7 stays 7.
  return kind >= 1 && kind <= 12 ? kind : 0;
}

DkLocation DkCodeItem::GetLocation() const { return DkLocation(block_->info.location); }

bool DkCodeItem::GetSourceRange(DkSourceRange& out) const {
  const DkCodeItemInfo& info = block_->info;
  if (!info.start_file || !info.end_file) return false;
  // The file texts are copied into std::string, so the range outlives this item, whose block frees
  // the kernel's texts.
  out = DkSourceRange(DkSourcePosition(info.start_line, info.start_column, info.start_file),
                      DkSourcePosition(info.end_line, info.end_column, info.end_file));
  return true;
}

DkCodeItem DkCodeItem::NextItem() const { return DkCodeItem(kcall::GetNextCodeItem(block_->handle)); }

DkCodeBlockBlock::~DkCodeBlockBlock() { kcall::ReleaseCodeBlock(handle); }

DkCodeBlock::DkCodeBlock(DkHandle handle)
    : DkSharedHandle(DkNewOwningBlock<DkCodeBlockBlock>([=] { kcall::ReleaseCodeBlock(handle); }, handle)) {}

DkCodeItem DkCodeBlock::FirstItem() const {
  DkHandle item = 0;
  kcall::GetFirstCodeItem(block_->handle, &item);
  return DkCodeItem(item);
}

DkResult GetCodeBlocks(const DkLocation& location, std::vector<DkCodeBlock>& blocks) {
  DkLocationRecord record = location.ToRecord();
  uint32_t count = 0;
  DkCodeBlockList* list = nullptr;
  DkResult status = kcall::GetCodeBlocksAt(&record, &count, &list);
  if (status != 0) return status;
  std::vector<DkHandle> handles(count, 0);
  kcall::GetCodeBlockHandles(list, handles.data());
  // From here on every handle is the module's: one that cannot be wrapped
  // for lack of memory still goes back to the kernel.
  try {
    // Reserving first means push_back below cannot reallocate, so a throw in the loop can only
    // come from wrapping one handle.
    blocks.reserve(blocks.size() + count);
  } catch (...) {
    for (DkHandle h : handles) kcall::ReleaseCodeBlock(h);
    throw;
  }
  for (size_t i = 0; i < handles.size(); ++i) {
    try {
      blocks.push_back(DkCodeBlock(handles[i]));  // no reallocation: reserved
    } catch (...) {
      // Handle i went back with its block; the later ones were never wrapped.
      for (size_t j = i + 1; j < handles.size(); ++j) kcall::ReleaseCodeBlock(handles[j]);
      throw;
    }
  }
  return 0;
}
