#include "debugger/model/code_blocks.h"

#include <Zydis/Zydis.h>
#include <capstone/capstone.h>
#include <elf.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>

namespace dbg {

namespace {

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct ElfDeleter {
  void operator()(Elf* elf) const { elf_end(elf); }
};

// What an instruction does to the flow of control.
enum class Flow {
  kStraight,      // falls through
  kBranch,        // conditional: target and fall-through
  kJump,          // unconditional direct: target only
  kCall,          // direct call: target (when in our code) and the return address
  kEnds,          // ends the block, no known target (ret, syscall, int3, indirect call, ...)
  kIndirectJump,  // unknown targets
};

class X86Decoder {
 public:
  explicit X86Decoder(std::uint16_t machine) {
    long_mode_ = machine == EM_X86_64;
    ok_ = (machine == EM_X86_64 || machine == EM_386) &&
          ZYAN_SUCCESS(ZydisDecoderInit(&decoder_,
                                        long_mode_ ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32,
                                        long_mode_ ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32)) &&
          ZYAN_SUCCESS(ZydisDecoderEnableMode(&decoder_, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE));
  }
  bool ok() const { return ok_; }

  // Length of the instruction at `p` (0: does not decode), its flow and,
  // for direct transfers, its target.
  std::size_t Decode(const std::uint8_t* p, std::size_t left, Address at, Flow& flow, Address& target) const {
    ZydisDecodedInstruction in;
    ZydisDecoderContext context;
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder_, &context, p, left, &in))) return 0;
    const bool relative = (in.attributes & ZYDIS_ATTRIB_IS_RELATIVE) != 0 && in.raw.imm[0].is_relative;
    target = at + in.length + static_cast<Address>(in.raw.imm[0].value.s);
    if (!long_mode_) target &= 0xFFFFFFFFu;
    switch (in.mnemonic) {
      case ZYDIS_MNEMONIC_JMP:
        flow = relative ? Flow::kJump : Flow::kIndirectJump;
        break;
      case ZYDIS_MNEMONIC_JB: case ZYDIS_MNEMONIC_JBE: case ZYDIS_MNEMONIC_JCXZ: case ZYDIS_MNEMONIC_JECXZ:
      case ZYDIS_MNEMONIC_JKNZD: case ZYDIS_MNEMONIC_JKZD: case ZYDIS_MNEMONIC_JL: case ZYDIS_MNEMONIC_JLE:
      case ZYDIS_MNEMONIC_JNB: case ZYDIS_MNEMONIC_JNBE: case ZYDIS_MNEMONIC_JNL: case ZYDIS_MNEMONIC_JNLE:
      case ZYDIS_MNEMONIC_JNO: case ZYDIS_MNEMONIC_JNP: case ZYDIS_MNEMONIC_JNS: case ZYDIS_MNEMONIC_JNZ:
      case ZYDIS_MNEMONIC_JO: case ZYDIS_MNEMONIC_JP: case ZYDIS_MNEMONIC_JRCXZ: case ZYDIS_MNEMONIC_JS:
      case ZYDIS_MNEMONIC_JZ: case ZYDIS_MNEMONIC_LOOP: case ZYDIS_MNEMONIC_LOOPE: case ZYDIS_MNEMONIC_LOOPNE:
      case ZYDIS_MNEMONIC_XBEGIN:
        flow = relative ? Flow::kBranch : Flow::kIndirectJump;
        break;
      case ZYDIS_MNEMONIC_CALL:
        flow = relative ? Flow::kCall : Flow::kEnds;
        break;
      case ZYDIS_MNEMONIC_RET: case ZYDIS_MNEMONIC_IRET: case ZYDIS_MNEMONIC_IRETD: case ZYDIS_MNEMONIC_IRETQ:
      case ZYDIS_MNEMONIC_UIRET: case ZYDIS_MNEMONIC_SYSCALL: case ZYDIS_MNEMONIC_SYSENTER:
      case ZYDIS_MNEMONIC_SYSEXIT: case ZYDIS_MNEMONIC_SYSRET: case ZYDIS_MNEMONIC_INT: case ZYDIS_MNEMONIC_INT1:
      case ZYDIS_MNEMONIC_INT3: case ZYDIS_MNEMONIC_INTO: case ZYDIS_MNEMONIC_UD0: case ZYDIS_MNEMONIC_UD1:
      case ZYDIS_MNEMONIC_UD2: case ZYDIS_MNEMONIC_HLT: case ZYDIS_MNEMONIC_XABORT:
        flow = Flow::kEnds;
        break;
      default:
        flow = Flow::kStraight;
        break;
    }
    return in.length;
  }

 private:
  ZydisDecoder decoder_;
  bool long_mode_ = true;
  bool ok_ = false;
};

// Thumb code (M-profile and Thumb-2) through Capstone with details.
// Transfers: b (unconditional: kJump; conditional, or inside an IT block:
// kBranch), cbz/cbnz (kBranch), bl (kCall), blx and bx to a register
// (indirect call: kEnds; bx lr: a return, kEnds; bx to another register
// may jump anywhere, inside the function too: kIndirectJump), every other
// write to pc (pop or ldm with pc: a return, kEnds; mov, add or ldr to pc,
// tbb, tbh: kIndirectJump, except mov pc, lr and ldr pc, [sp], #4, which
// return), svc, bkpt, udf (kEnds). An instruction an IT block makes
// conditional may not run: a jump among them counts as a branch (the code
// after it can be reached both ways); a return ends the block either way.
class ThumbDecoder {
 public:
  ThumbDecoder() {
    ok_ = cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &handle_) == CS_ERR_OK &&
          cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON) == CS_ERR_OK && (insn_ = cs_malloc(handle_)) != nullptr;
  }
  ~ThumbDecoder() {
    if (insn_ != nullptr) cs_free(insn_, 1);
    if (handle_ != 0) cs_close(&handle_);
  }
  ThumbDecoder(const ThumbDecoder&) = delete;
  ThumbDecoder& operator=(const ThumbDecoder&) = delete;
  bool ok() const { return ok_; }
  // Forgets an IT block in progress (at the start of a range).
  void Reset() { it_left_ = 0; }

  std::size_t Decode(const std::uint8_t* p, std::size_t left, Address at, Flow& flow, Address& target) {
    const std::uint8_t* q = p;
    std::size_t n = left;
    std::uint64_t pc = at;
    flow = Flow::kStraight;
    target = 0;
    if (!cs_disasm_iter(handle_, &q, &n, &pc, insn_)) return 0;
    const std::size_t length = static_cast<std::size_t>(q - p);
    const cs_arm& arm = insn_->detail->arm;
    const bool in_it = it_left_ > 0;
    if (in_it) --it_left_;
    const bool conditional = in_it || (arm.cc != ARM_CC_AL && arm.cc != ARM_CC_INVALID);
    auto reg = [&](int i) { return i < arm.op_count && arm.operands[i].type == ARM_OP_REG ? arm.operands[i].reg : -1; };
    auto imm = [&](int i, Address& out) {
      if (i >= arm.op_count || arm.operands[i].type != ARM_OP_IMM) return false;
      out = static_cast<Address>(static_cast<std::uint32_t>(arm.operands[i].imm));
      return true;
    };
    switch (insn_->id) {
      case ARM_INS_IT:
        // "it", "itt", "ite", ... "itttt": one to four conditional instructions.
        it_left_ = static_cast<int>(std::strlen(insn_->mnemonic)) - 1;
        if (it_left_ < 1 || it_left_ > 4) it_left_ = 4;
        return length;
      case ARM_INS_B:
        if (!imm(0, target)) {
          flow = Flow::kIndirectJump;
        } else {
          flow = conditional ? Flow::kBranch : Flow::kJump;
        }
        return length;
      case ARM_INS_CBZ:
      case ARM_INS_CBNZ:
        flow = imm(1, target) ? Flow::kBranch : Flow::kIndirectJump;
        return length;
      case ARM_INS_BL:
        flow = imm(0, target) ? Flow::kCall : Flow::kEnds;
        return length;
      case ARM_INS_BLX:
        flow = Flow::kEnds;  // to a register (or a change to ARM state): its target is not followed
        return length;
      case ARM_INS_BX:
        flow = reg(0) == ARM_REG_LR ? Flow::kEnds : Flow::kIndirectJump;
        return length;
      case ARM_INS_TBB:
      case ARM_INS_TBH:
        flow = Flow::kIndirectJump;
        return length;
      case ARM_INS_SVC:
      case ARM_INS_BKPT:
      case ARM_INS_UDF:
        flow = Flow::kEnds;
        return length;
      case ARM_INS_POP:
      case ARM_INS_LDM:
      case ARM_INS_LDMDB:
        // With pc in the list: a return (conditional or not, the code
        // after it starts a block that is not implied).
        for (int i = 0; i < arm.op_count; ++i)
          if (reg(i) == ARM_REG_PC) flow = Flow::kEnds;
        return length;
      default:
        break;
    }
    if (reg(0) == ARM_REG_PC) {
      // Another write to pc: a return when it takes lr or pops the stack,
      // an unknown jump otherwise.
      const bool returns =
          (insn_->id == ARM_INS_MOV && reg(1) == ARM_REG_LR) ||
          (insn_->id == ARM_INS_LDR && arm.op_count >= 2 && arm.operands[1].type == ARM_OP_MEM &&
           arm.operands[1].mem.base == ARM_REG_SP && arm.writeback);
      flow = returns ? Flow::kEnds : Flow::kIndirectJump;
    }
    return length;
  }

 private:
  csh handle_ = 0;
  cs_insn* insn_ = nullptr;
  bool ok_ = false;
  int it_left_ = 0;  // instructions the last IT makes conditional, still to come
};

// ---- .eh_frame: the code ranges whose FDE names a language-specific data area

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool ok() const { return ok_; }
  std::size_t pos() const { return pos_; }
  void Seek(std::size_t pos) {
    if (pos > size_) ok_ = false;
    else pos_ = pos;
  }
  std::uint64_t Fixed(unsigned bytes) {
    if (!ok_ || size_ - pos_ < bytes) {
      ok_ = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(data_[pos_ + i]) << (8 * i);
    pos_ += bytes;
    return v;
  }
  std::uint64_t Uleb() {
    std::uint64_t v = 0;
    for (unsigned shift = 0; ok_; shift += 7) {
      std::uint8_t b = static_cast<std::uint8_t>(Fixed(1));
      if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    return v;
  }
  std::int64_t Sleb() {
    // Built unsigned: a long or damaged encoding must not shift bits into
    // a signed value's sign.
    std::uint64_t v = 0;
    unsigned shift = 0;
    std::uint8_t b = 0;
    do {
      b = static_cast<std::uint8_t>(Fixed(1));
      if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      shift += 7;
    } while (ok_ && (b & 0x80) != 0);
    if (shift < 64 && (b & 0x40) != 0) v |= ~std::uint64_t{0} << shift;
    return static_cast<std::int64_t>(v);
  }
  std::string String() {
    std::string s;
    while (ok_) {
      char c = static_cast<char>(Fixed(1));
      if (c == '\0') break;
      s.push_back(c);
    }
    return s;
  }
  // A DW_EH_PE-encoded pointer; `field` is the address of its first byte.
  // `raw` receives the value before any base is added (0 means "none").
  std::uint64_t Encoded(std::uint8_t encoding, Address field, unsigned address_size, std::uint64_t* raw = nullptr) {
    std::uint64_t v = 0;
    switch (encoding & 0x0f) {
      case 0x00: v = Fixed(address_size); break;
      case 0x01: v = Uleb(); break;
      case 0x02: v = Fixed(2); break;
      case 0x03: v = Fixed(4); break;
      case 0x04: v = Fixed(8); break;
      case 0x09: v = static_cast<std::uint64_t>(Sleb()); break;
      case 0x0a: v = static_cast<std::uint64_t>(static_cast<std::int16_t>(Fixed(2))); break;
      case 0x0b: v = static_cast<std::uint64_t>(static_cast<std::int32_t>(Fixed(4))); break;
      case 0x0c: v = Fixed(8); break;
      default: ok_ = false; return 0;
    }
    if (raw != nullptr) *raw = v;
    if ((encoding & 0x70) == 0x10 && v != 0) v += field;  // pc-relative
    if (address_size == 4) v &= 0xFFFFFFFFu;
    return v;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

struct CieInfo {
  bool z = false;
  std::uint8_t fde_encoding = 0;  // DW_EH_PE_absptr
  bool has_lsda = false;
  std::uint8_t lsda_encoding = 0xff;
};

// Code covered by an FDE with a language-specific data area, and where
// that area is.
struct LsdaRef {
  AddressRange code;
  Address lsda;
};

// The FDEs of .eh_frame with a non-null LSDA pointer. False when the
// section cannot be parsed (then every function counts as having one).
bool LandingPadRanges(const std::uint8_t* data, std::size_t size, Address section_address, unsigned address_size,
                      std::vector<LsdaRef>& out) {
  Reader r(data, size);
  std::map<std::size_t, CieInfo> cies;
  while (r.ok() && r.pos() < size) {
    const std::size_t start = r.pos();
    std::uint64_t length = r.Fixed(4);
    if (!r.ok()) return false;
    if (length == 0) break;  // terminator
    bool wide = length == 0xFFFFFFFFu;
    if (wide) length = r.Fixed(8);
    const std::size_t id_pos = r.pos();
    const std::size_t end = id_pos + length;
    if (length > size || end > size) return false;
    const std::uint64_t id = r.Fixed(wide ? 8 : 4);
    if (id == 0) {
      CieInfo cie;
      const unsigned version = static_cast<unsigned>(r.Fixed(1));
      const std::string augmentation = r.String();
      if (augmentation.find("eh") != std::string::npos) r.Fixed(address_size);
      if (version >= 4) r.Fixed(2);  // address size, segment selector size
      r.Uleb();                      // code alignment
      r.Sleb();                      // data alignment
      if (version == 1) r.Fixed(1);
      else r.Uleb();  // return address register
      if (!augmentation.empty() && augmentation[0] == 'z') {
        cie.z = true;
        r.Uleb();  // augmentation data length
        for (std::size_t i = 1; i < augmentation.size() && r.ok(); ++i) {
          const char c = augmentation[i];
          if (c == 'R') {
            cie.fde_encoding = static_cast<std::uint8_t>(r.Fixed(1));
          } else if (c == 'L') {
            cie.has_lsda = true;
            cie.lsda_encoding = static_cast<std::uint8_t>(r.Fixed(1));
          } else if (c == 'P') {
            const std::uint8_t encoding = static_cast<std::uint8_t>(r.Fixed(1));
            r.Encoded(encoding, section_address + r.pos(), address_size);
          } else if (c != 'S' && c != 'B') {
            break;  // unknown: the rest of the data cannot be read, and is not needed
          }
        }
      }
      if (!r.ok()) return false;
      cies[start] = cie;
    } else {
      const std::size_t cie_at = id_pos - static_cast<std::size_t>(id);
      auto it = cies.find(cie_at);
      if (it == cies.end()) return false;
      const CieInfo& cie = it->second;
      if (cie.has_lsda) {
        const Address low = r.Encoded(cie.fde_encoding, section_address + r.pos(), address_size);
        const Address range = r.Encoded(static_cast<std::uint8_t>(cie.fde_encoding & 0x0f), 0, address_size);
        r.Uleb();  // augmentation data length
        std::uint64_t raw = 0;
        const Address lsda = r.Encoded(cie.lsda_encoding, section_address + r.pos(), address_size, &raw);
        if (!r.ok()) return false;
        if (raw != 0) out.push_back({{low, low + range}, lsda});
      }
    }
    r.Seek(end);
  }
  return r.ok();
}

// The landing pads of one language-specific data area (the GCC format:
// LPStart, type table, call-site table), appended to `pads`; false when it
// cannot be read. `code_start` is the FDE's first address, the default
// LPStart.
bool ReadLandingPads(const std::uint8_t* data, std::size_t size, Address section_address, Address lsda,
                     Address code_start, unsigned address_size, std::vector<Address>& pads) {
  if (lsda < section_address || lsda - section_address >= size) return false;
  Reader r(data, size);
  r.Seek(static_cast<std::size_t>(lsda - section_address));
  const std::uint8_t lpstart_encoding = static_cast<std::uint8_t>(r.Fixed(1));
  Address lpstart = code_start;
  if (lpstart_encoding != 0xff) lpstart = r.Encoded(lpstart_encoding, section_address + r.pos(), address_size);
  const std::uint8_t ttype_encoding = static_cast<std::uint8_t>(r.Fixed(1));
  if (ttype_encoding != 0xff) r.Uleb();
  const std::uint8_t call_site_encoding = static_cast<std::uint8_t>(r.Fixed(1));
  const std::uint64_t table_length = r.Uleb();
  const std::size_t end = r.pos() + static_cast<std::size_t>(table_length);
  if (!r.ok() || table_length > size || end > size) return false;
  while (r.ok() && r.pos() < end) {
    r.Encoded(call_site_encoding, section_address + r.pos(), address_size);  // start
    r.Encoded(call_site_encoding, section_address + r.pos(), address_size);  // length
    const Address pad = r.Encoded(call_site_encoding, section_address + r.pos(), address_size);
    r.Uleb();  // action
    if (r.ok() && pad != 0) pads.push_back(lpstart + pad);
  }
  return r.ok() && r.pos() == end;
}

// ARM's exception index (.ARM.exidx, the EHABI): pairs of words, the first
// a 31-bit place-relative offset to the start of the code an entry covers
// (up to the next entry's), the second 1 (cannot unwind), an inline
// unwinding description (bit 31 set) or an offset to a table in
// .ARM.extab. Such a table may name landing pads (a C++ catch or cleanup,
// in GCC's LSDA format or in the compact models' descriptors), which are
// not read here: the code those entries cover goes to `covered`.
void ArmExceptionTables(const std::uint8_t* data, std::size_t size, Address section_address,
                        std::vector<AddressRange>& covered) {
  auto word = [data](std::size_t at) {
    return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
           static_cast<std::uint32_t>(data[at + 2]) << 16 | static_cast<std::uint32_t>(data[at + 3]) << 24;
  };
  auto prel31 = [&](std::size_t at) {
    std::uint32_t v = word(at) & 0x7fffffffu;
    if ((v & 0x40000000u) != 0) v |= 0x80000000u;  // negative
    return static_cast<Address>(static_cast<std::uint32_t>(section_address + at + v));
  };
  const std::size_t count = size / 8;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t second = word(8 * i + 4);
    if (second == 1 || (second & 0x80000000u) != 0) continue;
    const Address low = prel31(8 * i);
    const Address high = i + 1 < count ? prel31(8 * (i + 1)) : Address(0xFFFFFFFFu);
    covered.push_back({low, std::max(high, low + 1)});
  }
}

// The bytes of [low, high) in the file, through the executable segments.
const std::uint8_t* CodeBytes(const ObjectModel& model, const char* image, std::size_t image_size,
                              const AddressRange& range) {
  for (const ExecSegment& s : model.exec_segments()) {
    if (!s.Contains(range.low)) continue;
    const std::uint64_t rel = range.low - s.vaddr;
    if (rel + (range.high - range.low) > s.filesz) return nullptr;
    const std::uint64_t off = s.offset + rel;
    if (off + (range.high - range.low) > image_size) return nullptr;
    return reinterpret_cast<const std::uint8_t*>(image) + off;
  }
  return nullptr;
}

enum class Trust { kBlocks, kIndirect, kLandingPads, kUndecodable, kOverlap };

}  // namespace

bool ComputeCodeBlocks(const ObjectModel& model, std::vector<CodeBlock>& blocks, CodeBlockStats& stats,
                       std::string& error) {
  blocks.clear();
  stats = CodeBlockStats();
  // 32-bit ARM is decoded as Thumb code, skipping the data stretches its
  // mapping symbols name; a function with ARM-state code keeps a
  // breakpoint at every step address.
  const bool arm = model.machine() == EM_ARM;
  X86Decoder decoder(model.machine());
  std::unique_ptr<ThumbDecoder> thumb(arm ? new ThumbDecoder : nullptr);
  if (arm ? !thumb->ok() : !decoder.ok()) {
    error = "code blocks: machine " + std::to_string(model.machine()) + " is not decoded";
    return false;
  }
  const std::vector<CodeMapping>& mapping = model.code_mapping();
  // The kind of the bytes at `a` and where that stretch ends.
  auto stretch = [&mapping](Address a, Address& end) {
    auto after = std::upper_bound(mapping.begin(), mapping.end(), a,
                                  [](Address x, const CodeMapping& m) { return x < m.address; });
    end = after == mapping.end() ? ~Address(0) : after->address;
    return after == mapping.begin() ? CodeKind::kThumb : (after - 1)->kind;
  };
  elf_version(EV_CURRENT);
  FileHandle fd(::open(model.path().c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    error = "code blocks: cannot open " + model.path();
    return false;
  }
  std::unique_ptr<Elf, ElfDeleter> elf(elf_begin(fd.get(), ELF_C_READ_MMAP, nullptr));
  std::size_t image_size = 0;
  const char* image = elf ? elf_rawfile(elf.get(), &image_size) : nullptr;
  if (image == nullptr) {
    error = "code blocks: cannot read " + model.path();
    return false;
  }

  const auto& functions = model.functions();
  std::vector<Trust> trust(functions.size(), Trust::kBlocks);

  // Functions whose ranges overlap another's.
  struct Span {
    Address low, high;
    std::size_t function;
  };
  std::vector<Span> spans;
  for (std::size_t f = 0; f < functions.size(); ++f)
    for (const AddressRange& r : model.RangesOf(functions[f])) spans.push_back({r.low, r.high, f});
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.low < b.low; });
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].low < spans[i - 1].high) {
      trust[spans[i].function] = Trust::kOverlap;
      trust[spans[i - 1].function] = Trust::kOverlap;
    }
  }

  // Landing pads: the unwinder enters them, so each is a block start of
  // its own that nothing else stands for. Code whose exception tables
  // cannot be read keeps a breakpoint at every address.
  std::vector<Address> pads;             // sorted after reading
  std::vector<AddressRange> unreadable;  // code of FDEs whose LSDA could not be read
  bool pads_known = true;
  {
    struct Section {
      Address address;
      const std::uint8_t* data;
      std::size_t size;
    };
    std::vector<Section> sections;
    std::vector<LsdaRef> lsdas;
    std::size_t shstrndx = 0;
    Elf_Scn* scn = nullptr;
    if (elf_getshdrstrndx(elf.get(), &shstrndx) == 0) {
      while ((scn = elf_nextscn(elf.get(), scn)) != nullptr) {
        GElf_Shdr sh;
        if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type == SHT_NOBITS || (sh.sh_flags & SHF_ALLOC) == 0)
          continue;
        Elf_Data* data = elf_rawdata(scn, nullptr);
        const char* name = elf_strptr(elf.get(), shstrndx, sh.sh_name);
        const bool eh_frame = name != nullptr && std::strcmp(name, ".eh_frame") == 0;
        if (data == nullptr || data->d_buf == nullptr) {
          if (eh_frame) pads_known = false;
          continue;
        }
        sections.push_back({sh.sh_addr, static_cast<const std::uint8_t*>(data->d_buf), data->d_size});
        if (name != nullptr && std::strcmp(name, ".ARM.exidx") == 0)
          ArmExceptionTables(static_cast<const std::uint8_t*>(data->d_buf), data->d_size, sh.sh_addr, unreadable);
        if (eh_frame)
          pads_known = pads_known && LandingPadRanges(static_cast<const std::uint8_t*>(data->d_buf), data->d_size,
                                                      sh.sh_addr, model.address_size(), lsdas);
      }
    }
    for (const LsdaRef& ref : lsdas) {
      bool read = false;
      for (const Section& sec : sections) {
        if (ref.lsda >= sec.address && ref.lsda - sec.address < sec.size) {
          read = ReadLandingPads(sec.data, sec.size, sec.address, ref.lsda, ref.code.low, model.address_size(), pads);
          break;
        }
      }
      if (!read) unreadable.push_back(ref.code);
    }
    std::sort(pads.begin(), pads.end());
    pads.erase(std::unique(pads.begin(), pads.end()), pads.end());
    stats.landing_pads = pads.size();
  }
  for (std::size_t f = 0; f < functions.size(); ++f) {
    if (trust[f] != Trust::kBlocks || functions[f].step_count == 0) continue;
    for (const AddressRange& r : model.RangesOf(functions[f])) {
      for (const AddressRange& p : unreadable)
        if (p.low < r.high && r.low < p.high) trust[f] = Trust::kLandingPads;
      if (!pads_known) trust[f] = Trust::kLandingPads;
    }
  }

  // Decode every function: instruction starts, leaders after transfers,
  // direct targets.
  std::vector<Address> starts, leaders, targets;
  // Every instruction that is not straight code, for the edges between
  // blocks.
  struct Transfer {
    Address at, next, target;
    Flow flow;
    std::uint32_t function;
  };
  std::vector<Transfer> transfers;
  for (std::size_t f = 0; f < functions.size(); ++f) {
    for (const AddressRange& r : model.RangesOf(functions[f])) {
      leaders.push_back(r.low);
      const std::uint8_t* code = CodeBytes(model, image, image_size, r);
      if (code == nullptr) {
        if (trust[f] == Trust::kBlocks) trust[f] = Trust::kUndecodable;
        continue;
      }
      const std::size_t size = static_cast<std::size_t>(r.high - r.low);
      std::size_t offset = 0;
      if (thumb) thumb->Reset();
      Address stretch_end = r.low;
      CodeKind kind = CodeKind::kThumb;
      while (offset < size) {
        const Address at = r.low + offset;
        if (arm && at >= stretch_end) kind = stretch(at, stretch_end);
        if (kind == CodeKind::kData) {  // a literal pool: no instructions, no flow
          offset = static_cast<std::size_t>(std::min<Address>(stretch_end, r.high) - r.low);
          continue;
        }
        if (kind == CodeKind::kArm) break;
        Flow flow;
        Address target = 0;
        const std::size_t length = arm ? thumb->Decode(code + offset, size - offset, at, flow, target)
                                       : decoder.Decode(code + offset, size - offset, at, flow, target);
        if (length == 0) break;
        starts.push_back(at);
        offset += length;
        if (flow != Flow::kStraight)
          transfers.push_back({at, r.low + offset, target, flow, static_cast<std::uint32_t>(f)});
        switch (flow) {
          case Flow::kStraight:
            break;
          case Flow::kIndirectJump:
            if (trust[f] == Trust::kBlocks) trust[f] = Trust::kIndirect;
            leaders.push_back(r.low + offset);
            break;
          case Flow::kBranch:
          case Flow::kJump:
          case Flow::kCall:
            targets.push_back(target);
            leaders.push_back(r.low + offset);
            break;
          case Flow::kEnds:
            leaders.push_back(r.low + offset);
            break;
        }
      }
      if (offset != size && trust[f] == Trust::kBlocks) trust[f] = Trust::kUndecodable;
    }
  }
  std::sort(starts.begin(), starts.end());
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  leaders.insert(leaders.end(), targets.begin(), targets.end());
  leaders.insert(leaders.end(), pads.begin(), pads.end());
  std::sort(leaders.begin(), leaders.end());
  leaders.erase(std::unique(leaders.begin(), leaders.end()), leaders.end());

  // Every block of every function decoded into blocks, step addresses or
  // not, sorted: the sources of the edges.
  struct Full {
    Address start, end;
    bool steps;
    bool range_start;
  };
  std::vector<Full> all;
  std::vector<Address> addresses;
  for (std::size_t f = 0; f < functions.size(); ++f) {
    const Function& fn = functions[f];
    if (fn.step_count == 0) continue;
    ++stats.functions;
    addresses.clear();
    for (const Step& s : model.StepsOf(fn))
      for (Address a : model.AddressesOf(s)) addresses.push_back(a);
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    const auto ranges = model.RangesOf(fn);
    if (trust[f] == Trust::kBlocks) {
      // A target inside the function that is no instruction start, or a
      // step address that is none: the decoding is not the one the CPU runs.
      for (const AddressRange& r : ranges) {
        for (auto t = std::lower_bound(targets.begin(), targets.end(), r.low); t != targets.end() && *t < r.high; ++t)
          if (!std::binary_search(starts.begin(), starts.end(), *t)) trust[f] = Trust::kUndecodable;
        for (auto p = std::lower_bound(pads.begin(), pads.end(), r.low); p != pads.end() && *p < r.high; ++p)
          if (!std::binary_search(starts.begin(), starts.end(), *p)) trust[f] = Trust::kUndecodable;
      }
      for (Address a : addresses) {
        bool inside = false;
        for (const AddressRange& r : ranges) inside = inside || r.Contains(a);
        if (!inside || !std::binary_search(starts.begin(), starts.end(), a)) trust[f] = Trust::kUndecodable;
      }
    }
    switch (trust[f]) {
      case Trust::kBlocks: {
        ++stats.functions_in_blocks;
        for (const AddressRange& r : ranges) {
          auto l = std::lower_bound(leaders.begin(), leaders.end(), r.low);
          while (l != leaders.end() && *l < r.high) {
            auto next = l + 1;
            const Address end = next != leaders.end() && *next < r.high ? *next : r.high;
            auto a = std::lower_bound(addresses.begin(), addresses.end(), *l);
            // A range start or a landing pad is entered from outside the
            // blocks: never implied.
            all.push_back({*l, end, a != addresses.end() && *a < end,
                           *l == r.low || std::binary_search(pads.begin(), pads.end(), *l)});
            l = next;
          }
        }
        continue;
      }
      case Trust::kIndirect: ++stats.fallback_indirect_jump; break;
      case Trust::kLandingPads: ++stats.fallback_landing_pads; break;
      case Trust::kUndecodable: ++stats.fallback_undecodable; break;
      case Trust::kOverlap: ++stats.fallback_overlap; break;
    }
    for (Address a : addresses) blocks.push_back({a, a + 1});
  }
  std::sort(all.begin(), all.end(), [](const Full& a, const Full& b) { return a.start < b.start; });
  auto block_at = [&all](Address a) -> const Full* {
    auto it = std::upper_bound(all.begin(), all.end(), a, [](Address x, const Full& b) { return x < b.start; });
    if (it == all.begin()) return nullptr;
    --it;
    return a < it->end ? &*it : nullptr;
  };
  auto by_next = transfers;
  std::sort(by_next.begin(), by_next.end(), [](const Transfer& a, const Transfer& b) { return a.next < b.next; });
  auto by_target = transfers;
  std::sort(by_target.begin(), by_target.end(),
            [](const Transfer& a, const Transfer& b) { return a.target < b.target; });
  auto ending_at = [&by_next](Address next) -> const Transfer* {
    auto it = std::lower_bound(by_next.begin(), by_next.end(), next,
                               [](const Transfer& t, Address a) { return t.next < a; });
    return it != by_next.end() && it->next == next ? &*it : nullptr;
  };
  for (const Full& b : all) {
    if (!b.steps) continue;
    CodeBlock out{b.start, b.end};
    // Implied: every way in is a certain edge from a block with steps (a
    // fall-through from straight code, an unconditional direct jump), so
    // the block runs only right after such a block ran to its end.
    bool implied = !b.range_start, any_edge = false;
    if (implied) {
      const Transfer* before = ending_at(b.start);
      if (before == nullptr) {
        const Full* from = block_at(b.start - 1);
        implied = from != nullptr && from->steps;
        any_edge = true;
      } else if (before->flow != Flow::kJump) {
        implied = false;  // a branch, a call, a syscall... may or may not come back here
      }
    }
    if (implied) {
      auto t = std::lower_bound(by_target.begin(), by_target.end(), b.start,
                                [](const Transfer& x, Address a) { return x.target < a; });
      for (; implied && t != by_target.end() && t->target == b.start; ++t) {
        const Full* from = block_at(t->at);
        implied = t->flow == Flow::kJump && from != nullptr && from->steps && trust[t->function] == Trust::kBlocks;
        any_edge = true;
      }
    }
    out.implied = implied && any_edge;
    // The block that certainly follows this one.
    const Transfer* last = ending_at(b.end);
    Address follow = 0;
    if (last == nullptr || last->at < b.start) {
      const Full* next = block_at(b.end);
      if (next != nullptr && !next->range_start) follow = b.end;
    } else if (last->flow == Flow::kJump) {
      follow = last->target;
    }
    const Full* next = follow != 0 ? block_at(follow) : nullptr;
    if (next != nullptr && next->start == follow && next->steps) out.next = follow;
    stats.implied_blocks += out.implied;
    blocks.push_back(out);
  }
  std::sort(blocks.begin(), blocks.end(), [](const CodeBlock& a, const CodeBlock& b) { return a.start < b.start; });
  stats.blocks = blocks.size();
  return true;
}

}  // namespace dbg
