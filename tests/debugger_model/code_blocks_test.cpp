// Breakpoint blocks of the fixture programs against binutils: objdump's
// disassembly says where instructions start, which ones transfer control
// and where direct transfers go; readelf's frame dump says which code has
// an exception table.
#include "debugger/model/code_blocks.h"
#include "tests/support/test_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace dbg {
namespace {

using testing_files::CommandOutput;

// Fixture names double as the parameter values of the suite below, e.g. "model_c_O0" or
// "libmodel_greet_O2.so".
std::string Fixture(const std::string& name) { return std::string(MODEL_FIXTURE_DIR) + "/" + name; }

// One line of objdump's disassembly, reduced to what the block checks need; Disassemble fills
// every field.
struct Instruction {
  Address address = 0;
  bool transfer = false;  // ends a block
  bool jump = false;      // an unconditional jmp
  // Filled only from a bare hex operand, so indirect forms such as "*%rax" and operand-less ones
  // such as "ret" leave it 0.
  Address target = 0;     // direct jump, branch or call; 0 if none
};

// Matching by prefix catches every j-mnemonic (jmp, jne, jrcxz), suffixed forms such as callq,
// retq and loopne, and the listed traps and system entries; the caller has already rejected an
// empty m.
bool EndsBlock(const std::string& m) {
  static const std::set<std::string> kOthers = {"syscall", "sysenter", "int3", "int", "int1", "into", "ud0",
                                                "ud1",     "ud2",      "hlt",  "iret", "iretq", "iretd"};
  return m[0] == 'j' || m.rfind("call", 0) == 0 || m.rfind("ret", 0) == 0 || m.rfind("loop", 0) == 0 ||
         kOthers.count(m) != 0;
}

// Every instruction of the file's code, in address order.
std::vector<Instruction> Disassemble(const std::string& path) {
  std::vector<Instruction> out;
  // -w keeps each instruction on one line, and --no-show-raw-insn drops the byte column, so the
  // text after ":\t" begins with the mnemonic.
  std::istringstream in(CommandOutput("objdump -d --no-show-raw-insn -w '" + path + "'"));
  static const std::set<std::string> kPrefixes = {"notrack", "bnd", "rep", "repz", "repnz", "lock", "data16",
                                                  "addr32", "cs", "ds"};
  for (std::string line; std::getline(in, line);) {
    const std::size_t colon = line.find(":\t");
    // Instruction lines are indented; section headers and "<symbol>:" labels start in column one
    // and are skipped.
    if (line.empty() || line[0] != ' ' || colon == std::string::npos) continue;
    Instruction insn;
    insn.address = std::stoull(line.substr(0, colon), nullptr, 16);
    std::istringstream text(line.substr(colon + 2));
    std::string mnemonic, operand;
    // Prefix words are consumed until the real mnemonic, so "notrack jmp *%rax" yields jmp.
    while (text >> mnemonic && kPrefixes.count(mnemonic) != 0) {
    }
    if (mnemonic.empty() || mnemonic == "(bad)") continue;
    insn.transfer = EndsBlock(mnemonic);
    insn.jump = mnemonic == "jmp";
    // A direct operand reads as "401126 <main+0x16>", whose first word is all hex digits; "*..."
    // and "%..." are indirect and keep target 0.
    if (insn.transfer && text >> operand && operand[0] != '*' && operand[0] != '%' &&
        operand.find_first_not_of("0123456789abcdef") == std::string::npos)
      insn.target = std::stoull(operand, nullptr, 16);
    out.push_back(insn);
  }
  return out;
}

// Code ranges whose FDE carries a language-specific data area (readelf).
std::vector<AddressRange> ExceptionRanges(const std::string& path) {
  std::vector<AddressRange> out;
  // FDE headers carry "pc=low..high"; an FDE whose CIE has augmentation is followed by an
  // "Augmentation data:" line whose bytes encode its LSDA pointer.
  std::istringstream in(CommandOutput("readelf --debug-dump=frames '" + path + "' 2>/dev/null"));
  AddressRange fde{};
  bool in_fde = false;
  for (std::string line; std::getline(in, line);) {
    const std::size_t pc = line.find(" FDE ");
    if (pc != std::string::npos) {
      const std::size_t at = line.find("pc=");
      in_fde = at != std::string::npos;
      if (in_fde) {
        fde.low = std::stoull(line.substr(at + 3), nullptr, 16);
        fde.high = std::stoull(line.substr(line.find("..", at) + 2), nullptr, 16);
      }
    } else if (in_fde && line.find("Augmentation data:") != std::string::npos) {
      std::istringstream bytes(line.substr(line.find(':') + 1));
      bool nonzero = false;
      for (std::string b; bytes >> b;) nonzero = nonzero || std::stoul(b, nullptr, 16) != 0;
      if (nonzero) out.push_back(fde);
      in_fde = false;
    } else if (line.find(" CIE") != std::string::npos) {
      in_fde = false;
    }
  }
  return out;
}

class CodeBlocksTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CodeBlocksTest, BlocksAreStraightCodeEnteredAtTheirStart) {
  const std::string path = Fixture(GetParam());
  ObjectModel model;
  std::string error;
  ASSERT_EQ(LoadObjectModel(path, ModelOptions(), model, error), ModelStatus::kOk) << error;
  std::vector<CodeBlock> blocks;
  CodeBlockStats stats;
  ASSERT_TRUE(ComputeCodeBlocks(model, blocks, stats, error)) << error;

  // Every step address in exactly one block; blocks sorted and disjoint.
  std::vector<Address> addresses;
  for (const Step& s : model.steps())
    for (Address a : model.AddressesOf(s)) addresses.push_back(a);
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  // Blocks are half-open [start, end), so end equal to the next start is allowed.
  for (std::size_t k = 1; k < blocks.size(); ++k) ASSERT_LE(blocks[k - 1].end, blocks[k].start);
  std::size_t b = 0, in_blocks = 0;
  // Addresses and blocks are both sorted, so b only moves forward: with blocks [10,20) and
  // [30,40), address 25 skips the first block and then fails the start check.
  for (Address a : addresses) {
    while (b < blocks.size() && blocks[b].end <= a) ++b;
    ASSERT_TRUE(b < blocks.size() && blocks[b].start <= a) << std::hex << a << " is in no block";
    ++in_blocks;
  }
  EXPECT_EQ(in_blocks, addresses.size());

  const std::vector<Instruction> code = Disassemble(path);
  ASSERT_FALSE(code.empty());
  std::vector<Address> starts, targets;
  for (const Instruction& i : code) {
    starts.push_back(i.address);
    if (i.target != 0) targets.push_back(i.target);
  }
  std::sort(targets.begin(), targets.end());
  std::size_t multi = 0;
  for (const CodeBlock& block : blocks) {
    ASSERT_TRUE(std::binary_search(starts.begin(), starts.end(), block.start)) << std::hex << block.start;
    if (block.end == block.start + 1) continue;  // one address: a block of its own
    // multi counts the blocks that went through the straight-code checks.
    ++multi;
    // No transfer before the last instruction, no direct target after the start.
    auto first = std::lower_bound(code.begin(), code.end(), block.start,
                                  [](const Instruction& i, Address a) { return i.address < a; });
    for (auto i = first; i != code.end() && i->address < block.end; ++i) {
      // An instruction is last when nothing follows it or its successor lies at or past the
      // block's end.
      const bool last = i + 1 == code.end() || (i + 1)->address >= block.end;
      EXPECT_TRUE(!i->transfer || last) << std::hex << "transfer at " << i->address << " inside block "
                                        << block.start << ".." << block.end;
    }
    // upper_bound skips a target equal to the start, since jumping to a block's start is how it is
    // entered.
    auto t = std::upper_bound(targets.begin(), targets.end(), block.start);
    EXPECT_TRUE(t == targets.end() || *t >= block.end)
        << std::hex << "a jump lands at " << *t << " inside block " << block.start << ".." << block.end;
  }
  EXPECT_GT(multi, 0u) << "no function was decoded into blocks";

  // An implied block is entered only from the block before it falling
  // through or from unconditional jumps; `next` is where a block certainly
  // goes: the instruction after its straight end, or its jmp's target.
  std::size_t implied = 0;
  // Finds the first instruction at or after a, or code.end().
  auto at = [&code](Address a) {
    return std::lower_bound(code.begin(), code.end(), a,
                            [](const Instruction& i, Address x) { return i.address < x; });
  };
  for (const CodeBlock& block : blocks) {
    if (block.implied) {
      ++implied;
      auto i = at(block.start);
      // An implied block needs a predecessor instruction, so it can never be the file's first.
      ASSERT_TRUE(i != code.begin() && i != code.end() && i->address == block.start);
      const Instruction& before = *(i - 1);
      // The instruction before either falls through into the block or is a jmp, which never falls
      // through; a call, ret or conditional branch there fails.
      EXPECT_TRUE(!before.transfer || before.jump) << std::hex << "implied block " << block.start
                                                   << " follows a transfer that may not come back";
      // Every instruction is scanned per implied block: only an unconditional jmp may name it as a
      // direct target.
      for (const Instruction& j : code) {
        if (j.target == block.start) {
          EXPECT_TRUE(j.jump) << std::hex << "implied block " << block.start << " is a target of " << j.address;
        }
      }
    }
    // next is 0 when the block's successor is not certain; otherwise the block's last instruction,
    // found just before end, must fall through to end or be a jmp to next.
    if (block.next != 0) {
      auto i = at(block.end);
      ASSERT_TRUE(i != code.begin());
      const Instruction& last = *(i - 1);
      EXPECT_TRUE((!last.transfer && block.next == block.end) || (last.jump && last.target == block.next))
          << std::hex << "block " << block.start << " does not certainly go on at " << block.next;
    }
  }
  // Unoptimised loops and if-else merges always have some.
  if (GetParam().find("_O0") != std::string::npos) {
    EXPECT_GT(implied, 0u);
  }
  // The module's own tally must agree with the flags counted here.
  EXPECT_EQ(stats.implied_blocks, implied);
  // Merging step addresses into blocks must save breakpoints: strictly fewer blocks than distinct
  // step addresses.
  EXPECT_LT(stats.blocks, addresses.size()) << "blocks should need fewer breakpoints than step addresses";

  // Code with exception tables: their landing pads start blocks, and no
  // function falls back for them.
  std::size_t with_pads = 0;
  const std::vector<AddressRange> pads = ExceptionRanges(path);
  for (const Function& f : model.functions()) {
    if (f.step_count == 0) continue;
    bool overlaps = false;
    for (const AddressRange& r : model.RangesOf(f))
      for (const AddressRange& p : pads) overlaps = overlaps || (p.low < r.high && r.low < p.high);
    with_pads += overlaps;
  }
  EXPECT_EQ(stats.fallback_landing_pads, 0u);
  // Landing pads are found if and only if some function with steps overlaps an FDE that has an
  // LSDA.
  EXPECT_EQ(stats.landing_pads > 0, with_pads > 0) << with_pads << " functions have exception tables";
  // Each function lands in exactly one outcome: decoded into blocks or one of the four fallbacks.
  EXPECT_EQ(stats.functions, stats.functions_in_blocks + stats.fallback_indirect_jump + stats.fallback_landing_pads +
                                 stats.fallback_undecodable + stats.fallback_overlap);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CodeBlocksTest,
                         ::testing::Values("model_c_O0", "model_c_O2", "model_cxx_O0", "model_cxx_O2",
                                           "libmodel_greet_O2.so"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // Test names may not contain '.', so "libmodel_greet_O2.so" becomes
                           // "libmodel_greet_O2_so".
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

// A dense switch compiled into a jump table, built here: no fixture
// program has one.
std::string JumpTableProgram() {
  char dir[] = "/tmp/sccp_blocks_XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so dir then names the new folder; an empty return makes
  // the test's ASSERT fail.
  if (::mkdtemp(dir) == nullptr) return "";
  const std::string source = std::string(dir) + "/table.c", program = std::string(dir) + "/table";
  FILE* f = std::fopen(source.c_str(), "w");
  if (f == nullptr) return "";
  // Eight consecutive cases 0..7 form the dense switch; volatile sink keeps each case's store from
  // being folded away.
  std::fputs(
      "volatile int sink;\n"
      "void pick(int n) {\n"
      "  switch (n) {\n"
      "    case 0: sink = 11; break; case 1: sink += 23; break; case 2: sink -= 37; break;\n"
      "    case 3: sink *= 41; break; case 4: sink ^= 53; break; case 5: sink |= 67; break;\n"
      "    case 6: sink &= 71; break; case 7: sink <<= 3; break;\n"
      "  }\n"
      "}\n"
      "int main(int argc, char** argv) { pick(argc); return 0; }\n",
      f);
  std::fclose(f);
  // The result of the build is not checked here; a missing program makes LoadObjectModel fail in
  // the test.
  CommandOutput("cc -O2 -g -fno-pic -no-pie -o '" + program + "' '" + source + "'");
  return program;
}

// A jump table makes its function keep every address; landing pads (C++
// code that throws and destroys objects) are found and start blocks.
TEST(CodeBlocksFallbackTest, JumpTablesFallBackAndLandingPadsStartBlocks) {
  struct Case {
    std::string path;
    // Pointer to member: each case names the CodeBlockStats counter that must be positive for its
    // program.
    std::size_t CodeBlockStats::*counter;
  };
  const std::string table = JumpTableProgram();
  ASSERT_FALSE(table.empty());
  for (const Case& c : {Case{table, &CodeBlockStats::fallback_indirect_jump},
                        Case{Fixture("model_cxx_O2"), &CodeBlockStats::landing_pads},
                        Case{Fixture("model_cxx_O0"), &CodeBlockStats::landing_pads}}) {
    ObjectModel model;
    std::string error;
    ASSERT_EQ(LoadObjectModel(c.path, ModelOptions(), model, error), ModelStatus::kOk) << error;
    std::vector<CodeBlock> blocks;
    CodeBlockStats stats;
    ASSERT_TRUE(ComputeCodeBlocks(model, blocks, stats, error)) << error;
    EXPECT_GT(stats.*c.counter, 0u) << c.path;
  }
  // dirname of the program's path is the mkdtemp folder holding both table.c and table.
  CommandOutput("rm -rf \"$(dirname '" + table + "')\"");
}

}  // namespace
}  // namespace dbg
