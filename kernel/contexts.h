// Execution contexts: the kernel's frame of reference for symbol locations,
// variable values and expression evaluation.
//
// DkContext is a shared handle (see shared_block.h) around a 32-bit context
// handle. Some handles are the module's and go back to the kernel with
// ReleaseContext when the last copy goes (CreateContext, FromValue, Derive);
// others stay the kernel's and are never given back (the default context,
// the two special contexts, FromHandle). A default-constructed DkContext asks
// the kernel for its default context anew every time; it is never cached.
//
// DkLocationAccess is a callback object the kernel reaches through client
// callback entries 11 to 15.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/kernel_types.h"
#include "kernel/locations.h"
#include "kernel/shared_block.h"

class DkCodeItem;
class DkSourceRange;
class DkFunctionSymbol;
class DkCVariableSymbol;
class DkValue;

struct DkContextBlock {
  DkContextBlock(DkHandle h, bool kernels) : handle(h), not_owned(kernels) {}
  // Gives an owned, nonzero handle back to the kernel.
  ~DkContextBlock();
  uint32_t refs = 1;
  DkHandle handle;
  bool not_owned;  // true: the handle is the kernel's and is never given back
};

class DkContext : public DkSharedHandle<DkContextBlock> {
 public:
  // The kernel's default context (not owned).
  DkContext();
  // A new context the kernel makes for this client from `number` (owned).
  explicit DkContext(int32_t number);

  // Wraps a handle that stays the kernel's.
  static DkContext FromHandle(DkHandle handle);
  static DkContext SpecialContextA();
  static DkContext SpecialContextB();
  // A new context the kernel makes from `number` (owned).
  static DkContext FromValue(int32_t number);
  // No context: handle 0. Operations that test for 0 answer -1 or false.
  static DkContext Empty();

  DkHandle GetHandle() const { return block_->handle; }
  // True when the kernel reports both handles as the same context.
  bool Equals(const DkContext& other) const;

  // -1 without a kernel call on handle 0. On status 0 `out` receives the
  // context's location; otherwise `out` is unchanged.
  DkResult GetLocation(DkLocation& out) const;
  // -1 without a kernel call on handle 0.
  int32_t SetLocation(const DkLocation& location);
  // The kernel's text for the context's location; false, `out` unchanged,
  // when there is no location or no text.
  bool GetLocationText(std::string& out) const;
  // False without a kernel call on handle 0.
  bool GetFlag() const;
  // The context's code item (its own handle, given back by the last copy).
  DkCodeItem GetCodeItem() const;
  // A new context the kernel derives from this one (owned).
  DkContext Derive() const;
  // Replaces `out` with the context's source ranges. Answers 0 (nothing
  // found, `out` untouched), 1 or 2 as the kernel's answer was 1 or more.
  int GetSourceRanges(std::vector<DkSourceRange>& out) const;

  // The kernel's eight access operations through the context's accessor,
  // which is asked for anew on every call. -1 without a kernel call on
  // handle 0.
  int32_t Access0(const DkLocation& location, int32_t a, int32_t b, int32_t c, int32_t d) const;
  int32_t Access1(const DkLocation& location, int32_t a, int32_t b, int32_t c, int32_t d) const;
  int32_t Access2(const DkLocation& location, int32_t a, int32_t b, int32_t c, int32_t d) const;
  int32_t Access3(const DkLocation& location, int32_t a, int32_t b, int32_t c, int32_t d) const;
  int32_t Access4(const DkLocation& location, int32_t a, int32_t b, int32_t c, int32_t d) const;
  int32_t Access5(const DkLocation& location, int32_t a, int32_t b, int32_t c, int32_t d) const;
  int32_t Access6(const DkLocation& location, int32_t a, int32_t b, int32_t c, int32_t d) const;
  int32_t Access7(const DkLocation& location, int32_t a, int32_t b, int32_t c, int32_t d) const;

  // The function the context is in (symbols.cpp).
  DkFunctionSymbol GetFunction() const;
  // The kernel's two symbol lists of the context, in the kernel's order
  // (symbols.cpp).
  std::vector<DkCVariableSymbol> GetSymbolsA() const;
  std::vector<DkCVariableSymbol> GetSymbolsB() const;
  // Appends the context's named values: one name and one value (the
  // module's own, with a default context) per entry. Neither vector is
  // emptied first. Answers the number appended (values.cpp).
  uint32_t GetValues(std::vector<std::string>& names, std::vector<DkValue>& values) const;

  // The kernel's two context queries; -1 without a kernel call on handle 0.
  static int32_t QueryA(const DkContext& context);
  static int32_t QueryB(const DkContext& context);

 private:
  // Wraps `handle`; `kernels` true when it stays the kernel's.
  DkContext(DkHandle handle, bool kernels);
};

// A callback object whose location operations the kernel calls through the
// client callback table (entries 11 to 15). How the kernel learns of one is
// outside this library: no kernel entry hands it over.
class DkLocationAccess {
 public:
  virtual ~DkLocationAccess() = default;
  virtual int32_t LocationOpA(const DkLocation& location, int32_t a, int32_t b, int32_t c) = 0;
  virtual int32_t LocationOpB(const DkLocation& location, int32_t a, int32_t b, int32_t c) = 0;
  // Writes a location into `out` and answers a status; the kernel receives
  // `out` whatever the status.
  virtual DkResult GetLocation(DkLocation& out) = 0;
  virtual uint64_t LocationValue64(const DkLocation& location) = 0;
  virtual bool LocationTest() = 0;
};
