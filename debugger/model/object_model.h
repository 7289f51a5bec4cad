// File: debugger/model/object_model.h
//
// The program model of ONE ELF object (an executable or a shared library),
// read from its ELF headers and its DWARF debug information. It is what the
// debugger kernel shows as the program under debug and what the coverage
// engine arms:
//
//   units      one per compilation unit (DW_AT_name, DW_AT_comp_dir)
//   functions  one per entry address of a DW_TAG_subprogram with code,
//              with a demangled qualified name, its unit, its declaration
//              position and its address ranges
//   steps      one per (file, line, column) group of statement rows of the
//              line table inside a function; each holds every address of the
//              group (all of them are armed) and one canonical address (the
//              code item's location)
//   files      every source file name, interned once per object
//
// plus the ELF facts needed to run the object: its type, entry point,
// executable segments, needed libraries and library search paths.
//
// Addresses are the object's link-time addresses (as `objdump`, `nm` and
// `addr2line` print them). A process loads the object at a bias; adding it is
// the target layer's job. All addresses are held as 64-bit values whatever
// the object's class; address_size() tells 4 (ELFCLASS32) or 8.
//
// Reading:
//   dbg::ObjectModel model;
//   std::string error;
//   if (dbg::LoadObjectModel(path, dbg::ModelOptions(), model, error) !=
//       dbg::ModelStatus::kOk) { report(error); }
//   for (const dbg::Function& f : model.functions())
//     for (const dbg::Step& s : model.StepsOf(f))
//       for (dbg::Address a : model.AddressesOf(s)) arm(a);
//
// Which rows become steps, in order:
//   - only is_stmt rows; end_sequence rows are no statements;
//   - the address lies in a PF_X segment (discarded copies keep 0-based or
//     all-ones addresses) and in the ranges of a function of the model
//     (thunks and other code without a subprogram DIE have no function: their
//     rows are dropped);
//   - where address 0 is code (firmware linked with --gc-sections), the
//     0-based rows of a discarded copy land on other functions' code: a row
//     inside a discarded copy's range, on that copy's source lines or on
//     those of a function inlined into it, from the copy's unit, is dropped;
//   - the file is not excluded (ModelOptions);
//   - the address starts an instruction (checked by decoding each function's
//     ranges linearly from the file's bytes: 32- and 64-bit x86, AArch64;
//     32-bit ARM in the instruction set its mapping symbols name, Thumb
//     where there are none; other machines are not checked, see
//     ModelStats::instructions_checked). A row that
//     starts inside an instruction would corrupt the code when armed.
// A function whose steps were ALL taken away by file exclusion is left out of
// the model (it is system or excluded code); a function that never had a
// statement row (e.g. assembler without line information), or lost all of
// them to the instruction check, stays with no steps.
//
// Which subprograms become functions: those with code (an address range),
// whose entry lies in a PF_X segment, one per entry address. On 32-bit ARM
// entries and ranges are taken without the Thumb bit (the assembler's debug
// information carries it in low_pc, the compiler's does not). Where several
// DIEs share an entry (constructor aliases C1/C2, the copies of an inline or
// template function that several units emitted, which the linker points at
// the one copy it kept) the first in unit order wins, i.e. the unit that
// came first on the link line, whose copy the GNU linker keeps. Inlined code
// has no function of its own: its rows count under the function whose
// ranges hold them.
//
// Not read (yet): separate debug files (.gnu_debuglink, build-id), split
// DWARF (.dwo), type units; the bytes checked are those of the file itself.
//
// Thread safety: a loaded ObjectModel is immutable; any number of threads may
// read it at once. Loading is self-contained (libdw state is per call).
//
// Memory: the model holds flat arrays (one address array shared by all
// steps, one range array shared by all functions, interned file names); no
// string per row: about 45 bytes per step with its address. The libdw/libelf
// handles are released before LoadObjectModel returns, and the file is not
// kept open. The peak while loading is libdw's own line tables (over 100
// bytes per line row), released before the steps are built.
#ifndef DEBUGGER_MODEL_OBJECT_MODEL_H
#define DEBUGGER_MODEL_OBJECT_MODEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "debugger/model/instruction_check.h"

namespace dbg {

// A link-time address of the object (4- or 8-byte objects alike).
using Address = std::uint64_t;

// Index of an interned file name in ObjectModel::files().
using FileId = std::uint32_t;
inline constexpr FileId kNoFile = 0xFFFFFFFFu;

// A read-only view of a contiguous slice of one of the model's arrays. Valid
// as long as the ObjectModel it came from is alive and not reloaded.
template <typename T>
class Slice {
 public:
  Slice() = default;
  Slice(const T* data, std::size_t size) : data_(data), size_(size) {}
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  const T* data_ = nullptr;
  std::size_t size_ = 0;
};

enum class ModelStatus {
  kOk = 0,
  kCannotOpen,     // the file does not exist or cannot be read
  kNotElf,         // not an ELF object (or truncated before its headers)
  kUnsupported,    // an ELF object this model cannot read (e.g. relocatable)
  kNoDebugInfo,    // ELF, but without DWARF units (stripped, built without -g)
  kBadDebugInfo,   // DWARF that libdw refuses to read
};

// Which source files keep their steps. Patterns are fnmatch(3) patterns
// without flags, matched against the absolute, normalised file name ('*'
// also matches '/': "/home/me/proj/*" covers the whole tree).
//   kept(file) = matches(include_patterns)
//             || (!matches(exclude_patterns)
//                 && !(exclude_system_headers && IsSystemHeader(file)))
// So an include pattern wins over everything (use it to bring back one
// system header or one folder under an excluded tree), an exclude pattern
// wins over the default.
struct ModelOptions {
  std::vector<std::string> include_patterns;
  std::vector<std::string> exclude_patterns;
  // Exclude the C and C++ system headers (IsSystemHeader) by default: a
  // 17-line program using std::sort has most of its steps in them.
  bool exclude_system_headers = true;
  // Decode each function's ranges and drop step addresses that do not start
  // an instruction. Costs one linear decode of the code with steps.
  bool check_instructions = true;
};

// True for files under the system and compiler include folders:
// /usr/include, /usr/local/include, /usr/lib/gcc*, /usr/lib/llvm*,
// /usr/lib/clang.
bool IsSystemHeader(const std::string& path);

enum class ElfType { kExecutable, kSharedObject };

// A loadable segment with execute permission (PT_LOAD with PF_X).
struct ExecSegment {
  Address vaddr = 0;
  std::uint64_t memsz = 0;
  std::uint64_t offset = 0;  // file offset of vaddr
  std::uint64_t filesz = 0;
  bool Contains(Address a) const { return a >= vaddr && a - vaddr < memsz; }
};

// A compilation unit.
struct Unit {
  std::string name;      // DW_AT_name as written by the compiler
  std::string comp_dir;  // DW_AT_comp_dir, empty when absent
  std::string path;      // name joined to comp_dir, normalised
};

// Half-open address interval [low, high).
struct AddressRange {
  Address low = 0;
  Address high = 0;
  bool Contains(Address a) const { return a >= low && a < high; }
};

struct Function {
  // DW_AT_entry_pc, else DW_AT_low_pc, else the start of the first range
  // (not the lowest address: optimised code often has a cold part in
  // .text.unlikely below the hot one).
  Address entry = 0;
  // Demangled, qualified: "geo::Rect::area() const",
  // "main::{lambda(int)#1}::operator()(int) const", or a C name "factorial".
  std::string name;
  std::uint32_t unit = 0;  // index into units(): where its DIE was read
  // Declaration position (DW_AT_decl_*). Where the compiler gives none
  // (lambdas), the position of the first step at the entry; kNoFile and 0
  // when neither is known.
  FileId decl_file = kNoFile;
  std::uint32_t decl_line = 0;
  std::uint32_t decl_column = 0;
  // Slices of ranges() and steps(); use RangesOf / StepsOf.
  std::uint32_t first_range = 0;
  std::uint32_t range_count = 0;
  std::uint32_t first_step = 0;
  std::uint32_t step_count = 0;
};

struct Step {
  FileId file = kNoFile;
  std::uint32_t line = 0;
  std::uint32_t column = 0;  // 0 when the compiler gave none
  // Slice of addresses(), ascending, at least one; use AddressesOf.
  std::uint32_t first_address = 0;
  std::uint32_t address_count = 0;
  // One of the step's addresses, chosen so that no other step of the
  // function uses it where that is possible (rows of different lines often
  // share an address at -O2).
  Address canonical = 0;
};

// Counts gathered while loading, for logs and tests.
struct ModelStats {
  std::size_t units = 0;
  std::size_t subprograms_with_code = 0;  // DIEs with an entry address
  std::size_t discarded_functions = 0;    // entry outside every PF_X segment
  std::size_t duplicate_functions = 0;    // same entry as a function kept
  std::size_t excluded_functions = 0;     // all steps in excluded files
  std::size_t rows = 0;                   // line rows read, all kinds
  std::size_t statement_rows = 0;         // is_stmt rows, not end_sequence
  std::size_t rows_outside_code = 0;      // statement rows outside PF_X
  std::size_t rows_without_function = 0;  // in code, in no function (thunks)
  std::size_t rows_excluded = 0;          // in excluded files
  std::size_t shared_addresses = 0;       // step addresses used by >1 step
  bool instructions_checked = false;      // a decoder ran for this machine
  std::size_t not_instruction_start = 0;  // step addresses dropped by it
};

class ObjectModel {
 public:
  ObjectModel() = default;
  ObjectModel(const ObjectModel&) = delete;
  ObjectModel& operator=(const ObjectModel&) = delete;
  ObjectModel(ObjectModel&&) = default;
  ObjectModel& operator=(ObjectModel&&) = default;

  // The path it was loaded from, as given.
  const std::string& path() const { return path_; }
  ElfType type() const { return type_; }
  std::uint16_t machine() const { return machine_; }    // e_machine (EM_*)
  unsigned address_size() const { return address_size_; }  // 4 or 8
  Address entry_point() const { return entry_point_; }  // e_entry
  const std::vector<ExecSegment>& exec_segments() const { return exec_segments_; }
  // DT_NEEDED names in order, DT_SONAME, and the search paths of
  // DT_RUNPATH / DT_RPATH split at ':' ($ORIGIN left unexpanded).
  const std::vector<std::string>& needed() const { return needed_; }
  const std::string& soname() const { return soname_; }
  const std::vector<std::string>& runpath() const { return runpath_; }
  const std::vector<std::string>& rpath() const { return rpath_; }
  // 32-bit ARM: the mapping symbols of the symbol table ($a, $t, $d), sorted
  // by address; empty for other machines and for objects without them.
  const std::vector<CodeMapping>& code_mapping() const { return code_mapping_; }

  const std::vector<Unit>& units() const { return units_; }
  // Sorted by entry address, each entry once.
  const std::vector<Function>& functions() const { return functions_; }
  // All steps, grouped per function in function order; within a function
  // sorted by (file name, line, column).
  const std::vector<Step>& steps() const { return steps_; }
  const std::vector<std::string>& files() const { return files_; }
  const ModelStats& stats() const { return stats_; }

  // A function's ranges in DWARF order: the first holds the entry for
  // optimised code split into hot and cold parts.
  Slice<AddressRange> RangesOf(const Function& f) const {
    return Slice<AddressRange>(ranges_.data() + f.first_range, f.range_count);
  }
  Slice<Step> StepsOf(const Function& f) const {
    return Slice<Step>(steps_.data() + f.first_step, f.step_count);
  }
  Slice<Address> AddressesOf(const Step& s) const {
    return Slice<Address>(addresses_.data() + s.first_address, s.address_count);
  }
  const std::string& FileName(FileId id) const;  // "" for kNoFile

  // The function whose entry is `entry`, or null.
  const Function* FunctionAt(Address entry) const;
  // The function whose ranges contain `address`, or null.
  const Function* FunctionContaining(Address address) const;
  // Whether `address` lies in an executable segment.
  bool InCode(Address address) const;

 private:
  friend class ModelLoader;

  std::string path_;
  ElfType type_ = ElfType::kExecutable;
  std::uint16_t machine_ = 0;
  unsigned address_size_ = 8;
  Address entry_point_ = 0;
  std::vector<ExecSegment> exec_segments_;
  std::vector<std::string> needed_;
  std::string soname_;
  std::vector<std::string> runpath_;
  std::vector<std::string> rpath_;
  std::vector<CodeMapping> code_mapping_;

  std::vector<Unit> units_;
  std::vector<Function> functions_;
  std::vector<AddressRange> ranges_;
  std::vector<Step> steps_;
  std::vector<Address> addresses_;
  std::vector<std::string> files_;
  // Every range of every function, sorted by low: (low, high, function).
  struct RangeIndexEntry {
    Address low;
    Address high;
    std::uint32_t function;
  };
  std::vector<RangeIndexEntry> range_index_;
  ModelStats stats_;
};

// Reads the object at `path` into `out` (replacing what it held). On failure
// returns the reason, leaves `out` empty and puts a one-line message naming
// the file into `error`: "cannot open", "not an ELF file", "no debug
// information", ...
[[nodiscard]] ModelStatus LoadObjectModel(const std::string& path,
                                          const ModelOptions& options,
                                          ObjectModel& out, std::string& error);

// Joins a relative `path` to `dir` and removes "." and ".." components and
// doubled slashes without touching the file system ("/a/b/../c" -> "/a/c").
std::string NormalizePath(const std::string& dir, const std::string& path);

}  // namespace dbg

#endif  // DEBUGGER_MODEL_OBJECT_MODEL_H
