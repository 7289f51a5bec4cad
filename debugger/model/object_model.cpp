/*
 * Builds an ObjectModel from one ELF file and its DWARF debug information, for a debugger that
 * needs functions, source files and breakpoint addresses. Load reads the ELF header, executable
 * segments, dynamic entries, function symbols and ARM mapping symbols. It then turns DWARF
 * subprograms into functions, one per entry address, and sets aside discarded copies as ghosts.
 * Statement rows of every line table are filtered by code, function, ghost and file exclusion,
 * sorted, and optionally checked against real instruction starts. BuildSteps finally groups the
 * rows into steps with canonical addresses. The order matters: ReadSymbols needs the machine from
 * ReadElfFacts, ReadFunctions needs the symbols, row reading needs the range index, and the last
 * two stages need rows grouped by function.
 */
#include "debugger/model/object_model.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

#include "debugger/model/instruction_check.h"

namespace dbg {

namespace {

// Owners of the C handles used while loading.
struct FdCloser {
  // The destructor skips a negative descriptor, so a holder of a failed open closes nothing.
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};
struct ElfDeleter {
  void operator()(Elf* e) const { elf_end(e); }
};
struct DwarfDeleter {
  void operator()(Dwarf* d) const { dwarf_end(d); }
};
using ElfPtr = std::unique_ptr<Elf, ElfDeleter>;
using DwarfPtr = std::unique_ptr<Dwarf, DwarfDeleter>;

// Returns the input unchanged when demangling fails, so a C name such as "main" comes back as
// "main". The buffer from __cxa_demangle is malloc-allocated and is released with free.
std::string Demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  if (status == 0 && out) return out.get();
  return mangled;
}

// Formats as lowercase hex with a 0x prefix: 4096 gives "0x1000". A 64-bit value needs at most 19
// bytes with the terminator, which fits in 32.
std::string Hex(Address a) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(a));
  return buf;
}

bool MatchesAny(const std::vector<std::string>& patterns, const std::string& path) {
  for (const std::string& p : patterns)
    if (fnmatch(p.c_str(), path.c_str(), 0) == 0) return true;
  return false;
}

// Splits a colon-separated list and drops empty entries: "a::b:" gives {"a", "b"}.
std::vector<std::string> SplitPaths(const char* list) {
  std::vector<std::string> out;
  std::string cur;
  for (const char* c = list; *c; ++c) {
    if (*c == ':') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += *c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// One statement row kept for a function, before grouping.
struct Row {
  // Index into the model's functions. CheckInstructions overwrites it with kNoFunction to mark a
  // row for removal.
  std::uint32_t function;
  FileId file;
  std::uint32_t line;
  std::uint32_t column;
  Address address;
};

// A function read from a subprogram DIE, before deduplication.
struct RawFunction {
  // Before the ARM Thumb bit is cleared, this may be odd; after that step it is always even on
  // EM_ARM.
  Address entry;
  std::string name;
  // Index into the model's units, which is also the index into cu_dies_.
  std::uint32_t unit;
  FileId decl_file;
  std::uint32_t decl_line;
  std::uint32_t decl_column;
  // Only non-empty ranges are stored, and a function with none is never recorded.
  std::vector<AddressRange> ranges;
  // Discarded copies only: the declarations (file, line) of the functions
  // inlined into it, at any depth.
  std::vector<std::pair<FileId, std::uint32_t>> inlined;
};

}  // namespace

// Builds one ObjectModel; lives for one LoadObjectModel call.
class ModelLoader {
 public:
  // Holds references to options and out, so both must outlive the loader.
  ModelLoader(const std::string& path, const ModelOptions& options, ObjectModel& out)
      : path_(path), options_(options), m_(out) {}

  ModelStatus Load(std::string& error);

 private:
  // Builds the message as "<path>: <what>", for example "/bin/x: not an ELF file", and passes the
  // status through.
  ModelStatus Fail(ModelStatus status, const std::string& what, std::string& error) {
    error = path_ + ": " + what;
    return status;
  }
  bool ReadElfFacts(Elf* elf);
  void ReadSymbols(Elf* elf);
  const char* SymbolAt(Address a) const;
  FileId Intern(const char* name, const std::string& comp_dir);
  bool ReadFunctions(Dwarf* dw, std::string& error);
  void SortRows(std::vector<Row>& rows);
  void CheckInstructions(Elf* elf, std::vector<Row>& rows);
  void BuildSteps(const std::vector<Row>& rows);
  void BuildRangeIndex();
  std::uint32_t FunctionIndexContaining(Address a);

  const std::string path_;  // a copy: the caller may pass out.path()
  const ModelOptions& options_;
  ObjectModel& m_;

  // ELF symbols (functions) sorted by address, names in the ELF string table.
  std::vector<std::pair<Address, const char*>> symbols_;
  // Key is the normalized path and value is its index in the model's files. file_excluded_ runs
  // parallel to that list and is indexed by the same FileId.
  std::unordered_map<std::string, FileId> file_ids_;
  std::vector<bool> file_excluded_;
  // The compile units and their DIEs, in order (valid while the Dwarf lives).
  std::vector<Dwarf_Die> cu_dies_;
  // A discarded copy of a function whose range (from a tombstone) lies in
  // executable memory: where address 0 is code, as in Cortex-M firmware
  // linked with --gc-sections, its line rows land on the code of other
  // functions. Its unit, its range and its source lines [first, end) in
  // its declaration's file (up to the next function with code declared
  // there), and those of each function inlined into it.
  struct Ghost {
    // Index of the unit whose line program the copy's rows come from; only rows of that unit can
    // match.
    std::uint32_t unit;
    AddressRange range;
    struct Lines {
      FileId file;
      // A half-open range. end stays 0xFFFFFFFF when no later function of the unit is declared in
      // that file.
      std::uint32_t first, end;
    };
    std::vector<Lines> lines;  // its own, and those of the functions inlined into it
  };
  std::vector<Ghost> ghosts_;
  bool IsGhostRow(std::uint32_t unit, Address a, FileId file, std::uint32_t line) const;
  // Position in the range index of the last lookup hit. BuildRangeIndex resets it, because
  // re-sorting moves entries.
  std::size_t last_range_ = 0;
};

namespace {

// Whether an address is a tombstone of discarded code (0 or all ones).
bool IsTombstone(Address a, unsigned address_size) {
  // A 4-byte object treats 0, 0xFFFFFFFF and 0xFFFFFFFE as tombstones. An 8-byte object uses the
  // all-ones 64-bit value and that value minus one.
  Address ones = address_size == 4 ? 0xFFFFFFFFull : ~Address(0);
  return a == 0 || a == ones || a == ones - 1;
}

}  // namespace

// Fails only when the ELF header or the program header count cannot be read; an individual
// unreadable program header is skipped.
bool ModelLoader::ReadElfFacts(Elf* elf) {
  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf, &ehdr) == nullptr) return false;
  // Load has already rejected every type other than ET_EXEC and ET_DYN, so anything that is not
  // ET_DYN here is an executable.
  m_.type_ = ehdr.e_type == ET_DYN ? ElfType::kSharedObject : ElfType::kExecutable;
  m_.machine_ = ehdr.e_machine;
  m_.address_size_ = gelf_getclass(elf) == ELFCLASS32 ? 4 : 8;
  m_.entry_point_ = ehdr.e_entry;

  std::size_t phnum = 0;
  if (elf_getphdrnum(elf, &phnum) != 0) return false;
  for (std::size_t i = 0; i < phnum; ++i) {
    GElf_Phdr ph;
    if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr) continue;
    // Only loadable, executable segments with memory are kept, and these define InCode. File size
    // may be below memory size, and CheckInstructions clips to the file size.
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0 && ph.p_memsz > 0)
      m_.exec_segments_.push_back({ph.p_vaddr, ph.p_memsz, ph.p_offset, ph.p_filesz});
  }

  // The dynamic section: needed libraries and search paths.
  Elf_Scn* scn = nullptr;
  while ((scn = elf_nextscn(elf, scn)) != nullptr) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_DYNAMIC) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    // An entry size of zero would divide by zero below.
    if (data == nullptr || sh.sh_entsize == 0) continue;
    std::size_t count = sh.sh_size / sh.sh_entsize;
    for (std::size_t i = 0; i < count; ++i) {
      GElf_Dyn dyn;
      if (gelf_getdyn(data, static_cast<int>(i), &dyn) == nullptr) break;
      // DT_NULL ends the dynamic array, and later entries are padding.
      if (dyn.d_tag == DT_NULL) break;
      if (dyn.d_tag != DT_NEEDED && dyn.d_tag != DT_RUNPATH && dyn.d_tag != DT_RPATH &&
          dyn.d_tag != DT_SONAME)
        continue;
      // The string offsets index the string table named by the section's sh_link.
      const char* s = elf_strptr(elf, sh.sh_link, dyn.d_un.d_val);
      if (s == nullptr) continue;
      if (dyn.d_tag == DT_NEEDED) m_.needed_.push_back(s);
      if (dyn.d_tag == DT_SONAME) m_.soname_ = s;
      // If more than one entry appears, the last one read replaces the earlier lists.
      if (dyn.d_tag == DT_RUNPATH) m_.runpath_ = SplitPaths(s);
      if (dyn.d_tag == DT_RPATH) m_.rpath_ = SplitPaths(s);
    }
  }
  return true;
}

// Tries SHT_SYMTAB first and stops there if it yields any function symbol; otherwise it also reads
// SHT_DYNSYM. Mapping symbols come only from SHT_SYMTAB.
void ModelLoader::ReadSymbols(Elf* elf) {
  // The full symbol table when present, else the dynamic one.
  for (Elf64_Word want : {SHT_SYMTAB, SHT_DYNSYM}) {
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf, scn)) != nullptr) {
      GElf_Shdr sh;
      if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != want) continue;
      Elf_Data* data = elf_getdata(scn, nullptr);
      if (data == nullptr || sh.sh_entsize == 0) continue;
      std::size_t count = sh.sh_size / sh.sh_entsize;
      for (std::size_t i = 0; i < count; ++i) {
        GElf_Sym sym;
        if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) break;
        if (m_.machine_ == EM_ARM && want == SHT_SYMTAB && GELF_ST_TYPE(sym.st_info) == STT_NOTYPE &&
            sym.st_shndx != SHN_UNDEF) {
          // Mapping symbols of code sections: "$a", "$t", "$d", optionally
          // followed by ".anything".
          const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
          GElf_Shdr in;
          // Indexes at or above SHN_LORESERVE, such as SHN_ABS, have no section header.
          Elf_Scn* home = sym.st_shndx < SHN_LORESERVE ? elf_getscn(elf, sym.st_shndx) : nullptr;
          // Checking name[1] first keeps a bare "$" from reading past its terminator. "$t" and
          // "$t.foo" pass, but "$ta" fails. The section must be executable, so "$d" in a data
          // section is not recorded.
          if (name != nullptr && name[0] == '$' && name[1] != '\0' && (name[2] == '\0' || name[2] == '.') &&
              home != nullptr && gelf_getshdr(home, &in) != nullptr && (in.sh_flags & SHF_EXECINSTR) != 0) {
            if (name[1] == 'a') m_.code_mapping_.push_back({sym.st_value, CodeKind::kArm});
            if (name[1] == 't') m_.code_mapping_.push_back({sym.st_value, CodeKind::kThumb});
            if (name[1] == 'd') m_.code_mapping_.push_back({sym.st_value, CodeKind::kData});
          }
          // An STT_NOTYPE symbol is never a function symbol, so nothing more is done with it.
          continue;
        }
        if (GELF_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF) continue;
        const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
        if (name == nullptr || *name == '\0') continue;
        Address a = sym.st_value;
        // An odd Thumb symbol value such as 0x8001 becomes 0x8000, matching the DWARF entries
        // cleared in ReadFunctions.
        if (m_.machine_ == EM_ARM) a &= ~Address(1);  // the Thumb bit
        symbols_.emplace_back(a, name);
      }
    }
    if (!symbols_.empty()) break;
  }
  // The sort is stable so that aliases at one address keep table order, and SymbolAt relies on
  // this to break ties.
  std::stable_sort(symbols_.begin(), symbols_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The instruction checker expects mapping symbols sorted by address.
  std::stable_sort(m_.code_mapping_.begin(), m_.code_mapping_.end(),
                   [](const CodeMapping& a, const CodeMapping& b) { return a.address < b.address; });
}

// Scans all aliases at exactly `a`. A "_Z" name replaces a plain one but not another "_Z" name, so
// the first mangled alias in table order wins: with "foo" then "_ZN1a3fooEv", the second is
// returned. Returns nullptr when no symbol sits at `a`.
const char* ModelLoader::SymbolAt(Address a) const {
  auto it = std::lower_bound(symbols_.begin(), symbols_.end(), a,
                             [](const auto& s, Address v) { return s.first < v; });
  // Prefer a mangled name (it carries the qualification) among aliases.
  const char* best = nullptr;
  for (; it != symbols_.end() && it->first == a; ++it) {
    if (best == nullptr || (std::strncmp(it->second, "_Z", 2) == 0 &&
                            std::strncmp(best, "_Z", 2) != 0))
      best = it->second;
  }
  return best;
}

// The first call for a normalized path fixes its id and its exclusion; later calls only look it
// up. "../inc/x.h" under "/src/app" becomes "/src/inc/x.h". A null name gives kNoFile and is not
// recorded.
FileId ModelLoader::Intern(const char* name, const std::string& comp_dir) {
  if (name == nullptr) return kNoFile;
  std::string full = NormalizePath(comp_dir, name);
  auto it = file_ids_.find(full);
  if (it != file_ids_.end()) return it->second;
  FileId id = static_cast<FileId>(m_.files_.size());
  // Include patterns override both the exclude patterns and the system-header rule.
  bool kept = MatchesAny(options_.include_patterns, full) ||
              (!MatchesAny(options_.exclude_patterns, full) &&
               !(options_.exclude_system_headers && IsSystemHeader(full)));
  file_excluded_.push_back(!kept);
  file_ids_.emplace(full, id);
  m_.files_.push_back(std::move(full));
  return id;
}

namespace {

struct FuncCollector {
  std::vector<Dwarf_Die> dies;
};

// Callback for dwarf_getfuncs. It copies each subprogram DIE by value and asks the walk to
// continue.
int CollectFunction(Dwarf_Die* die, void* arg) {
  static_cast<FuncCollector*>(arg)->dies.push_back(*die);
  return DWARF_CB_OK;
}

// Gives an empty string when no string value is obtained.
std::string AttrString(Dwarf_Die* die, unsigned name) {
  Dwarf_Attribute attr;
  const char* s = dwarf_formstring(dwarf_attr(die, name, &attr));
  return s ? s : "";
}

}  // namespace

// Reads every compile unit's subprograms with code into RawFunctions. It records ghosts for
// tombstoned copies whose ranges lie in code, then fills the model's functions sorted by entry,
// one per entry, each with a contiguous run of ranges. Returns false with `error` set on malformed
// DWARF.
bool ModelLoader::ReadFunctions(Dwarf* dw, std::string& error) {
  std::vector<RawFunction> raw;
  Dwarf_CU* cu = nullptr;
  Dwarf_Half version = 0;
  uint8_t unit_type = 0;
  Dwarf_Die cudie;
  Dwarf_Die subdie;
  int rc;
  // dwarf_get_units returns 0 per unit, 1 at the end and -1 on error, which is tested after the
  // loop.
  while ((rc = dwarf_get_units(dw, cu, &cu, &version, &unit_type, &cudie, &subdie)) == 0) {
    // Type units carry no code; partial units are reached through the units
    // that import them.
    if (dwarf_tag(&cudie) != DW_TAG_compile_unit) continue;
    // units_ and cu_dies_ grow together, so this index addresses both; Load later uses it as `u`.
    std::uint32_t unit_index = static_cast<std::uint32_t>(m_.units_.size());
    Unit unit;
    const char* name = dwarf_diename(&cudie);
    unit.name = name ? name : "";
    unit.comp_dir = AttrString(&cudie, DW_AT_comp_dir);
    unit.path = unit.name.empty() ? "" : NormalizePath(unit.comp_dir, unit.name);
    m_.units_.push_back(std::move(unit));
    cu_dies_.push_back(cudie);
    // The reference is taken after the push and used only within this unit's iteration.
    const std::string& comp_dir = m_.units_.back().comp_dir;

    FuncCollector collected;
    if (dwarf_getfuncs(&cudie, CollectFunction, &collected, 0) < 0) {
      error = path_ + ": bad debug information: " + dwarf_errmsg(-1);
      return false;
    }
    for (Dwarf_Die& die : collected.dies) {
      RawFunction f;
      // Ranges in DWARF order.
      Dwarf_Addr base = 0, start = 0, end = 0;
      ptrdiff_t off = 0;
      // A negative return from dwarf_ranges ends the loop like the end does, keeping the ranges
      // read so far.
      while ((off = dwarf_ranges(&die, off, &base, &start, &end)) > 0) {
        if (end > start) f.ranges.push_back({start, end});
      }
      if (f.ranges.empty()) continue;  // a declaration or an abstract instance
      ++m_.stats_.subprograms_with_code;

      // Entry: DW_AT_entry_pc, else DW_AT_low_pc, else the first range (not
      // the lowest: a cold part in .text.unlikely lies below the hot one).
      Dwarf_Addr low = 0;
      bool has_low = dwarf_lowpc(&die, &low) == 0;
      Dwarf_Attribute attr;
      // Without DW_AT_low_pc, the first range in DWARF order is the entry.
      Dwarf_Addr entry = has_low ? low : f.ranges.front().low;
      if (dwarf_attr(&die, DW_AT_entry_pc, &attr) != nullptr) {
        Dwarf_Addr a = 0;
        Dwarf_Word offset = 0;
        // These forms carry an address; any other form is read as an offset below.
        if (dwarf_whatform(&attr) == DW_FORM_addr || dwarf_whatform(&attr) == DW_FORM_addrx ||
            dwarf_whatform(&attr) == DW_FORM_addrx1 || dwarf_whatform(&attr) == DW_FORM_addrx2 ||
            dwarf_whatform(&attr) == DW_FORM_addrx4) {
          if (dwarf_formaddr(&attr, &a) == 0) entry = a;
        } else if (dwarf_formudata(&attr, &offset) == 0) {
          // DWARF 5: an offset from the entity's base address.
          entry = (has_low ? low : f.ranges.front().low) + offset;
        }
      }
      if (m_.machine_ == EM_ARM) {
        // The assembler writes a Thumb function's low_pc (and so its range)
        // as its symbol value, with the Thumb bit set; code starts on the
        // even address below.
        entry &= ~Dwarf_Addr(1);
        for (AddressRange& r : f.ranges) {
          // A Thumb range [0x8001, 0x8041) becomes [0x8000, 0x8040).
          r.low &= ~Address(1);
          r.high &= ~Address(1);
        }
      }
      f.entry = entry;
      f.unit = unit_index;

      Dwarf_Attribute name_attr;
      // dwarf_attr_integrate follows DW_AT_abstract_origin and DW_AT_specification, so out-of-line
      // instances and member definitions also find their linkage name.
      const char* linkage = dwarf_formstring(dwarf_attr_integrate(&die, DW_AT_linkage_name, &name_attr));
      if (linkage == nullptr)
        linkage = dwarf_formstring(dwarf_attr_integrate(&die, DW_AT_MIPS_linkage_name, &name_attr));
      if (linkage != nullptr) {
        f.name = Demangle(linkage);
      } else if (const char* sym = SymbolAt(entry)) {
        f.name = Demangle(sym);
      } else if (const char* n = dwarf_diename(&die)) {
        f.name = n;
      } else {
        // For example, "<function at 0x1000>".
        f.name = "<function at " + Hex(entry) + ">";
      }

      f.decl_file = Intern(dwarf_decl_file(&die), comp_dir);
      int line = 0, column = 0;
      // A missing or non-positive declaration line or column is stored as 0.
      f.decl_line = dwarf_decl_line(&die, &line) == 0 && line > 0 ? line : 0;
      f.decl_column = dwarf_decl_column(&die, &column) == 0 && column > 0 ? column : 0;
      // Only a discarded copy whose tombstone entry falls in an executable segment can have rows
      // landing on real code, so only those collect their inlined declarations.
      if (IsTombstone(entry, m_.address_size_) && m_.InCode(entry)) {
        // The inlined subroutines of a discarded copy whose rows may land
        // on code, depth first.
        std::vector<Dwarf_Die> stack;
        Dwarf_Die child;
        if (dwarf_child(&die, &child) == 0) stack.push_back(child);
        // Walks the whole subtree under the DIE and stops after 4096 recorded inlined subroutines.
        while (!stack.empty() && f.inlined.size() < 4096) {
          Dwarf_Die d = stack.back();
          stack.pop_back();
          Dwarf_Die next;
          // The sibling is pushed before the child, so the child is popped first, which gives
          // depth-first order.
          if (dwarf_siblingof(&d, &next) == 0) stack.push_back(next);
          if (dwarf_child(&d, &child) == 0) stack.push_back(child);
          int inlined_line = 0;
          if (dwarf_tag(&d) == DW_TAG_inlined_subroutine && dwarf_decl_line(&d, &inlined_line) == 0 &&
              inlined_line > 0)
            f.inlined.emplace_back(Intern(dwarf_decl_file(&d), comp_dir), static_cast<std::uint32_t>(inlined_line));
        }
      }
      raw.push_back(std::move(f));
    }
  }
  if (rc < 0) {
    error = path_ + ": bad debug information: " + dwarf_errmsg(-1);
    return false;
  }
  m_.stats_.units = m_.units_.size();

  // Drop discarded copies, then keep the first function read per entry.
  std::vector<std::uint32_t> order;
  order.reserve(raw.size());
  for (std::uint32_t i = 0; i < raw.size(); ++i) {
    // Tombstoned entries and entries outside executable memory are counted as discarded. Each of
    // their ranges that starts at a tombstone and whose last byte, high - 1, is in code becomes a
    // ghost. For example, [0, 0x40) in firmware with code at 0 qualifies.
    if (IsTombstone(raw[i].entry, m_.address_size_) || !m_.InCode(raw[i].entry)) {
      ++m_.stats_.discarded_functions;
      for (const AddressRange& range : raw[i].ranges) {
        if (!IsTombstone(range.low, m_.address_size_) || !m_.InCode(range.high - 1)) continue;
        Ghost ghost{raw[i].unit, range, {}};
        std::vector<std::pair<FileId, std::uint32_t>> starts = raw[i].inlined;
        // The copy's own declaration is appended after those of its inlined functions.
        starts.emplace_back(raw[i].decl_file, raw[i].decl_line);
        for (const auto& [file, first] : starts) {
          if (file == kNoFile) continue;
          Ghost::Lines lines{file, first, 0xFFFFFFFFu};
          for (const RawFunction& other : raw)
            if (other.unit == ghost.unit && other.decl_file == file && other.decl_line > first)
              lines.end = std::min(lines.end, other.decl_line);
          ghost.lines.push_back(lines);
        }
        ghosts_.push_back(std::move(ghost));
      }
      continue;
    }
    order.push_back(i);
  }
  // The sort is stable, so among equal entries the one read first leads and is the one kept below.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return raw[a].entry < raw[b].entry; });
  for (std::size_t k = 0; k < order.size(); ++k) {
    RawFunction& r = raw[order[k]];
    // functions_ is filled in entry order, so a duplicate can only equal the last entry added.
    if (!m_.functions_.empty() && m_.functions_.back().entry == r.entry) {
      ++m_.stats_.duplicate_functions;
      continue;
    }
    Function f;
    f.entry = r.entry;
    f.name = std::move(r.name);
    f.unit = r.unit;
    f.decl_file = r.decl_file;
    f.decl_line = r.decl_line;
    f.decl_column = r.decl_column;
    // Each function's ranges are contiguous in ranges_. Ranges whose low end is outside code are
    // dropped, so range_count can be smaller than the DWARF count, or zero.
    f.first_range = static_cast<std::uint32_t>(m_.ranges_.size());
    for (const AddressRange& range : r.ranges)
      if (m_.InCode(range.low)) m_.ranges_.push_back(range);
    f.range_count = static_cast<std::uint32_t>(m_.ranges_.size()) - f.first_range;
    m_.functions_.push_back(std::move(f));
  }
  return true;
}

// A row of `unit` at `a` that comes from a discarded copy's line program
// (its addresses restart at the tombstone): inside the copy's range, on the
// copy's own source lines or those of a function inlined into it. (A kept
// function of the same unit in that range that inlines the same function
// loses those rows too.)
bool ModelLoader::IsGhostRow(std::uint32_t unit, Address a, FileId file, std::uint32_t line) const {
  // A linear scan over all ghosts. A row matches when it has the same unit, an address in the
  // ghost range, and a file and line inside any of the ghost's Lines.
  for (const Ghost& g : ghosts_) {
    if (g.unit != unit || !g.range.Contains(a)) continue;
    for (const Ghost::Lines& l : g.lines)
      if (file == l.file && line >= l.first && line < l.end) return true;
  }
  return false;
}

// Adds one entry per function range, sorted by low end, with overlapping ranges left as they are.
// It is called before the rows are read and again after the functions are renumbered.
void ModelLoader::BuildRangeIndex() {
  m_.range_index_.clear();
  for (std::uint32_t i = 0; i < m_.functions_.size(); ++i)
    for (const AddressRange& r : m_.RangesOf(m_.functions_[i]))
      m_.range_index_.push_back({r.low, r.high, i});
  std::sort(m_.range_index_.begin(), m_.range_index_.end(),
            [](const auto& a, const auto& b) { return a.low < b.low; });
  last_range_ = 0;
}

constexpr std::uint32_t kNoFunction = 0xFFFFFFFFu;

// After the cached hit fails, upper_bound finds the first entry whose low is above `a`, and only
// the entry before it is tested. With [0x100, 0x180) for function 3 and [0x200, 0x240) for
// function 7, 0x1f0 gives kNoFunction and 0x210 gives 7.
std::uint32_t ModelLoader::FunctionIndexContaining(Address a) {
  const auto& index = m_.range_index_;
  // Rows come in address order within a sequence: try the last hit first.
  if (last_range_ < index.size() && a >= index[last_range_].low && a < index[last_range_].high)
    return index[last_range_].function;
  auto it = std::upper_bound(index.begin(), index.end(), a,
                             [](Address v, const auto& e) { return v < e.low; });
  if (it == index.begin()) return kNoFunction;
  --it;
  if (a >= it->high) return kNoFunction;
  last_range_ = static_cast<std::size_t>(it - index.begin());
  return it->function;
}

ModelStatus ModelLoader::Load(std::string& error) {
  // Clears whatever `out` held before, so nothing from an earlier load survives.
  m_ = ObjectModel();
  m_.path_ = path_;

  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ModelStatus::kCannotOpen, std::string("cannot open: ") + std::strerror(errno), error);
  FdCloser closer{fd};
  // libelf requires elf_version before elf_begin.
  elf_version(EV_CURRENT);
  ElfPtr elf(elf_begin(fd, ELF_C_READ_MMAP, nullptr));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) {
    // A directory or an unreadable file also ends here.
    return Fail(ModelStatus::kNotElf, "not an ELF file", error);
  }
  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf.get(), &ehdr) == nullptr)
    return Fail(ModelStatus::kNotElf, "not an ELF file (bad header)", error);
  // Relocatable objects and core files are rejected.
  if (ehdr.e_type != ET_EXEC && ehdr.e_type != ET_DYN)
    return Fail(ModelStatus::kUnsupported, "not an executable or shared library", error);
  if (!ReadElfFacts(elf.get()))
    return Fail(ModelStatus::kNotElf, std::string("bad ELF program headers: ") + elf_errmsg(-1), error);
  // Must follow ReadElfFacts, because it tests machine_ to handle ARM symbols.
  ReadSymbols(elf.get());

  DwarfPtr dw(dwarf_begin_elf(elf.get(), DWARF_C_READ, nullptr));
  if (!dw) {
    // libdw refuses objects without .debug_info; tell that apart from a
    // broken one by the section's presence.
    std::size_t shstrndx = 0;
    bool has_info = false;
    if (elf_getshdrstrndx(elf.get(), &shstrndx) == 0) {
      Elf_Scn* scn = nullptr;
      while ((scn = elf_nextscn(elf.get(), scn)) != nullptr) {
        GElf_Shdr sh;
        if (gelf_getshdr(scn, &sh) == nullptr) continue;
        const char* n = elf_strptr(elf.get(), shstrndx, sh.sh_name);
        if (n && (std::strcmp(n, ".debug_info") == 0 || std::strcmp(n, ".zdebug_info") == 0))
          has_info = true;
      }
    }
    ModelStatus status = has_info ? ModelStatus::kBadDebugInfo : ModelStatus::kNoDebugInfo;
    std::string what = has_info ? std::string("bad debug information: ") + dwarf_errmsg(-1)
                                : "no debug information";
    // Drops the header facts and symbols already stored, so a failed load leaves an empty model
    // apart from the error.
    m_ = ObjectModel();
    return Fail(status, what, error);
  }

  std::string message;
  if (!ReadFunctions(dw.get(), message)) {
    m_ = ObjectModel();
    error = message;
    return ModelStatus::kBadDebugInfo;
  }
  // Reached when every unit is a type or partial unit.
  if (m_.units_.empty()) {
    m_ = ObjectModel();
    return Fail(ModelStatus::kNoDebugInfo, "no debug information", error);
  }
  // FunctionIndexContaining in the row loop below needs this index.
  BuildRangeIndex();

  // Statement rows of every unit, kept when in code, in a function and in a
  // file that is not excluded. Reserved once for all rows (an upper bound):
  // growing by doubling could hold twice the rows at the peak.
  std::vector<Row> rows;
  std::size_t all_rows = 0;
  for (Dwarf_Die& cudie : cu_dies_) {
    Dwarf_Lines* lines = nullptr;
    std::size_t nlines = 0;
    if (dwarf_getsrclines(&cudie, &lines, &nlines) == 0) all_rows += nlines;
  }
  rows.reserve(all_rows);
  // Counts, per function, the rows dropped for excluded files; these decide which functions are
  // left out later.
  std::vector<std::uint32_t> excluded_rows(m_.functions_.size(), 0);
  for (std::size_t u = 0; u < cu_dies_.size(); ++u) {
    Dwarf_Lines* lines = nullptr;
    std::size_t nlines = 0;
    if (dwarf_getsrclines(&cu_dies_[u], &lines, &nlines) != 0) continue;  // a unit without lines
    const std::string& comp_dir = m_.units_[u].comp_dir;
    // The unit's file table index -> interned id, filled on first use.
    Dwarf_Files* unit_files = nullptr;
    std::vector<FileId> file_map;
    // Counts every row, including end-of-sequence and non-statement rows.
    m_.stats_.rows += nlines;
    for (std::size_t i = 0; i < nlines; ++i) {
      Dwarf_Line* line = dwarf_onesrcline(lines, i);
      if (line == nullptr) continue;
      bool flag = false;
      // An end-of-sequence row marks the address after the last instruction, not a place to stop.
      if (dwarf_lineendsequence(line, &flag) != 0 || flag) continue;
      if (dwarf_linebeginstatement(line, &flag) != 0 || !flag) continue;
      ++m_.stats_.statement_rows;
      Dwarf_Addr addr = 0;
      if (dwarf_lineaddr(line, &addr) != 0) continue;
      if (IsTombstone(addr, m_.address_size_) || !m_.InCode(addr)) {
        ++m_.stats_.rows_outside_code;
        continue;
      }
      std::uint32_t fn = FunctionIndexContaining(addr);
      if (fn == kNoFunction) {
        ++m_.stats_.rows_without_function;
        continue;
      }
      Dwarf_Files* files = nullptr;
      std::size_t idx = 0;
      if (dwarf_line_file(line, &files, &idx) != 0) continue;
      // A different file table means the cached indices no longer apply.
      if (files != unit_files) {
        unit_files = files;
        file_map.clear();
      }
      // kNoFile - 1 marks "not yet interned", which is distinct from the kNoFile returned for a
      // null name.
      if (idx >= file_map.size()) file_map.resize(idx + 1, kNoFile - 1);
      if (file_map[idx] == kNoFile - 1)
        file_map[idx] = Intern(dwarf_filesrc(files, idx, nullptr, nullptr), comp_dir);
      FileId file = file_map[idx];
      // Rows whose file has no name are dropped without being counted.
      if (file == kNoFile) continue;
      int lineno = 0, col = 0;
      dwarf_lineno(line, &lineno);
      dwarf_linecol(line, &col);
      if (!ghosts_.empty() &&
          IsGhostRow(static_cast<std::uint32_t>(u), addr, file, static_cast<std::uint32_t>(lineno > 0 ? lineno : 0))) {
        ++m_.stats_.rows_outside_code;
        continue;
      }
      if (file_excluded_[file]) {
        ++m_.stats_.rows_excluded;
        ++excluded_rows[fn];
        continue;
      }
      // Negative line or column numbers are stored as 0.
      rows.push_back({fn, file, static_cast<std::uint32_t>(lineno > 0 ? lineno : 0),
                      static_cast<std::uint32_t>(col > 0 ? col : 0), addr});
    }
  }

  // libdw's line tables are the biggest allocation of a load: let them go
  // before the steps are built.
  cu_dies_.clear();
  // cu_dies_ is cleared first because its DIEs point into this Dwarf's memory.
  dw.reset();

  // Rows must be grouped by function for both CheckInstructions and BuildSteps.
  SortRows(rows);
  if (options_.check_instructions) CheckInstructions(elf.get(), rows);

  // Leave out functions whose rows were all in excluded files.
  std::vector<std::uint32_t> kept_rows(m_.functions_.size(), 0);
  for (const Row& r : rows) ++kept_rows[r.function];
  std::vector<std::uint32_t> remap(m_.functions_.size(), kNoFunction);
  std::vector<Function> functions;
  std::vector<AddressRange> ranges;
  functions.reserve(m_.functions_.size());
  for (std::uint32_t i = 0; i < m_.functions_.size(); ++i) {
    // A function is dropped only when all of its rows were excluded. With 0 kept and 3 excluded
    // rows it is dropped; with 0 and 0 it stays.
    if (kept_rows[i] == 0 && excluded_rows[i] > 0) {
      ++m_.stats_.excluded_functions;
      continue;
    }
    remap[i] = static_cast<std::uint32_t>(functions.size());
    Function f = std::move(m_.functions_[i]);
    std::uint32_t first = static_cast<std::uint32_t>(ranges.size());
    // Copies the surviving functions' ranges into a compact array.
    for (std::uint32_t k = 0; k < f.range_count; ++k) ranges.push_back(m_.ranges_[f.first_range + k]);
    f.first_range = first;
    functions.push_back(std::move(f));
  }
  m_.functions_ = std::move(functions);
  m_.ranges_ = std::move(ranges);
  m_.ranges_.shrink_to_fit();
  // remap increases over the kept functions, so the row order survives. No row refers to a dropped
  // function, since those had no kept rows.
  for (Row& r : rows) r.function = remap[r.function];  // keeps the order
  // Rebuilt because function indices have changed.
  BuildRangeIndex();

  BuildSteps(rows);
  return ModelStatus::kOk;
}

// Without the raw image or a decoder for this machine, it returns with instructions_checked left
// false and the rows untouched.
void ModelLoader::CheckInstructions(Elf* elf, std::vector<Row>& rows) {
  std::size_t image_size = 0;
  const char* image = elf_rawfile(elf, &image_size);
  InstructionChecker checker(m_.machine_, &m_.code_mapping_);
  if (image == nullptr || !checker.available()) return;
  m_.stats_.instructions_checked = true;

  // Rows are sorted by function: check one function's addresses at a time.
  std::vector<Address> wanted;
  std::vector<bool> starts;
  bool any_bad = false;
  for (std::size_t i = 0; i < rows.size();) {
    const std::uint32_t fn = rows[i].function;
    std::size_t j = i;
    wanted.clear();
    for (; j < rows.size() && rows[j].function == fn; ++j) wanted.push_back(rows[j].address);
    std::sort(wanted.begin(), wanted.end());
    // MarkStarts needs `wanted` ascending, and duplicates would waste entries.
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    // MarkStarts only sets entries to true, so the results of all of a function's ranges
    // accumulate in one vector.
    starts.assign(wanted.size(), false);
    for (const AddressRange& range : m_.RangesOf(m_.functions_[fn])) {
      // The range's bytes in the file, through its executable segment.
      const ExecSegment* seg = nullptr;
      // If several segments contain the address, the last one wins.
      for (const ExecSegment& s : m_.exec_segments_)
        if (s.Contains(range.low)) seg = &s;
      if (seg == nullptr) continue;
      // With a segment at vaddr 0x1000, offset 0 and filesz 0x800, the range [0x1700, 0x1900)
      // gives rel 0x700, size min(0x200, 0x100) = 0x100 and off 0x700.
      std::uint64_t rel = range.low - seg->vaddr;
      if (rel >= seg->filesz) continue;
      std::uint64_t size = std::min<std::uint64_t>(range.high - range.low, seg->filesz - rel);
      std::uint64_t off = seg->offset + rel;
      if (off >= image_size) continue;
      size = std::min<std::uint64_t>(size, image_size - off);
      checker.MarkStarts(reinterpret_cast<const std::uint8_t*>(image) + off, size, range.low,
                         wanted, starts);
    }
    // An address that no range marked as a start has every row marking it cleared. A function with
    // no file bytes found therefore loses all its rows.
    for (std::size_t k = 0; k < wanted.size(); ++k) {
      if (starts[k]) continue;
      ++m_.stats_.not_instruction_start;
      any_bad = true;
      for (std::size_t r = i; r < j; ++r)
        if (rows[r].address == wanted[k]) rows[r].function = kNoFunction;
    }
    i = j;
  }
  // One erase at the end. remove_if keeps the relative order, so the rows stay sorted.
  if (any_bad)
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [](const Row& r) { return r.function == kNoFunction; }),
               rows.end());
}

// Sorts by function, then file name, line, column and address, then removes exact duplicates. With
// files {"/b.c", "/a.c"}, the rank is {1, 0}, so "/a.c" rows come first despite having id 1.
void ModelLoader::SortRows(std::vector<Row>& rows) {
  // Files ordered by name, so that steps sort by file name.
  std::vector<std::uint32_t> by_name(m_.files_.size());
  for (std::uint32_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
  std::sort(by_name.begin(), by_name.end(),
            [&](std::uint32_t a, std::uint32_t b) { return m_.files_[a] < m_.files_[b]; });
  std::vector<std::uint32_t> rank(m_.files_.size());
  for (std::uint32_t i = 0; i < by_name.size(); ++i) rank[by_name[i]] = i;

  std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    if (a.function != b.function) return a.function < b.function;
    if (a.file != b.file) return rank[a.file] < rank[b.file];
    if (a.line != b.line) return a.line < b.line;
    if (a.column != b.column) return a.column < b.column;
    return a.address < b.address;
  });
  rows.erase(std::unique(rows.begin(), rows.end(),
                         [](const Row& a, const Row& b) {
                           return a.function == b.function && a.file == b.file &&
                                  a.line == b.line && a.column == b.column &&
                                  a.address == b.address;
                         }),
             rows.end());
}

// Consecutive rows with the same function, file, line and column form one Step. Each step's
// addresses are contiguous and ascending in addresses_, and each function's steps are contiguous
// from first_step. Then a missing declaration is filled in and each step gets its canonical
// address.
void ModelLoader::BuildSteps(const std::vector<Row>& rows) {
  // Exact sizes up front: no growth and no shrinking copy at the peak.
  m_.addresses_.reserve(rows.size());
  std::size_t groups = 0;
  // Uses the same grouping test as the loop below, so the reservation is exact.
  for (std::size_t k = 0; k < rows.size(); ++k)
    groups += k == 0 || rows[k].function != rows[k - 1].function ||
              rows[k].file != rows[k - 1].file || rows[k].line != rows[k - 1].line ||
              rows[k].column != rows[k - 1].column;
  m_.steps_.reserve(groups);

  std::vector<Address> all;                       // addresses of one function
  std::vector<std::pair<Address, std::uint32_t>> uses;  // address -> steps using it
  std::vector<std::uint32_t> order;
  std::vector<Address> claimed;
  std::size_t i = 0;
  // Every function is visited, so a function without rows gets step_count 0 at the current end.
  for (std::uint32_t fn = 0; fn < m_.functions_.size(); ++fn) {
    Function& f = m_.functions_[fn];
    f.first_step = static_cast<std::uint32_t>(m_.steps_.size());
    std::size_t fn_first_address = m_.addresses_.size();
    for (; i < rows.size() && rows[i].function == fn;) {
      Step s;
      s.file = rows[i].file;
      s.line = rows[i].line;
      s.column = rows[i].column;
      s.first_address = static_cast<std::uint32_t>(m_.addresses_.size());
      std::size_t j = i;
      for (; j < rows.size() && rows[j].function == fn && rows[j].file == s.file &&
             rows[j].line == s.line && rows[j].column == s.column;
           ++j)
        m_.addresses_.push_back(rows[j].address);
      s.address_count = static_cast<std::uint32_t>(j - i);
      m_.steps_.push_back(s);
      i = j;
    }
    f.step_count = static_cast<std::uint32_t>(m_.steps_.size()) - f.first_step;
    if (f.step_count == 0) continue;
    if (f.decl_file == kNoFile) {
      // No declaration position (lambdas): the first step at the entry.
      for (const Step& s : m_.StepsOf(f)) {
        Slice<Address> a = m_.AddressesOf(s);
        // Rows sort by address last, so each step's addresses ascend and binary_search applies.
        if (std::binary_search(a.begin(), a.end(), f.entry)) {
          f.decl_file = s.file;
          f.decl_line = s.line;
          f.decl_column = s.column;
          break;
        }
      }
    }

    // Canonical addresses: how many steps use each address of the function.
    all.assign(m_.addresses_.begin() + fn_first_address, m_.addresses_.end());
    std::sort(all.begin(), all.end());
    uses.clear();
    // Builds pairs of (address, number of steps listing it), sorted by address. Duplicate rows
    // were removed, so a step lists an address at most once.
    for (Address a : all) {
      if (!uses.empty() && uses.back().first == a)
        ++uses.back().second;
      else
        uses.emplace_back(a, 1);
    }
    // The address always exists in `uses`, because it comes from this function's own steps.
    auto count_of = [&](Address a) {
      return std::lower_bound(uses.begin(), uses.end(), std::make_pair(a, std::uint32_t(0)))->second;
    };
    for (const auto& u : uses)
      if (u.second > 1) ++m_.stats_.shared_addresses;
    // Steps with fewer addresses choose first: they have less choice.
    order.resize(f.step_count);
    for (std::uint32_t k = 0; k < f.step_count; ++k) order[k] = f.first_step + k;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return m_.steps_[a].address_count < m_.steps_[b].address_count;
    });
    claimed.clear();
    // Example: addresses 0x10 (2 users, claimed), 0x14 (2 users, free) and 0x18 (1 user, free).
    // 0x10 starts as best, 0x14 wins as the free one, and 0x18 wins with fewer users.
    for (std::uint32_t k : order) {
      Step& s = m_.steps_[k];
      Slice<Address> addrs = m_.AddressesOf(s);
      Address best = addrs[0];
      std::uint32_t best_count = 0xFFFFFFFFu;
      bool best_free = false;
      for (Address a : addrs) {
        bool free = std::find(claimed.begin(), claimed.end(), a) == claimed.end();
        std::uint32_t c = count_of(a);
        // Unclaimed beats claimed, then fewer users, then the lower address.
        if ((free && !best_free) || (free == best_free && c < best_count)) {
          best = a;
          best_count = c;
          best_free = free;
        }
      }
      s.canonical = best;
      // Only shared addresses are claimed; an address used by one step cannot be contested.
      if (best_count > 1) claimed.push_back(best);
    }
  }
}

// An out-of-range id, kNoFile included, gives a reference to a static empty string.
const std::string& ObjectModel::FileName(FileId id) const {
  static const std::string kEmpty;
  return id < files_.size() ? files_[id] : kEmpty;
}

// Binary search over functions_, which stays sorted by entry through loading and filtering. Only
// an exact entry matches.
const Function* ObjectModel::FunctionAt(Address entry) const {
  auto it = std::lower_bound(functions_.begin(), functions_.end(), entry,
                             [](const Function& f, Address a) { return f.entry < a; });
  return it != functions_.end() && it->entry == entry ? &*it : nullptr;
}

// The same lookup as FunctionIndexContaining, but without a cache: only the entry with the
// greatest low not above the address is tested.
const Function* ObjectModel::FunctionContaining(Address address) const {
  auto it = std::upper_bound(range_index_.begin(), range_index_.end(), address,
                             [](Address v, const RangeIndexEntry& e) { return v < e.low; });
  if (it == range_index_.begin()) return nullptr;
  --it;
  return address < it->high ? &functions_[it->function] : nullptr;
}

bool ObjectModel::InCode(Address address) const {
  for (const ExecSegment& s : exec_segments_)
    if (s.Contains(address)) return true;
  return false;
}

// A plain prefix test: "/usr/lib/gcc" has no trailing slash, so "/usr/lib/gcc-cross/x.h" also
// counts.
bool IsSystemHeader(const std::string& path) {
  static const char* const kPrefixes[] = {"/usr/include/", "/usr/local/include/", "/usr/lib/gcc",
                                          "/usr/lib/llvm", "/usr/lib/clang/"};
  for (const char* p : kPrefixes)
    if (path.compare(0, std::strlen(p), p) == 0) return true;
  return false;
}

// Joins `dir` unless `path` is absolute or either is empty, then drops empty and "." parts and
// resolves "..". ("/src/app", "../inc/./x.h") gives "/src/inc/x.h", ("", "../../a") stays
// "../../a", and ("/", "..") gives "/".
std::string NormalizePath(const std::string& dir, const std::string& path) {
  std::string joined = (path.empty() || path[0] == '/' || dir.empty()) ? path : dir + "/" + path;
  bool absolute = !joined.empty() && joined[0] == '/';
  std::vector<std::string> parts;
  std::size_t pos = 0;
  // Using <= lets the last component be read; a trailing '/' yields an empty part that is skipped.
  while (pos <= joined.size()) {
    std::size_t next = joined.find('/', pos);
    if (next == std::string::npos) next = joined.size();
    std::string part = joined.substr(pos, next - pos);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // In an absolute path, ".." at the root is dropped.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);  // a relative path keeps its leading ".."
    } else {
      parts.push_back(std::move(part));
    }
    pos = next + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // An empty result becomes "/" or ".".
  if (out.empty()) out = absolute ? "/" : ".";
  return out;
}

ModelStatus LoadObjectModel(const std::string& path, const ModelOptions& options,
                            ObjectModel& out, std::string& error) {
  ModelLoader loader(path, options, out);
  ModelStatus status = loader.Load(error);
  // Some failures, such as a failed open, return after path_ was set, so resetting here leaves no
  // partial model in `out`.
  if (status != ModelStatus::kOk) out = ObjectModel();
  return status;
}

}  // namespace dbg
