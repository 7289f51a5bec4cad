// The program model of Thumb firmware (tests/fixtures/firmware) against the
// arm-none-eabi binutils reading the same files, and the instruction check
// on hand-made ARM, Thumb and data stretches.
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "debugger/model/code_blocks.h"
#include "debugger/model/instruction_check.h"
#include "debugger/model/object_model.h"
#include "tests/support/test_files.h"

namespace dbg {
namespace {

using testing_files::CommandOutput;
using testing_files::SplitLines;
using ::testing::Contains;

const std::string kFirmware = FIRMWARE_FIXTURE_DIR;
const std::string kSources = FIRMWARE_SOURCE_DIR;

// The line of `source` (a fixture source file) that holds `text`; 0 when none.
std::uint32_t LineOf(const std::string& source, const std::string& text) {
  std::ifstream in(kSources + "/" + source);
  std::uint32_t number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.find(text) != std::string::npos) return number;
  }
  return 0;
}

// Function symbols by name with their values as stored (Thumb bit set),
// from `readelf -s`.
std::map<std::string, Address> ElfFunctionSymbols(const std::string& file) {
  std::map<std::string, Address> out;
  for (const std::string& line : SplitLines(CommandOutput("arm-none-eabi-readelf -sW '" + file + "'"))) {
    std::istringstream in(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    in >> num >> value >> size >> type >> bind >> vis >> ndx >> name;
    if (type == "FUNC") out[name] = std::stoull(value, nullptr, 16);
  }
  return out;
}

// Instruction starts of `objdump -d` (data words of literal pools and the
// vector table left out).
std::set<Address> InstructionStarts(const std::string& file) {
  std::set<Address> starts;
  for (const std::string& line : SplitLines(CommandOutput("arm-none-eabi-objdump -d '" + file + "'"))) {
    auto colon = line.find(":\t");
    if (colon == std::string::npos || line.size() < 2 || line[0] != ' ') continue;
    if (line.find(".word") != std::string::npos || line.find(".short") != std::string::npos) continue;
    starts.insert(std::stoull(line.substr(0, colon), nullptr, 16));
  }
  return starts;
}

// (file base name, line, address) of the is_stmt rows.
std::set<std::tuple<std::string, std::uint32_t, Address>> StatementRows(const std::string& file) {
  std::set<std::tuple<std::string, std::uint32_t, Address>> rows;
  for (const std::string& line : SplitLines(CommandOutput("arm-none-eabi-objdump --dwarf=decodedline '" + file + "'"))) {
    std::istringstream in(line);
    std::vector<std::string> t;
    for (std::string w; in >> w;) t.push_back(w);
    if (t.size() < 4 || t[2].rfind("0x", 0) != 0 || t.back() != "x") continue;
    if (t[1].find_first_not_of("0123456789") != std::string::npos) continue;
    rows.emplace(t[0], static_cast<std::uint32_t>(std::stoul(t[1])), std::stoull(t[2], nullptr, 16));
  }
  return rows;
}

std::string Basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

class Firmware : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    file_ = kFirmware + "/" + GetParam();
    if (!std::ifstream(file_).good()) GTEST_SKIP() << "no firmware (arm-none-eabi toolchain missing): " << file_;
    std::string error;
    ASSERT_EQ(LoadObjectModel(file_, ModelOptions(), model_, error), ModelStatus::kOk) << error;
  }
  const Function* Named(const std::string& name) const {
    for (const Function& f : model_.functions())
      if (f.name == name) return &f;
    return nullptr;
  }
  std::set<std::uint32_t> LinesOf(const Function& f) const {
    std::set<std::uint32_t> lines;
    for (const Step& s : model_.StepsOf(f)) lines.insert(s.line);
    return lines;
  }

  std::string file_;
  ObjectModel model_;
};

INSTANTIATE_TEST_SUITE_P(Levels, Firmware, ::testing::Values("counter_O0.elf", "counter_O2.elf"));

// The ELF facts of a 32-bit ARM executable; every function symbol of the
// firmware is a function of the model at its symbol value without the
// Thumb bit, under its name (also the one in assembler, whose debug
// information gives its start with the Thumb bit set); the handler and the
// function nothing calls are there too.
TEST_P(Firmware, FunctionsAtSymbolsWithoutThumbBit) {
  EXPECT_EQ(model_.machine(), EM_ARM);
  EXPECT_EQ(model_.address_size(), 4u);
  EXPECT_EQ(model_.type(), ElfType::kExecutable);
  EXPECT_FALSE(model_.code_mapping().empty());
  const std::map<std::string, Address> symbols = ElfFunctionSymbols(file_);
  for (const char* name : {"Reset_Handler", "Fault_Handler", "SysTick_Handler", "classify", "never_called", "main",
                           "sh_write0", "sh_exit", "asm_add"}) {
    SCOPED_TRACE(name);
    auto symbol = symbols.find(name);
    ASSERT_NE(symbol, symbols.end());
    EXPECT_EQ(symbol->second & 1, 1u) << "a Thumb function symbol";
    const Function* f = model_.FunctionAt(symbol->second & ~Address(1));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name, name);
    EXPECT_GT(f->step_count, 0u);
  }
  for (const Function& f : model_.functions()) EXPECT_EQ(f.entry & 1, 0u) << f.name;
}

// Steps on the lines that hold the code: the handler's counting line, the
// untaken branch's output, the body of the function nothing calls.
TEST_P(Firmware, StepsOnTheirLines) {
  struct Case {
    const char* function;
    const char* text;  // a statement of the function in counter.c
  };
  const Case cases[] = {
      {"SysTick_Handler", "if (++ticks == kTicks)"},
      {"classify", "sh_write0(\"negative\\n\")"},
      {"classify", "if (value % 2 == 0)"},
      {"never_called", "sh_write0(\"never called\\n\")"},
      {"main", "for (int i = 0; i < 10; ++i)"},
      {"main", "SYST_CSR = 7;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + ": " + c.text);
    const Function* f = Named(c.function);
    ASSERT_NE(f, nullptr);
    const std::uint32_t line = LineOf("counter.c", c.text);
    ASSERT_NE(line, 0u) << "the fixture no longer has the statement";
    EXPECT_THAT(LinesOf(*f), Contains(line));
    for (const Step& s : model_.StepsOf(*f)) EXPECT_EQ(Basename(model_.FileName(s.file)).find(".h"), std::string::npos);
  }
}

// Every armed address is an is_stmt row of its line and an instruction start
// in objdump's Thumb disassembly (never a literal pool word); every row at
// an instruction start inside a function is armed.
TEST_P(Firmware, EveryStepAddressIsAThumbInstructionStart) {
  EXPECT_TRUE(model_.stats().instructions_checked);
  const std::set<Address> starts = InstructionStarts(file_);
  const auto rows = StatementRows(file_);
  ASSERT_FALSE(starts.empty());
  std::set<std::tuple<std::string, std::uint32_t, Address>> armed;
  for (const Function& f : model_.functions()) {
    for (const Step& s : model_.StepsOf(f)) {
      const std::string base = Basename(model_.FileName(s.file));
      for (Address a : model_.AddressesOf(s)) {
        EXPECT_TRUE(starts.count(a)) << f.name << ": not an instruction start: " << std::hex << a;
        EXPECT_EQ(a & 1, 0u);
        EXPECT_TRUE(rows.count({base, s.line, a})) << base << ":" << s.line << " at " << std::hex << a;
        armed.emplace(base, s.line, a);
      }
    }
  }
  for (const auto& row : rows) {
    if (!starts.count(std::get<2>(row)) || model_.FunctionContaining(std::get<2>(row)) == nullptr) continue;
    EXPECT_TRUE(armed.count(row)) << std::get<0>(row) << ":" << std::get<1>(row) << " missing";
  }
  EXPECT_EQ(model_.stats().not_instruction_start, 0u);
}

// Thumb code cut into blocks: every step address in exactly one block,
// blocks disjoint and starting on instructions of objdump's disassembly
// (never in a literal pool), fewer breakpoints than step addresses, and
// the entries of the handler and of the function nothing calls are
// blocks of their own that nothing implies.
TEST_P(Firmware, ThumbBlocks) {
  std::vector<CodeBlock> blocks;
  CodeBlockStats stats;
  std::string error;
  ASSERT_TRUE(ComputeCodeBlocks(model_, blocks, stats, error)) << error;
  EXPECT_EQ(stats.functions_in_blocks, stats.functions) << "no function falls back";
  const std::set<Address> starts = InstructionStarts(file_);
  std::set<Address> step_addresses;
  for (const Step& s : model_.steps())
    for (Address a : model_.AddressesOf(s)) step_addresses.insert(a);
  std::size_t armed = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const CodeBlock& b = blocks[i];
    EXPECT_TRUE(starts.count(b.start)) << std::hex << b.start;
    EXPECT_LT(b.start, b.end);
    if (i > 0) {
      EXPECT_LE(blocks[i - 1].end, b.start) << "disjoint";
    }
    armed += !b.implied;
  }
  for (Address a : step_addresses) {
    int holders = 0;
    for (const CodeBlock& b : blocks) holders += a >= b.start && a < b.end;
    EXPECT_EQ(holders, 1) << std::hex << a;
  }
  EXPECT_LT(armed, step_addresses.size());
  for (const char* name : {"SysTick_Handler", "never_called", "main"}) {
    const Function* f = Named(name);
    ASSERT_NE(f, nullptr);
    bool found = false;
    for (const CodeBlock& b : blocks) {
      if (b.start != f->entry) continue;
      found = true;
      EXPECT_FALSE(b.implied) << name;
    }
    EXPECT_TRUE(found) << name;
  }
}

// The same firmware linked with unused code collected (--gc-sections) and
// without: the discarded functions are gone, and every function kept has
// the same steps as without collection, although the discarded copy's line
// rows (from address 0 on) lie over the first functions' code, one of the
// same unit (kept_first) and others of other units, with the copy's own
// lines and with the lines of a helper inlined into it.
TEST(FirmwareGcSections, DiscardedCodeLeavesNoSteps) {
  for (const char* level : {"O0", "O2"}) {
    SCOPED_TRACE(level);
    const std::string gc_file = kFirmware + "/gc_" + level + ".elf";
    const std::string nogc_file = kFirmware + "/nogc_" + level + ".elf";
    if (!std::ifstream(gc_file).good()) GTEST_SKIP() << "no firmware (arm-none-eabi toolchain missing)";
    ObjectModel gc, nogc;
    std::string error;
    ASSERT_EQ(LoadObjectModel(gc_file, ModelOptions(), gc, error), ModelStatus::kOk) << error;
    ASSERT_EQ(LoadObjectModel(nogc_file, ModelOptions(), nogc, error), ModelStatus::kOk) << error;
    auto lines = [](const ObjectModel& m) {
      std::map<std::string, std::set<std::pair<std::string, std::uint32_t>>> out;
      for (const Function& f : m.functions())
        for (const Step& s : m.StepsOf(f)) out[f.name].emplace(Basename(m.FileName(s.file)), s.line);
      return out;
    };
    const auto collected = lines(gc);
    const auto whole = lines(nogc);
    for (const char* dropped : {"dropped_big", "dropped_inlining", "never_called"}) {
      EXPECT_EQ(collected.count(dropped), 0u) << dropped;
      EXPECT_EQ(whole.count(dropped), 1u) << dropped;
    }
    ASSERT_EQ(gc.functions().front().name, "kept_first") << "the fixture no longer puts it first";
    for (const auto& [name, steps] : collected) {
      SCOPED_TRACE(name);
      ASSERT_EQ(whole.count(name), 1u);
      EXPECT_EQ(steps, whole.at(name));
    }
  }
}

// Decoding 32-bit ARM code by its mapping symbols: the same bytes give
// other instruction starts as ARM code, as Thumb code or as data.
TEST(ArmInstructionCheck, StretchesByMappingSymbols) {
  // 0x100: Thumb "b.n" (2 bytes); 0x102: a halfword of data that reads
  // as the first half of a 32-bit Thumb instruction; 0x104: Thumb nop;
  // 0x106: Thumb nop; 0x108: ARM "mov r0, r0" (as Thumb: "movs r0, r0"
  // and a 16-bit branch); 0x10c: ARM "bx lr".
  const std::uint8_t code[] = {0x02, 0xe0, 0x00, 0xf0, 0x00, 0xbf, 0x00, 0xbf,
                               0x00, 0x00, 0xa0, 0xe1, 0x1e, 0xff, 0x2f, 0xe1};
  const std::vector<std::uint64_t> wanted = {0x100, 0x102, 0x104, 0x106, 0x108, 0x10a, 0x10c};
  struct Case {
    const char* name;
    std::vector<CodeMapping> mapping;
    std::vector<bool> starts;
  };
  const Case cases[] = {
      // Thumb throughout: the data halfword swallows the nop after it.
      {"no mapping symbols", {}, {true, true, false, true, true, true, true}},
      {"data between Thumb code, then ARM code",
       {{0x100, CodeKind::kThumb}, {0x102, CodeKind::kData}, {0x104, CodeKind::kThumb}, {0x108, CodeKind::kArm}},
       {true, false, true, true, true, false, true}},
      {"data to the end", {{0x100, CodeKind::kThumb}, {0x104, CodeKind::kData}},
       {true, true, false, false, false, false, false}},
      {"mapping before the range starts in data", {{0x0, CodeKind::kData}, {0x106, CodeKind::kThumb}},
       {false, false, false, true, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstructionChecker checker(EM_ARM, &c.mapping);
    ASSERT_TRUE(checker.available());
    std::vector<bool> starts(wanted.size(), false);
    checker.MarkStarts(code, sizeof code, 0x100, wanted, starts);
    EXPECT_EQ(starts, c.starts);
  }
}

}  // namespace
}  // namespace dbg
