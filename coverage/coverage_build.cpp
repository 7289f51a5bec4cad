// The build of the coverage tree from the kernel's function symbols and
// code items.
#include <algorithm>
#include <iterator>
#include <map>

#include "coverage/coverage_data.h"
#include "kernel/code_items.h"
#include "kernel/symbols.h"
#include "platform/ide_framework.h"
#include "plugin/resource_ids.h"
#include "plugin/resources.h"

namespace {

// Code item kinds that become steps.
bool IsStepKind(int kind) { return kind == 1 || kind == 2 || kind == 11; }

// Step names from the two resource formats. The format texts cannot change
// during one build, so each is loaded and parsed once per build.
class StepNamer {
 public:
  StepNamer()
      : one_line_(CompiledFormat::FromResource(res::kStepNameOneLine)),
        lines_(CompiledFormat::FromResource(res::kStepNameLines)) {}

  void Name(const DkSourcePosition& s, const DkSourcePosition& e, uint64_t address, std::string& out) const {
    const int64_t a = static_cast<int64_t>(address);
    if (e.Line() == s.Line())
      one_line_.Render({s.Column(), e.Column(), s.Line(), a}, out);
    else
      lines_.Render({s.Column(), s.Line(), e.Column(), e.Line(), a}, out);
  }

 private:
  CompiledFormat one_line_;
  CompiledFormat lines_;
};

std::string ProgramName() {
  std::string name = "$PROJ_FNAME$";
  std::string error;
  if (!IfExpandSingleArgVars(name, false, error)) return LoadStr(res::kUnnamedProgram);
  std::size_t dot = IfMbRFind(name, '.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

}  // namespace

void CpCodeCoverageData::InitializeMetaData() {
  program.execCount = 0;
  program.totalCount = 0;
  program.modules.clear();
  std::map<std::string, size_t> module_index;

  program.name = ProgramName();
  program.kind = kCpProgram;
  program.totalCount = 0;

  std::vector<DkFunctionSymbol> symbols;
  EnumerateSymbols(symbols);
  const StepNamer namer;
  // Steps of the function being built; kept across functions so its
  // capacity is reused, and moved into each function at its exact size.
  std::vector<CpStep> steps;
  // The range each step candidate's GetSourceRange fills; a step keeps its
  // own reference, so one placeholder serves the whole build.
  DkSourceRange range;

  for (const DkFunctionSymbol& symbol : symbols) {
    DkLocation start;
    if (!symbol.GetLocation(start)) continue;

    std::vector<DkCodeBlock> blocks;
    DkResult status = GetCodeBlocks(start, blocks);
    if (status == -1 || blocks.empty()) continue;

    DkCodeItem item = blocks[0].FirstItem();
    if (item.Handle() == 0) continue;
    DkSourceRange first;
    if (!item.GetSourceRange(first)) continue;

    std::string module_name = symbol.GetModuleName();
    auto found = module_index.find(module_name);
    if (found == module_index.end()) {
      CpModule module;
      module.kind = kCpModule;
      module.name = module_name;
      program.modules.push_back(std::move(module));
      found = module_index.emplace(std::move(module_name), program.modules.size() - 1).first;
    }
    CpModule& module = program.modules[found->second];

    CpFunction function;
    function.kind = kCpFunction;
    function.name = symbol.GetDisplayName();
    function.position = first.Start();

    steps.clear();
    for (; item.Handle() != 0; item = item.NextItem()) {
      if (!IsStepKind(item.Kind())) continue;
      if (!item.GetSourceRange(range)) continue;
      CpStep& step = steps.emplace_back(item.GetLocation(), range);
      namer.Name(range.StartRef(), range.EndRef(), step.location.GetAddress(), step.name);
    }
    if (steps.empty()) continue;  // a function without steps is dropped
    const uint32_t count = static_cast<uint32_t>(steps.size());
    function.totalCount = count;
    module.totalCount += count;
    program.totalCount += count;
    function.steps.assign(std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end()));
    module.functions.push_back(std::move(function));
  }

  auto by_name = [](const CpNode& a, const CpNode& b) { return a.name < b.name; };
  std::sort(program.modules.begin(), program.modules.end(), by_name);
  for (CpModule& m : program.modules) std::sort(m.functions.begin(), m.functions.end(), by_name);
}
