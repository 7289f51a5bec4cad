// Symbols of the program under debug: functions, variables, constants, type
// names, tags and assembler symbols.
//
// A symbol object is a small value around the kernel's 32-bit symbol handle
// (0 = no symbol). The kernel owns every symbol; no object gives a handle
// back, so objects are copied by value, kept in vectors and wrapped again
// freely. Kind conversions (AsXxx) ask the kernel and yield handle 0 when the
// symbol is not of that kind. Texts the kernel hands out are copied and
// given back at once; handle arrays are given back after they are read.
//
// Every class has its kind number kKind; lookups and listings take the class
// as template argument: FindSymbol<DkFunctionSymbol>("main"),
// EnumerateSymbols(functions) with a std::vector<DkFunctionSymbol>.
//
// DkSymbolResolver answers the kernel's symbol questions through client
// callback entry 6.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/contexts.h"
#include "kernel/kernel_types.h"
#include "kernel/locations.h"
#include "kernel/types.h"
#include "kernel/values.h"

class DkTypeNameSymbol;
class DkTypedefSymbol;
class DkEnumTagSymbol;
class DkStructUnionTagSymbol;
class DkVariableSymbol;
class DkAsmVariableSymbol;
class DkAsmLabelSymbol;
class DkCVariableSymbol;
class DkConstantSymbol;
class DkEnumSymbol;
class DkFunctionSymbol;
class DkAsmConstantSymbol;

class DkSymbol {
 public:
  static constexpr int32_t kKind = 0;  // any symbol

  DkSymbol() : handle_(0) {}
  explicit DkSymbol(DkHandle handle) : handle_(handle) {}
  DkSymbol(const DkSymbol&) = default;
  DkSymbol& operator=(const DkSymbol&) = default;
  // Releases nothing: the symbol is the kernel's.
  virtual ~DkSymbol() = default;

  virtual DkTypeNameSymbol AsTypeName() const;
  virtual DkTypedefSymbol AsTypedef() const;
  virtual DkEnumTagSymbol AsEnumTag() const;
  virtual DkStructUnionTagSymbol AsStructUnionTag() const;
  virtual DkVariableSymbol AsVariable() const;
  virtual DkAsmVariableSymbol AsAsmVariable() const;
  virtual DkAsmLabelSymbol AsAsmLabel() const;  // kind 11
  virtual DkCVariableSymbol AsCVariable() const;  // kind 7
  virtual DkConstantSymbol AsConstant() const;
  virtual DkEnumSymbol AsEnum() const;
  virtual DkFunctionSymbol AsFunction() const;
  virtual DkAsmConstantSymbol AsAsmConstant() const;
  virtual DkCType GetType() const;
  virtual std::string GetName() const;
  // The name as the debugger shows it.
  virtual std::string GetDisplayName() const;
  // 0 when the object names no symbol.
  virtual DkHandle GetHandle() const;
  // The symbol's location in `context`; false, `out` unchanged, when the
  // kernel reports none.
  virtual bool GetLocation(DkLocation& out, const DkContext& context) const;
  // The same in the kernel's default context.
  virtual bool GetLocation(DkLocation& out) const;
  // The name of the module the symbol belongs to.
  virtual std::string GetModuleName() const;
  virtual bool GetBoolProperty() const;

 protected:
  DkHandle handle_;
};

class DkTypeNameSymbol : public DkSymbol {
 public:
  static constexpr int32_t kKind = 1;
  using DkSymbol::DkSymbol;
};

class DkTypedefSymbol : public DkSymbol {
 public:
  static constexpr int32_t kKind = 2;
  using DkSymbol::DkSymbol;
};

class DkEnumTagSymbol : public DkSymbol {
 public:
  static constexpr int32_t kKind = 3;
  using DkSymbol::DkSymbol;
};

class DkStructUnionTagSymbol : public DkSymbol {
 public:
  static constexpr int32_t kKind = 4;
  using DkSymbol::DkSymbol;
};

// Variables: the kernel fills a value the caller holds.
class DkVariableSymbol : public DkSymbol {
 public:
  static constexpr int32_t kKind = 5;
  using DkSymbol::DkSymbol;
  // The kernel fills `value` (the value object it already holds) with the
  // variable's value in `context`; the kernel's status, 0 = success.
  virtual DkResult GetValue(DkValue& value, const DkContext& context) const;
  // The same in the kernel's default context.
  virtual DkResult GetValue(DkValue& value) const;
};

class DkCVariableSymbol : public DkVariableSymbol {
 public:
  static constexpr int32_t kKind = 7;
  using DkVariableSymbol::DkVariableSymbol;
  // False when the kernel has no extra location; otherwise writes it when
  // `out` is not null.
  bool GetExtraLocation(DkLocation* out) const;
  bool GetExtraFlag() const;
};

// The kernel's record of an assembler variable; every accessor asks the
// kernel afresh.
class DkAsmVariableSymbol : public DkVariableSymbol {
 public:
  static constexpr int32_t kKind = 6;
  using DkVariableSymbol::DkVariableSymbol;
  std::string GetRecordText() const;
  DkLocation GetRecordLocationA() const;
  DkLocation GetRecordLocationB() const;
  // Word field 1, 2 or 3 of the record; 0 for any other number.
  uint16_t GetRecordWord(int which) const;
  // Byte field 1, 2 or 3 of the record; 0 for any other number.
  uint8_t GetRecordByte(int which) const;
  uint64_t GetRecordValue64() const;
};

class DkAsmLabelSymbol : public DkVariableSymbol {
 public:
  static constexpr int32_t kKind = 11;
  using DkVariableSymbol::DkVariableSymbol;
  // 0 or 1 as the kernel answers; 2 for any other answer.
  int GetTriState() const;
};

// Constants: same value operations as the variables.
class DkConstantSymbol : public DkSymbol {
 public:
  static constexpr int32_t kKind = 8;
  using DkSymbol::DkSymbol;
  virtual DkResult GetValue(DkValue& value, const DkContext& context) const;
  virtual DkResult GetValue(DkValue& value) const;
};

class DkEnumSymbol : public DkConstantSymbol {
 public:
  static constexpr int32_t kKind = 9;
  using DkConstantSymbol::DkConstantSymbol;
};

class DkFunctionSymbol : public DkConstantSymbol {
 public:
  static constexpr int32_t kKind = 10;
  using DkConstantSymbol::DkConstantSymbol;
};

class DkAsmConstantSymbol : public DkConstantSymbol {
 public:
  static constexpr int32_t kKind = 12;
  using DkConstantSymbol::DkConstantSymbol;
};

// Lookups and listings, one set per symbol class C (kind C::kKind; 0 for
// DkSymbol, which matches any symbol). Defined for the thirteen classes
// above.

// The symbol of class C named `name` in `context`; handle 0 when none.
template <class C = DkSymbol>
C FindSymbol(const std::string& name, const DkContext& context);
// The same in the kernel's default context.
template <class C = DkSymbol>
C FindSymbol(const std::string& name);
// Empties `out` and fills it with every symbol of class C, in the kernel's
// order; answers the count.
template <class C>
uint32_t EnumerateSymbols(std::vector<C>& out);
// Empties `out` and fills it with the symbols of class C named `name`;
// answers the count.
template <class C>
uint32_t FindSymbols(const std::string& name, std::vector<C>& out);

// Every symbol named `name`.
std::vector<DkSymbol> FindSymbols(const std::string& name);
// The symbols at `location`, in the kernel's order.
std::vector<DkSymbol> GetSymbolsAt(const DkLocation& location);
// The kernel's adjustment of a symbol location; `out` receives the kernel's
// output location whatever the answer.
bool AdjustLocation(const DkLocation& in, bool a, bool b, DkLocation& out);

#define DK_SYMBOL_LOOKUPS(C)                                                      \
  extern template C FindSymbol<C>(const std::string&, const DkContext&);           \
  extern template C FindSymbol<C>(const std::string&);                             \
  extern template uint32_t EnumerateSymbols<C>(std::vector<C>&);                   \
  extern template uint32_t FindSymbols<C>(const std::string&, std::vector<C>&);
DK_SYMBOL_LOOKUPS(DkSymbol)
DK_SYMBOL_LOOKUPS(DkTypeNameSymbol)
DK_SYMBOL_LOOKUPS(DkTypedefSymbol)
DK_SYMBOL_LOOKUPS(DkEnumTagSymbol)
DK_SYMBOL_LOOKUPS(DkStructUnionTagSymbol)
DK_SYMBOL_LOOKUPS(DkVariableSymbol)
DK_SYMBOL_LOOKUPS(DkAsmVariableSymbol)
DK_SYMBOL_LOOKUPS(DkCVariableSymbol)
DK_SYMBOL_LOOKUPS(DkConstantSymbol)
DK_SYMBOL_LOOKUPS(DkEnumSymbol)
DK_SYMBOL_LOOKUPS(DkFunctionSymbol)
DK_SYMBOL_LOOKUPS(DkAsmLabelSymbol)
DK_SYMBOL_LOOKUPS(DkAsmConstantSymbol)
#undef DK_SYMBOL_LOOKUPS

// Answers the kernel's symbol questions: the kernel hands over a name and
// its candidate symbols, and receives Resolve's answer unchanged. Registered
// with the kernel from construction to destruction; since the kernel's
// unregister entry names no object, at most one may exist at a time.
class DkSymbolResolver {
 public:
  DkSymbolResolver();
  virtual ~DkSymbolResolver();
  virtual int32_t Resolve(const std::string& name, std::vector<DkSymbol>& candidates) = 0;

  DkSymbolResolver(const DkSymbolResolver&) = delete;
  DkSymbolResolver& operator=(const DkSymbolResolver&) = delete;
};
