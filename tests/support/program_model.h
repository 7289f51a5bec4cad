// A small program under debug, served through the fake kernel.
//
// Tests and benchmarks describe functions (display name, module name, start
// location, code blocks with items) and the target's coverage facility; the
// model scripts the fake kernel's symbol, code block, code item and coverage
// entries to answer from that description. It also counts the kernel objects
// it hands out that are not given back yet (texts, items, blocks, handle
// arrays), so a test can check that the module returns every one.
#pragma once

#include <cstdint>
#include <optional>
#include <map>
#include <set>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_kernel.h"

namespace fake {

struct ModelItem {
  int32_t kind = 1;
  int32_t zone = 1;
  uint64_t address = 0;
  uint32_t start_line = 0;
  uint32_t start_column = 0;
  std::optional<std::string> start_file;  // nullopt: the kernel gives no text
  uint32_t end_line = 0;
  uint32_t end_column = 0;
  std::optional<std::string> end_file;
};

// A code item of `kind` at `address`, from line:col to end_line:end_col in
// `file` (both ends in the same file).
ModelItem Item(int32_t kind, uint64_t address, const std::string& file, uint32_t line, uint32_t col,
               uint32_t end_line, uint32_t end_col);

struct ModelFunction {
  std::string display_name;
  std::string module;
  bool has_location = true;
  int32_t zone = 1;
  uint64_t address = 0;
  // The status GetCodeBlocksAt answers for this function's location.
  DkResult blocks_status = 0;
  std::vector<std::vector<ModelItem>> blocks;
};

class ProgramModel {
 public:
  // Scripts `kernel`'s entries; the kernel must outlive the model.
  explicit ProgramModel(FakeKernel& kernel);

  void AddFunction(ModelFunction function);
  size_t FunctionCount() const { return functions_.size(); }

  // The coverage facility: OpenCodeCoverage answers `handle` (0: none).
  void SetCoverageHandle(DkHandle handle) { coverage_handle_ = handle; }
  DkHandle CoverageHandle() const { return coverage_handle_; }
  bool CoverageEnabled() const { return coverage_enabled_; }
  void SetCoverageEnabled(bool on) { coverage_enabled_ = on; }
  // Status EnableCodeCoverage / ResetCodeCoverage answer.
  void SetEnableStatus(DkResult status) { enable_status_ = status; }
  void SetResetStatus(DkResult status) { reset_status_ = status; }
  // Marks a code location executed (recorded only while coverage is on,
  // unless `force`).
  void MarkExecuted(int32_t zone, uint64_t address, bool force = false);
  void ClearExecuted() { executed_.clear(); }

  // Kernel objects handed out and not given back yet.
  int64_t OutstandingTexts() const { return outstanding_texts_; }
  int64_t OutstandingItems() const { return outstanding_items_; }
  int64_t OutstandingBlocks() const { return outstanding_blocks_; }
  int64_t OutstandingArrays() const { return outstanding_arrays_; }

 private:
  struct FlatItem {
    size_t function;
    size_t block;
    size_t index;
  };
  char* NewText(const std::string& text);

  FakeKernel& kernel_;
  std::vector<ModelFunction> functions_;
  std::vector<std::pair<size_t, size_t>> blocks_;  // handle - 1 -> (function, block)
  std::vector<FlatItem> items_;                    // handle - 1 -> item
  std::vector<std::vector<DkHandle>> first_item_of_block_;  // per function, per block
  std::vector<std::vector<DkHandle>> blocks_of_function_;    // per function: block handles
  std::map<std::pair<int32_t, uint64_t>, size_t> function_at_;  // start location -> first function there
  DkHandle coverage_handle_ = 0;
  bool coverage_enabled_ = false;
  DkResult enable_status_ = 0;
  DkResult reset_status_ = 0;
  struct LocationHash {
    size_t operator()(const std::pair<int32_t, uint64_t>& l) const {
      return std::hash<uint64_t>()(l.second * 31u + static_cast<uint32_t>(l.first));
    }
  };
  std::unordered_set<std::pair<int32_t, uint64_t>, LocationHash> executed_;
  int64_t outstanding_texts_ = 0;
  int64_t outstanding_items_ = 0;
  int64_t outstanding_blocks_ = 0;
  int64_t outstanding_arrays_ = 0;
};

// The default context handle the model's kernel answers with.
constexpr DkHandle kModelDefaultContext = 0xC0;
// Symbol handles are this base plus the function's index.
constexpr DkHandle kModelSymbolBase = 0x10000;

}  // namespace fake
