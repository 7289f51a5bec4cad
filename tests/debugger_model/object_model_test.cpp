// The program model against independent oracles: binutils' nm, objdump and
// readelf read the same fixture programs (tests/fixtures/model) and the model
// must agree with them at -O0 and -O2.
#include "debugger/model/object_model.h"
#include "tests/support/test_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace dbg {
namespace {

using testing_files::CommandOutput;
using testing_files::SplitLines;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Folders supplied as build-time macros: the built fixture programs and their sources; IsOwnFile
// and the expected absolute file names below depend on kSources.
const std::string kFixtures = MODEL_FIXTURE_DIR;
const std::string kSources = MODEL_SOURCE_DIR;

std::string Fixture(const std::string& name) { return kFixtures + "/" + name; }

// With no slash, rfind gives npos and the whole path is returned, so "/a/b.c" and "b.c" both give
// "b.c".
std::string Basename(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// GCC's clone suffixes, which name a copy of a function, not another one.
std::string WithoutClone(std::string name) {
  // The bracketed clone note is cut from its opening space to the end, so "f(int) [clone
  // .constprop.0]" becomes "f(int)"; this runs before the suffix loop so the bracket goes as a
  // whole.
  auto c = name.find(" [clone ");
  if (c != std::string::npos) name.erase(c);
  // Each suffix cuts the name at its first occurrence to the end, so "calc.part.0.cold" loses
  // ".part.0.cold" at once and becomes "calc".
  for (const char* suffix : {".constprop.", ".isra.", ".part.", ".cold"}) {
    auto s = name.find(suffix);
    if (s != std::string::npos) name.erase(s);
  }
  return name;
}

// One defined symbol as nm lists it: size stays 0 when nm prints no size column, and type is nm's
// one-letter symbol class.
struct Symbol {
  Address address;
  Address size;
  char type;
  std::string name;  // demangled
};

// `nm -C -S --defined-only`: functions (T, t, W, w) with sizes.
std::vector<Symbol> NmFunctions(const std::string& file) {
  std::vector<Symbol> out;
  // Each nm line is an address, then either the type letter alone or a hex size followed by the
  // type letter, then the name.
  for (const std::string& line : SplitLines(CommandOutput("nm -C -S --defined-only '" + file + "'"))) {
    std::istringstream in(line);
    std::string a, b, c;
    in >> a >> b;
    Symbol s{std::stoull(a, nullptr, 16), 0, 0, ""};
    // A one-character second field means nm printed no size, as in "0000000000001139 T main";
    // otherwise "0000000000001139 0000000000000025 T main" gives size 0x25, that is 37 bytes.
    if (b.size() == 1) {
      s.type = b[0];
    } else {
      s.size = std::stoull(b, nullptr, 16);
      in >> c;
      s.type = c[0];
    }
    // The name is the rest of the line after leading blanks, so demangled names with spaces such
    // as "geo::Rect::area() const" stay whole.
    std::getline(in >> std::ws, s.name);
    // Only text symbols are kept, global and local, strong and weak; data and other classes are
    // dropped.
    if (s.type == 'T' || s.type == 't' || s.type == 'W' || s.type == 'w') out.push_back(s);
  }
  return out;
}

struct LineRow {
  // Base name only, as objdump's decoded line table prints it.
  std::string file;  // base name
  std::uint32_t line;
  Address address;
};

// Whether a base name is one of the fixture's own source files.
bool IsOwnFile(const std::string& base) {
  // Cached per base name for the whole test run, so the source folder is probed once per name; any
  // row whose base name matches a file in kSources counts as the fixture's own.
  static std::map<std::string, bool> known;
  auto it = known.find(base);
  if (it == known.end()) it = known.emplace(base, std::ifstream(kSources + "/" + base).good()).first;
  return it->second;
}

// The is_stmt rows of `objdump --dwarf=decodedline`.
std::vector<LineRow> ObjdumpStatementRows(const std::string& file) {
  std::vector<LineRow> rows;
  for (const std::string& line : SplitLines(CommandOutput("objdump --dwarf=decodedline '" + file + "'"))) {
    std::istringstream in(line);
    std::vector<std::string> t;
    for (std::string w; in >> w;) t.push_back(w);
    // A table row has at least a file, a line and a 0x address, and its last token is "x" only
    // when the is_stmt column is set; headers and other rows fail one of these tests.
    if (t.size() < 4 || t[2].rfind("0x", 0) != 0 || t.back() != "x") continue;
    // Rows whose line field is not all digits are skipped, so only numeric line numbers reach
    // stoul; "main.c 12 0x1139 x" becomes {"main.c", 12, 0x1139}.
    if (t[1].find_first_not_of("0123456789") != std::string::npos) continue;
    rows.push_back({t[0], static_cast<std::uint32_t>(std::stoul(t[1])),
                    std::stoull(t[2], nullptr, 16)});
  }
  return rows;
}

// Instruction starts according to `objdump -d`.
std::set<Address> ObjdumpInstructionStarts(const std::string& file) {
  std::set<Address> starts;
  // A wide instruction width keeps each instruction's bytes on one line; objdump otherwise
  // continues long encodings on a further addressed line, which this parser would take as another
  // start.
  for (const std::string& line : SplitLines(CommandOutput("objdump -d --insn-width=16 '" + file + "'"))) {
    auto colon = line.find(":\t");
    // Disassembly lines begin with a blank and hold the address followed by ":\t"; labels, headers
    // and blank lines are skipped.
    if (colon == std::string::npos || line.size() < 2 || line[0] != ' ') continue;
    starts.insert(std::stoull(line.substr(0, colon), nullptr, 16));
  }
  return starts;
}

// A failed load is recorded with EXPECT, not ASSERT, so the test goes on with whatever the model
// holds and later checks report too.
ObjectModel LoadOrDie(const std::string& file, const ModelOptions& options = ModelOptions()) {
  ObjectModel model;
  std::string error;
  ModelStatus status = LoadObjectModel(file, options, model, error);
  EXPECT_EQ(status, ModelStatus::kOk) << error;
  return model;
}

// Every optimisation level of every fixture object with debug information.
const char* const kObjects[] = {
    "model_c_O0",        "model_c_O2",           "model_c_gc_O0",        "model_c_gc_O2",
    "model_cxx_O0",      "model_cxx_O2",         "model_cxx_O0_dwarf4",  "model_cxx_O2_dwarf4",
    "libmodel_greet_O0.so", "libmodel_greet_O2.so", "model_i386_O0",        "model_i386_O2",
};

// The parameter is one fixture name from kObjects; every TEST_P below runs once per name.
class EveryObject : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Fixtures, EveryObject, ::testing::ValuesIn(kObjects));

// Entries and names agree with the symbol table; every function of the
// fixture's own code that has statement rows is in the model, by its entry
// (not by a cold part's symbol).
TEST_P(EveryObject, FunctionsMatchSymbolTable) {
  const std::string file = Fixture(GetParam());
  ObjectModel model = LoadOrDie(file);
  std::vector<Symbol> symbols = NmFunctions(file);
  // A multimap because several symbols can share one address (constructor aliases, weak and strong
  // names); clone suffixes are dropped so the model's name can match.
  std::multimap<Address, std::string> names_at;
  for (const Symbol& s : symbols) names_at.emplace(s.address, WithoutClone(s.name));

  ASSERT_FALSE(model.functions().empty());
  // Strictly rising entries prove both the sort order and that no entry appears twice; the first
  // function is exempt since previous starts at 0.
  Address previous = 0;
  for (const Function& f : model.functions()) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(&f == &model.functions().front() || f.entry > previous) << "sorted, each entry once";
    previous = f.entry;
    std::set<std::string> names;
    auto range = names_at.equal_range(f.entry);
    for (auto it = range.first; it != range.second; ++it) names.insert(it->second);
    // An entry without any symbol ends the test here, since the name check below would be
    // meaningless.
    ASSERT_FALSE(names.empty()) << "no symbol at entry " << std::hex << f.entry;
    EXPECT_THAT(names, Contains(WithoutClone(f.name)));
    EXPECT_TRUE(model.InCode(f.entry));
    ASSERT_GE(f.range_count, 1u);
    bool entry_in_range = false;
    // For a split function the entry must still fall inside one of its own ranges.
    for (const AddressRange& r : model.RangesOf(f)) entry_in_range |= r.Contains(f.entry);
    EXPECT_TRUE(entry_in_range);
  }

  std::set<Address> own_rows;
  for (const LineRow& r : ObjdumpStatementRows(file))
    if (IsOwnFile(r.file)) own_rows.insert(r.address);
  // The reverse check: any sized symbol whose address span holds a statement row of the fixture's
  // own files must be a model function at exactly that address.
  for (const Symbol& s : symbols) {
    // Zero-size symbols give an empty span, and cold parts are skipped because the model keys such
    // a function by its hot entry, not the cold symbol.
    if (s.size == 0 || s.name.find(".cold") != std::string::npos ||
        s.name.find("[clone .cold]") != std::string::npos)
      continue;
    // The first own row at or after the symbol; with a symbol at 0x1139 of size 0x25, a first row
    // at 0x115e or later means no row inside and no demand.
    auto row = own_rows.lower_bound(s.address);
    if (row == own_rows.end() || *row >= s.address + s.size) continue;
    EXPECT_NE(model.FunctionAt(s.address), nullptr) << s.name << " missing";
  }
}

// Each step address is an is_stmt row of that file and line in objdump's
// decoded line table and starts an instruction in objdump's disassembly;
// each row of the fixture's own files inside a function of the model that
// starts an instruction is a step address.
TEST_P(EveryObject, StepsMatchLineTable) {
  const std::string file = Fixture(GetParam());
  ObjectModel model = LoadOrDie(file);
  // Keyed by base name, line and address, since objdump prints base names while the model holds
  // absolute paths.
  std::set<std::tuple<std::string, std::uint32_t, Address>> oracle;
  std::vector<LineRow> rows = ObjdumpStatementRows(file);
  for (const LineRow& r : rows) oracle.emplace(r.file, r.line, r.address);
  std::set<Address> starts = ObjdumpInstructionStarts(file);
  EXPECT_TRUE(model.stats().instructions_checked);

  std::set<std::tuple<std::string, std::uint32_t, Address>> model_rows;
  ASSERT_FALSE(model.steps().empty());
  for (const Function& f : model.functions()) {
    // The previous step of the same function, reset per function, for the ordering check.
    const Step* before = nullptr;
    for (const Step& s : model.StepsOf(f)) {
      const std::string& name = model.FileName(s.file);
      EXPECT_FALSE(IsSystemHeader(name)) << name;
      EXPECT_EQ(name, NormalizePath("", name));
      // Model file names are absolute and already normalised, so normalising again with no folder
      // changes nothing.
      EXPECT_THAT(name, StartsWith("/"));
      if (before != nullptr) {
        auto key = [&](const Step* x) {
          return std::make_tuple(model.FileName(x->file), x->line, x->column);
        };
        // Strictly increasing (file, line, column) also means no two steps of one function share
        // all three.
        EXPECT_LT(key(before), key(&s)) << "steps sorted by file, line, column";
      }
      before = &s;
      ASSERT_GE(s.address_count, 1u);
      Slice<Address> addrs = model.AddressesOf(s);
      EXPECT_TRUE(std::is_sorted(addrs.begin(), addrs.end()));
      // The canonical address must be one of the step's own addresses.
      EXPECT_THAT(std::vector<Address>(addrs.begin(), addrs.end()), Contains(s.canonical));
      for (Address a : addrs) {
        // Each address maps back to the very function whose steps list it.
        EXPECT_EQ(model.FunctionContaining(a), &f) << std::hex << a;
        EXPECT_TRUE(starts.count(a)) << "not an instruction start: " << std::hex << a;
        EXPECT_TRUE(oracle.count({Basename(name), s.line, a}))
            << name << ":" << s.line << " at " << std::hex << a;
        model_rows.emplace(Basename(name), s.line, a);
      }
    }
  }
  for (const LineRow& r : rows) {
    // Rows of other files, rows that are not instruction starts (the model drops those) and rows
    // outside every function (such as discarded code) are not required.
    if (!IsOwnFile(r.file) || !starts.count(r.address)) continue;
    if (model.FunctionContaining(r.address) == nullptr) continue;
    EXPECT_TRUE(model_rows.count({r.file, r.line, r.address}))
        << r.file << ":" << r.line << " at " << std::hex << r.address << " missing";
  }
}

// Where a step has an address that no other step of its function uses, its
// canonical address is one of those.
TEST_P(EveryObject, CanonicalAddressesAvoidSharing) {
  ObjectModel model = LoadOrDie(Fixture(GetParam()));
  for (const Function& f : model.functions()) {
    // How many steps of this function list each address.
    std::map<Address, int> users;
    for (const Step& s : model.StepsOf(f))
      for (Address a : model.AddressesOf(s)) ++users[a];
    for (const Step& s : model.StepsOf(f)) {
      bool has_own = false;
      for (Address a : model.AddressesOf(s)) has_own |= users[a] == 1;
      if (has_own) {
        // Example: step A has {0x10, 0x18} and step B has {0x18}; 0x18 has two users and 0x10 one,
        // so A's canonical must be 0x10, while B has no own address and is not checked.
        EXPECT_EQ(users[s.canonical], 1) << f.name << " line " << s.line;
      }
    }
  }
}

// The ELF facts against readelf.
TEST_P(EveryObject, ElfFactsMatchReadelf) {
  const std::string file = Fixture(GetParam());
  ObjectModel model = LoadOrDie(file);
  std::string header = CommandOutput("readelf -hW '" + file + "'");
  // readelf writes the header type as "DYN (" followed by its kind for both shared libraries and
  // position-independent programs; the model counts both as shared objects.
  EXPECT_EQ(model.type() == ElfType::kSharedObject,
            header.find("DYN (") != std::string::npos);
  auto e = header.find("Entry point address:");
  ASSERT_NE(e, std::string::npos);
  // The entry is read from the first "0x" after the label, parsed as hex.
  EXPECT_EQ(model.entry_point(), std::stoull(header.substr(header.find("0x", e)), nullptr, 16));
  // ELF32 files have 4-byte addresses; every other class here is taken as 8.
  EXPECT_EQ(model.address_size(), header.find("ELF32") != std::string::npos ? 4u : 8u);

  std::vector<std::pair<Address, Address>> exec;
  for (const std::string& line : SplitLines(CommandOutput("readelf -lW '" + file + "'"))) {
    std::istringstream in(line);
    std::string type, offset, vaddr, paddr, filesz, memsz, flags;
    in >> type >> offset >> vaddr >> paddr >> filesz >> memsz >> flags;
    std::string rest;
    std::getline(in, rest);
    // readelf may print flags with a blank, as "R E", so the stream gives "R" and the E lands in
    // rest; joining the two finds E either way.
    if (type == "LOAD" && (flags + rest).find('E') != std::string::npos)
      exec.emplace_back(std::stoull(vaddr, nullptr, 16), std::stoull(memsz, nullptr, 16));
  }
  // Compared index by index, so the model must keep executable segments in program-header order.
  ASSERT_EQ(model.exec_segments().size(), exec.size());
  for (std::size_t i = 0; i < exec.size(); ++i) {
    EXPECT_EQ(model.exec_segments()[i].vaddr, exec[i].first);
    EXPECT_EQ(model.exec_segments()[i].memsz, exec[i].second);
  }

  std::vector<std::string> needed;
  std::vector<std::string> runpath;
  for (const std::string& line : SplitLines(CommandOutput("readelf -dW '" + file + "'"))) {
    // Dynamic entries carry their value in brackets, as in "Shared library: [libc.so.6]"; the last
    // closing bracket bounds it and lines with no brackets are skipped.
    auto open = line.find('[');
    auto close = line.rfind(']');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string value = line.substr(open + 1, close - open - 1);
    if (line.find("(NEEDED)") != std::string::npos) needed.push_back(value);
    if (line.find("(RUNPATH)") != std::string::npos) runpath.push_back(value);
  }
  // Vectors compare in order, so the model must keep readelf's order of NEEDED and RUNPATH
  // entries.
  EXPECT_EQ(model.needed(), needed);
  EXPECT_EQ(model.runpath(), runpath);
}

// Names of namespaces, classes, templates and lambdas, demangled and
// qualified, at both optimisation levels.
TEST(ObjectModelNames, QualifiedAndDemangled) {
  for (const char* object : {"model_cxx_O0", "model_cxx_O2"}) {
    SCOPED_TRACE(object);
    ObjectModel model = LoadOrDie(Fixture(object));
    std::vector<std::string> names;
    for (const Function& f : model.functions()) names.push_back(f.name);
    for (const char* expected :
         {"app::fib(int)", "geo::Rect::area() const", "geo::total_area(int)",
          "int app::detail::biggest<int>(std::vector<int, std::allocator<int> > const&)",
          "int geo::clamp_to<int>(int, int, int)",
          "double geo::clamp_to<double>(double, double, double)", "main"})
      EXPECT_THAT(names, Contains(expected));
    // Only the start of the lambda's name is fixed; whatever follows it is not checked.
    EXPECT_THAT(names, Contains(StartsWith("main::{lambda(int)#1}::operator()(int) const")));
    // The lambda has no declaration position; it takes its first step's.
    for (const Function& f : model.functions()) {
      // rfind at position 0 is a prefix test: only lambdas inside main are checked.
      if (f.name.rfind("main::{lambda", 0) != 0) continue;
      EXPECT_EQ(Basename(model.FileName(f.decl_file)), "main.cpp");
      EXPECT_EQ(f.decl_line, 33u);
    }
    const Function* fib = nullptr;
    for (const Function& f : model.functions())
      if (f.name == "app::fib(int)") fib = &f;
    ASSERT_NE(fib, nullptr);
    // The declaration file and the unit name are both the full path of main.cpp in the source
    // folder.
    EXPECT_EQ(model.FileName(fib->decl_file), kSources + "/main.cpp");
    EXPECT_EQ(fib->decl_line, 24u);
    EXPECT_EQ(fib->decl_column, 5u);
    EXPECT_EQ(model.units()[fib->unit].name, kSources + "/main.cpp");
  }
}

// The C fixture is compiled from relative paths ("../../tests/..."): unit
// and file names are joined to the compilation folder and normalised.
TEST(ObjectModelFiles, RelativeNamesBecomeAbsolute) {
  for (const char* object : {"model_c_O0", "model_c_O2"}) {
    SCOPED_TRACE(object);
    ObjectModel model = LoadOrDie(Fixture(object));
    // Exactly two units, main.c first and calc.c second; name keeps the relative text as compiled
    // while path is the joined, normalised form.
    ASSERT_EQ(model.units().size(), 2u);
    EXPECT_THAT(model.units()[0].name, StartsWith("../"));
    EXPECT_EQ(model.units()[0].path, kSources + "/main.c");
    EXPECT_EQ(model.units()[1].path, kSources + "/calc.c");
    std::set<std::string> files;
    for (const Step& s : model.steps()) files.insert(model.FileName(s.file));
    // calc.h, a fixture header, keeps its steps; only system headers are dropped by default.
    EXPECT_EQ(files, (std::set<std::string>{kSources + "/calc.c", kSources + "/calc.h",
                                             kSources + "/main.c"}));
  }
}

// Optimised C++ splits a function into a hot and a cold part: the entry is
// the hot part's start (the first range), not the lowest address.
TEST(ObjectModelEntries, ColdPartIsNotTheEntry) {
  const std::string file = Fixture("model_cxx_O2");
  ObjectModel model = LoadOrDie(file);
  Address hot = 0, cold = 0;
  for (const Symbol& s : NmFunctions(file)) {
    if (s.name == "geo::Circle::Circle(double)") hot = s.address;
    if (s.name == "geo::Circle::Circle(double) [clone .cold]") cold = s.address;
  }
  // Zero means the symbol was not found in nm's output.
  ASSERT_NE(hot, 0u);
  ASSERT_NE(cold, 0u);
  ASSERT_LT(cold, hot) << "the fixture no longer shows the case";
  // Any address of the cold part resolves to the whole function, whose entry is the hot symbol's
  // address.
  const Function* f = model.FunctionContaining(cold);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->entry, hot);
  EXPECT_EQ(f->name, "geo::Circle::Circle(double)");
  // FunctionAt matches entries only, and the cold start is not one.
  EXPECT_EQ(model.FunctionAt(cold), nullptr);
}

// Constructor aliases (C1 and C2 at one address) and a template emitted by
// two units are one function each.
TEST(ObjectModelEntries, AliasesAndCopiesAreOneFunction) {
  for (const char* object : {"model_cxx_O0", "model_cxx_O2"}) {
    SCOPED_TRACE(object);
    const std::string file = Fixture(object);
    ObjectModel model = LoadOrDie(file);
    std::map<Address, int> symbols_at;
    Address rect_ctor = 0;
    for (const Symbol& s : NmFunctions(file)) {
      // C1 and C2 demangle to the same text, so the per-address count, not the name, shows the two
      // symbols.
      ++symbols_at[s.address];
      if (s.name == "geo::Rect::Rect(double, double)") rect_ctor = s.address;
    }
    ASSERT_NE(rect_ctor, 0u);
    EXPECT_GE(symbols_at[rect_ctor], 2) << "C1 and C2 share the address";
    int count = 0;
    // The shared address is the entry of exactly one model function.
    for (const Function& f : model.functions()) count += f.entry == rect_ctor;
    EXPECT_EQ(count, 1);
    int clamps = 0;
    for (const Function& f : model.functions()) clamps += f.name == "int geo::clamp_to<int>(int, int, int)";
    EXPECT_EQ(clamps, 1);
    // The merged copies are counted in the model's stats.
    EXPECT_GE(model.stats().duplicate_functions, 1u);
  }
}

// Code the linker collected keeps its debug information at address 0: the
// function and its rows are left out.
TEST(ObjectModelEntries, DiscardedCodeIsLeftOut) {
  for (const char* opt : {"O0", "O2"}) {
    SCOPED_TRACE(opt);
    ObjectModel kept = LoadOrDie(Fixture(std::string("model_c_") + opt));
    ObjectModel collected = LoadOrDie(Fixture(std::string("model_c_gc_") + opt));
    auto has = [](const ObjectModel& m, const std::string& name) {
      for (const Function& f : m.functions())
        if (f.name == name) return true;
      return false;
    };
    // Without collection unused_helper is present; with it the function is gone, the drop is
    // counted, and factorial still being present shows nothing else was lost.
    EXPECT_TRUE(has(kept, "unused_helper"));
    EXPECT_FALSE(has(collected, "unused_helper"));
    EXPECT_GE(collected.stats().discarded_functions, 1u);
    EXPECT_GE(collected.stats().rows_outside_code, 1u);
    EXPECT_TRUE(has(collected, "factorial"));
  }
}

// A line row inside an instruction (the fixture's asm) is dropped and
// counted; objdump confirms the row exists and is not an instruction start.
TEST(ObjectModelSteps, RowInsideAnInstructionIsDropped) {
  for (const char* object : {"model_c_O0", "model_c_O2"}) {
    SCOPED_TRACE(object);
    const std::string file = Fixture(object);
    // Value-initialised, so size stays 0 if the symbol is not found and the next assert fails.
    Symbol mid{};
    for (const Symbol& s : NmFunctions(file))
      if (s.name == "mid_instruction_row") mid = s;
    ASSERT_NE(mid.size, 0u);
    std::set<Address> starts = ObjdumpInstructionStarts(file);
    // The last row inside the symbol's span that objdump does not list as an instruction start; 0
    // means the fixture has no such row.
    Address row = 0;
    for (const LineRow& r : ObjdumpStatementRows(file))
      if (r.address >= mid.address && r.address < mid.address + mid.size && !starts.count(r.address))
        row = r.address;
    ASSERT_NE(row, 0u) << "the fixture no longer shows the case";

    ObjectModel model = LoadOrDie(file);
    EXPECT_TRUE(model.stats().instructions_checked);
    // Exactly one row is dropped by the instruction check in this fixture.
    EXPECT_EQ(model.stats().not_instruction_start, 1u);
    for (const Step& s : model.steps())
      for (Address a : model.AddressesOf(s)) EXPECT_NE(a, row);

    ModelOptions unchecked;
    unchecked.check_instructions = false;
    // With the check turned off the same row becomes a step address, showing the check alone
    // removed it.
    ObjectModel raw = LoadOrDie(file, unchecked);
    bool found = false;
    for (const Step& s : raw.steps())
      for (Address a : raw.AddressesOf(s)) found |= a == row;
    EXPECT_TRUE(found) << "without the check the row is a step";
    EXPECT_FALSE(raw.stats().instructions_checked);
  }
}

// DWARF 4 and DWARF 5 (different file tables, file 0 meaning the unit's own
// file only in 5) give the same model for the same code.
TEST(ObjectModelSteps, Dwarf4AndDwarf5Agree) {
  for (const char* opt : {"O0", "O2"}) {
    SCOPED_TRACE(opt);
    ObjectModel v5 = LoadOrDie(Fixture(std::string("model_cxx_") + opt));
    ObjectModel v4 = LoadOrDie(Fixture(std::string("model_cxx_") + opt + "_dwarf4"));
    // Functions and steps are compared by index, so both versions must also produce the same
    // order.
    ASSERT_EQ(v5.functions().size(), v4.functions().size());
    ASSERT_EQ(v5.steps().size(), v4.steps().size());
    for (std::size_t i = 0; i < v5.functions().size(); ++i) {
      const Function& a = v5.functions()[i];
      const Function& b = v4.functions()[i];
      EXPECT_EQ(a.entry, b.entry);
      EXPECT_EQ(a.name, b.name);
      EXPECT_EQ(v5.FileName(a.decl_file), v4.FileName(b.decl_file));
      EXPECT_EQ(a.decl_line, b.decl_line);
    }
    for (std::size_t i = 0; i < v5.steps().size(); ++i) {
      const Step& a = v5.steps()[i];
      const Step& b = v4.steps()[i];
      EXPECT_EQ(v5.FileName(a.file), v4.FileName(b.file));
      EXPECT_EQ(a.line, b.line);
      EXPECT_EQ(a.column, b.column);
      EXPECT_EQ(a.canonical, b.canonical);
      EXPECT_EQ(std::vector<Address>(v5.AddressesOf(a).begin(), v5.AddressesOf(a).end()),
                std::vector<Address>(v4.AddressesOf(b).begin(), v4.AddressesOf(b).end()));
    }
  }
}

// The program's own shared library, its constructor and how the program
// finds it.
TEST(ObjectModelElf, OwnSharedLibrary) {
  ObjectModel lib = LoadOrDie(Fixture("libmodel_greet_O2.so"));
  EXPECT_EQ(lib.type(), ElfType::kSharedObject);
  std::vector<std::string> names;
  for (const Function& f : lib.functions()) names.push_back(f.name);
  // A function in an anonymous namespace is named with "(anonymous namespace)" as its qualifier.
  EXPECT_THAT(names, Contains("(anonymous namespace)::on_load()"));
  EXPECT_THAT(names, Contains("greet::greet_count(int)"));

  ObjectModel program = LoadOrDie(Fixture("model_cxx_O2"));
  EXPECT_EQ(program.type(), ElfType::kSharedObject) << "a PIE";
  EXPECT_THAT(program.needed(), Contains("libmodel_greet_O2.so"));
  // RUNPATH holds the literal "$ORIGIN", the dynamic loader's token for the folder of the program
  // itself.
  EXPECT_EQ(program.runpath(), std::vector<std::string>{"$ORIGIN"});
}

// Suffix match on the full file name; a leading slash in the pattern, as in "/stl_algo.h", keeps
// "my_stl_algo.h" from matching, and the size test keeps compare in range.
bool AnyStepIn(const ObjectModel& m, const std::string& pattern_suffix) {
  for (const Step& s : m.steps()) {
    const std::string& name = m.FileName(s.file);
    if (name.size() >= pattern_suffix.size() &&
        name.compare(name.size() - pattern_suffix.size(), pattern_suffix.size(), pattern_suffix) == 0)
      return true;
  }
  return false;
}

bool AnyStepInSystemHeader(const ObjectModel& m) {
  for (const Step& s : m.steps())
    if (IsSystemHeader(m.FileName(s.file))) return true;
  return false;
}

bool HasFunction(const ObjectModel& m, const std::string& name) {
  for (const Function& f : m.functions())
    if (f.name == name) return true;
  return false;
}

// System headers are left out by default; include and exclude patterns
// change that.
TEST(ObjectModelFiles, SystemHeadersAndPatterns) {
  for (const char* object : {"model_cxx_O0", "model_cxx_O2"}) {
    SCOPED_TRACE(object);
    const std::string file = Fixture(object);
    ObjectModel standard = LoadOrDie(file);
    EXPECT_FALSE(AnyStepInSystemHeader(standard));
    // Default loading drops system header rows, so some are counted as excluded.
    EXPECT_GT(standard.stats().rows_excluded, 0u);

    ModelOptions all;
    all.exclude_system_headers = false;
    ObjectModel everything = LoadOrDie(file, all);
    // Functions made only of system header code are left out, the others
    // stay.
    std::size_t system_only = 0;
    // A function of the unfiltered model with no step outside system headers must be absent from
    // the default model; any other must be there at the same entry.
    for (const Function& f : everything.functions()) {
      bool own = false;
      for (const Step& s : everything.StepsOf(f)) own |= !IsSystemHeader(everything.FileName(s.file));
      system_only += !own;
      EXPECT_EQ(standard.FunctionAt(f.entry) != nullptr, own) << f.name;
    }
    EXPECT_GT(system_only, 0u);
    // The default model's count of excluded functions equals the system-only functions found here.
    EXPECT_EQ(standard.stats().excluded_functions, system_only);
    EXPECT_TRUE(AnyStepIn(everything, "/stl_algo.h"));
    EXPECT_TRUE(AnyStepIn(everything, "/stl_vector.h"));
    EXPECT_EQ(everything.stats().rows_excluded, 0u);
    EXPECT_GT(everything.functions().size(), standard.functions().size());

    ModelOptions one_header;
    // Including one system header brings back its steps only; stl_vector.h stays excluded by the
    // default rule.
    one_header.include_patterns = {"*/bits/stl_algo.h"};
    ObjectModel with_algo = LoadOrDie(file, one_header);
    EXPECT_TRUE(AnyStepIn(with_algo, "/stl_algo.h"));
    EXPECT_FALSE(AnyStepIn(with_algo, "/stl_vector.h"));

    ModelOptions no_shapes;
    // Excluding shapes.cpp drops its steps but not those of shapes.h; a function left with no step
    // is dropped, one with steps in other files stays.
    no_shapes.exclude_patterns = {"*/shapes.cpp"};
    ObjectModel without = LoadOrDie(file, no_shapes);
    EXPECT_FALSE(AnyStepIn(without, "/shapes.cpp"));
    EXPECT_TRUE(AnyStepIn(without, "/shapes.h"));
    EXPECT_TRUE(AnyStepIn(without, "/main.cpp"));
    EXPECT_FALSE(HasFunction(without, "geo::Rect::area() const"));
    EXPECT_TRUE(HasFunction(without, "int geo::clamp_to<int>(int, int, int)"));

    // An include pattern wins over an exclude pattern.
    ModelOptions only_main;
    // Every file matches the exclude pattern "*", yet main.cpp steps remain, and only those.
    only_main.exclude_patterns = {"*"};
    only_main.include_patterns = {"*/main.cpp"};
    ObjectModel main_only = LoadOrDie(file, only_main);
    ASSERT_FALSE(main_only.steps().empty());
    for (const Step& s : main_only.steps())
      EXPECT_EQ(Basename(main_only.FileName(s.file)), "main.cpp");
  }
}

TEST(ObjectModelFiles, IsSystemHeader) {
  // The listed system folders must match as a leading path prefix ending at a folder boundary:
  // "/usr/includes/" fails the boundary and "/home/me/usr/include/" fails the start.
  struct Case {
    const char* path;
    bool system;
  } const cases[] = {
      {"/usr/include/stdio.h", true},
      {"/usr/include/c++/12/bits/stl_algo.h", true},
      {"/usr/lib/gcc/x86_64-linux-gnu/12/include/stddef.h", true},
      {"/usr/local/include/foo.h", true},
      {"/usr/includes/mine.h", false},
      {"/home/me/usr/include/x.h", false},
      {"/work/main/tests/fixtures/model/calc.h", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSystemHeader(c.path), c.system) << c.path;
}

TEST(ObjectModelFiles, NormalizePath) {
  // Relative paths join the folder; "." and ".." are resolved and doubled slashes collapse; ".."
  // above the root stays at "/", as "/a" with "../../../b.c" gives "/b.c"; with an empty folder a
  // leading ".." cannot be resolved and stays; trailing slashes are dropped.
  struct Case {
    const char* dir;
    const char* path;
    const char* expected;
  } const cases[] = {
      {"/build", "src/a.c", "/build/src/a.c"},
      {"/build/obj", "../src/./a.c", "/build/src/a.c"},
      {"/build", "/usr/include//stdio.h", "/usr/include/stdio.h"},
      {"/a", "../../../b.c", "/b.c"},
      {"", "x/../y.c", "y.c"},
      {"", "../y.c", "../y.c"},
      {"/a/b/", "c/", "/a/b/c"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizePath(c.dir, c.path), c.expected) << c.path;
}

// Failures are told apart, leave the model empty and name the file.
TEST(ObjectModelErrors, Table) {
  // A real program cut to 40 bytes keeps the ELF magic but is shorter than either ELF header (52
  // bytes for 32-bit, 64 for 64-bit).
  const std::string truncated = ::testing::TempDir() + "model_truncated_elf";
  {
    std::ifstream in(Fixture("model_c_O0"), std::ios::binary);
    std::ofstream out(truncated, std::ios::binary | std::ios::trunc);
    std::vector<char> head(40);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
  }
  struct Case {
    std::string path;
    ModelStatus status;
    const char* message;
  } const cases[] = {
      {Fixture("no_such_program"), ModelStatus::kCannotOpen, "cannot open"},
      {kSources + "/main.c", ModelStatus::kNotElf, "not an ELF file"},
      {kSources, ModelStatus::kNotElf, "not an ELF file"},
      {truncated, ModelStatus::kNotElf, "not an ELF file"},
      {Fixture("model_c_nodebug"), ModelStatus::kNoDebugInfo, "no debug information"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case starts from a fully loaded model, so the checks below show that a failed load
    // empties it.
    ObjectModel model = LoadOrDie(Fixture("model_c_O0"));
    std::string error;
    EXPECT_EQ(LoadObjectModel(c.path, ModelOptions(), model, error), c.status);
    EXPECT_THAT(error, HasSubstr(c.message));
    // Every message begins with the path given and ": ".
    EXPECT_THAT(error, StartsWith(c.path + ": "));
    EXPECT_TRUE(model.functions().empty());
    EXPECT_TRUE(model.steps().empty());
    EXPECT_TRUE(model.files().empty());
  }
  // The temporary copy is removed after all cases have run.
  std::remove(truncated.c_str());
}

// Loading again into the same model, from the path it holds, replaces it.
TEST(ObjectModelErrors, ReloadFromItsOwnPath) {
  ObjectModel model = LoadOrDie(Fixture("model_c_O2"));
  std::size_t steps = model.steps().size();
  std::string error;
  // The path is read from the very model being replaced; the load must still open that file and
  // leave the same path and step count.
  ASSERT_EQ(LoadObjectModel(model.path(), ModelOptions(), model, error), ModelStatus::kOk) << error;
  EXPECT_EQ(model.path(), Fixture("model_c_O2"));
  EXPECT_EQ(model.steps().size(), steps);
}

}  // namespace
}  // namespace dbg
