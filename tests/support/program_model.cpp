/*
 * Builds a fake program under debug from function descriptions and answers the fake kernel's
 * symbol, code block, code item and coverage entries from it. AddFunction flattens each function
 * into 1-based handle tables for blocks and items, so a handle is its table position plus one and
 * 0 means none. The constructor installs kernel scripts that capture this model and read those
 * tables. Each script that hands out a text, block, item or array raises a counter, and the
 * matching release script lowers it. Coverage state lives in the handle, the enabled flag, two
 * scripted statuses and the executed set.
 */
#include "tests/support/program_model.h"


namespace fake {

// Zone keeps its default of 1; start and end file are the same text.
ModelItem Item(int32_t kind, uint64_t address, const std::string& file, uint32_t line, uint32_t col,
               uint32_t end_line, uint32_t end_col) {
  ModelItem item;
  item.kind = kind;
  item.address = address;
  item.start_file = file;
  item.start_line = line;
  item.start_column = col;
  item.end_file = file;
  item.end_line = end_line;
  item.end_column = end_col;
  return item;
}

// Each text counted here is expected back through FreeString, which lowers the count.
char* ProgramModel::NewText(const std::string& text) {
  ++outstanding_texts_;
  return NewKernelText(text);
}

// The executed set ignores repeats, so marking a location twice still records it once.
void ProgramModel::MarkExecuted(int32_t zone, uint64_t address, bool force) {
  if (coverage_enabled_ || force) executed_.insert({zone, address});
}

// Example: a first function with blocks of 2 and 0 items gets block handles {1, 2}, item handles 1
// and 2, and first items {1, 0}. Items of one block take neighbouring handles, so the next item is
// always handle + 1.
void ProgramModel::AddFunction(ModelFunction function) {
  size_t f = functions_.size();
  std::vector<DkHandle> firsts;
  std::vector<DkHandle> block_handles;
  // emplace keeps an existing entry, so a second function at the same zone and address is never
  // found by GetCodeBlocksAt.
  function_at_.emplace(std::make_pair(function.zone, function.address), f);
  for (size_t b = 0; b < function.blocks.size(); ++b) {
    blocks_.emplace_back(f, b);
    block_handles.push_back(static_cast<DkHandle>(blocks_.size()));
    const auto& items = function.blocks[b];
    // Taken before this block's items are appended, so items_.size() + 1 is the handle its first
    // item will get.
    firsts.push_back(items.empty() ? 0 : static_cast<DkHandle>(items_.size() + 1));
    for (size_t i = 0; i < items.size(); ++i) items_.push_back(FlatItem{f, b, i});
  }
  first_item_of_block_.push_back(std::move(firsts));
  blocks_of_function_.push_back(std::move(block_handles));
  functions_.push_back(std::move(function));
}

ProgramModel::ProgramModel(FakeKernel& kernel) : kernel_(kernel) {
  using K = KernelEntry;
  kernel_.On<K::FreeString>([this](char* text) {
    // A null text is accepted and not counted.
    if (!text) return;
    --outstanding_texts_;
    delete[] text;
  });
  kernel_.On<K::FreeHandleArray>([this](DkHandle* handles) {
    --outstanding_arrays_;
    delete[] handles;
  });
  kernel_.Returns<K::GetDefaultContext>(kModelDefaultContext);

  kernel_.On<K::GetSymbolsOfKind>([this](int32_t kind, DkHandle** out) -> uint32_t {
    *out = nullptr;
    // Only kind 10 lists the functions; for an empty model no array is made or counted.
    if (kind != 10 || functions_.empty()) return 0;
    ++outstanding_arrays_;
    *out = new DkHandle[functions_.size()];
    for (size_t i = 0; i < functions_.size(); ++i) (*out)[i] = kModelSymbolBase + static_cast<DkHandle>(i);
    return static_cast<uint32_t>(functions_.size());
  });
  auto function_of = [this](DkHandle symbol) -> const ModelFunction* {
    // The subtraction wraps for handles below the base, so the explicit base check is what rejects
    // them.
    size_t i = symbol - kModelSymbolBase;
    return symbol >= kModelSymbolBase && i < functions_.size() ? &functions_[i] : nullptr;
  };
  kernel_.On<K::GetSymbolDisplayName>([this, function_of](DkHandle s) -> char* {
    const ModelFunction* f = function_of(s);
    return f ? NewText(f->display_name) : nullptr;
  });
  kernel_.On<K::GetSymbolName>([this, function_of](DkHandle s) -> char* {
    const ModelFunction* f = function_of(s);
    return f ? NewText(f->display_name) : nullptr;
  });
  kernel_.On<K::GetSymbolModuleName>([this, function_of](DkHandle s) -> char* {
    const ModelFunction* f = function_of(s);
    return f ? NewText(f->module) : nullptr;
  });
  // The context argument is not used; the record carries the function's zone and address.
  kernel_.On<K::GetSymbolLocation>([function_of](DkHandle s, DkHandle, DkLocationRecord* out) -> DkBool {
    const ModelFunction* f = function_of(s);
    if (!f || !f->has_location) return 0;
    *out = DkLocationRecord{f->zone, 0, f->address};
    return 1;
  });

  // Code blocks: the list the kernel hands out is the function's index + 1.
  kernel_.On<K::GetCodeBlocksAt>([this](const DkLocationRecord* loc, uint32_t* count,
                                       DkCodeBlockList** list) -> DkResult {
    auto found = function_at_.find({loc->zone, loc->address});
    if (found != function_at_.end()) {
      const ModelFunction& fn = functions_[found->second];
      // A scripted nonzero status returns without writing count or list.
      if (fn.blocks_status != 0) return fn.blocks_status;
      *count = static_cast<uint32_t>(fn.blocks.size());
      *list = reinterpret_cast<DkCodeBlockList*>(found->second + 1);
      return 0;
    }
    *count = 0;
    *list = nullptr;
    return 0;
  });
  kernel_.On<K::GetCodeBlockHandles>([this](DkCodeBlockList* list, DkHandle* out) {
    if (!list) return;
    size_t f = reinterpret_cast<size_t>(list) - 1;
    // The caller's buffer needs room for the count GetCodeBlocksAt gave; each handle written
    // counts as one outstanding block.
    for (DkHandle h : blocks_of_function_[f]) {
      *out++ = h;
      ++outstanding_blocks_;
    }
  });
  kernel_.On<K::ReleaseCodeBlock>([this](DkHandle) { --outstanding_blocks_; });
  kernel_.On<K::GetFirstCodeItem>([this](DkHandle block, DkHandle* item) {
    // at() throws std::out_of_range for 0 or an unknown block handle.
    const auto& [f, b] = blocks_.at(block - 1);
    *item = first_item_of_block_[f][b];
    // A block without items yields 0, which is not counted.
    if (*item) ++outstanding_items_;
  });
  kernel_.On<K::GetNextCodeItem>([this](DkHandle item) -> DkHandle {
    const FlatItem& it = items_.at(item - 1);
    // The last item of a block answers 0 and is not counted.
    if (it.index + 1 >= functions_[it.function].blocks[it.block].size()) return 0;
    ++outstanding_items_;
    return item + 1;
  });
  kernel_.On<K::GetCodeItemInfo>([this](DkHandle item, DkCodeItemInfo* info) {
    const FlatItem& it = items_.at(item - 1);
    const ModelItem& m = functions_[it.function].blocks[it.block][it.index];
    *info = DkCodeItemInfo{};
    info->kind = m.kind;
    info->location = DkLocationRecord{m.zone, 0, m.address};
    info->start_line = m.start_line;
    info->start_column = m.start_column;
    // A nullopt file gives a null pointer and no counted text.
    info->start_file = m.start_file ? NewText(*m.start_file) : nullptr;
    info->end_line = m.end_line;
    info->end_column = m.end_column;
    info->end_file = m.end_file ? NewText(*m.end_file) : nullptr;
  });
  kernel_.On<K::ReleaseCodeItem>([this](DkHandle) { --outstanding_items_; });

  // The coverage facility.
  kernel_.On<K::OpenCodeCoverage>([this](const char*) { return coverage_handle_; });
  kernel_.On<K::IsCodeCoverageEnabled>([this](DkHandle h) -> DkBool {
    // Handle 0 never reports enabled, even if the model's handle is 0 and the flag is on.
    return h != 0 && h == coverage_handle_ && coverage_enabled_;
  });
  kernel_.On<K::EnableCodeCoverage>([this](DkHandle h, uint32_t on) -> DkResult {
    // A scripted failure status wins over the handle check and leaves the flag unchanged.
    if (enable_status_ != 0) return enable_status_;
    if (h == 0 || h != coverage_handle_) return -1;
    coverage_enabled_ = on != 0;
    return 0;
  });
  kernel_.On<K::ResetCodeCoverage>([this](DkHandle h) -> DkResult {
    // A scripted failure status returns before the executed set is cleared.
    if (reset_status_ != 0) return reset_status_;
    executed_.clear();
    return 0;
  });
  kernel_.On<K::GetCodeCoverage>([this](DkHandle h, const DkLocationRecord* loc, uint32_t count,
                                       uint16_t* flag) -> DkResult {
    // Only single-location queries are answered; the flag is 1 exactly when that zone and address
    // were marked executed.
    if (h != coverage_handle_ || count != 1) return -1;
    *flag = executed_.count({loc->zone, loc->address}) ? 1 : 0;
    return 0;
  });
}

}  // namespace fake
