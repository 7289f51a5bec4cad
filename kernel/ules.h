// User location expressions (ULEs): the kernel's form of a place in the
// program that a user names — a source position (optionally restricted to
// one function), an absolute code location, or an expression that evaluates
// to a location.
//
// Ownership: every wrapper owns its ULE handle exclusively. Copying a wrapper
// asks the kernel for a second handle (DuplicateUle); destroying one gives
// its handle back (ReleaseUle, also for handle 0); assignment gives the old
// handle back and takes a duplicate of the other's. A handle taken over from
// a raw number (DkUle(DkHandle)) is owned from then on, without a kernel
// call. There are no move operations: a moved wrapper is copied, so every
// live wrapper keeps a handle of its own.
//
// DkSourceUle, DkAbsoluteUle and DkExpressionUle add no state; they group the
// operations that make sense for one kind. A wrapper of the wrong kind, or
// one whose creation the kernel refused, simply holds handle 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/code_items.h"
#include "kernel/contexts.h"
#include "kernel/kernel_types.h"
#include "kernel/locations.h"
#include "kernel/symbols.h"
#include "kernel/values.h"

class DkSourceUle;
class DkAbsoluteUle;
class DkExpressionUle;

class DkUle {
 public:
  // The kind GetKind reports. The kernel numbers absolute 1 and expression 2;
  // this library numbers them the other way round.
  static constexpr int kSource = 0;
  static constexpr int kExpression = 1;
  static constexpr int kAbsolute = 2;

  // No ULE: handle 0 (still given back, as 0, on destruction).
  DkUle() : handle_(0) {}
  // Takes over `handle`: this wrapper gives it back. No kernel call.
  explicit DkUle(DkHandle handle) : handle_(handle) {}
  // A second handle for the same ULE (DuplicateUle).
  DkUle(const DkUle& other);
  // Gives this wrapper's handle back, then holds a duplicate of the other's.
  // Self-assignment keeps the handle.
  DkUle& operator=(const DkUle& other);

  // Parses `text` into a ULE in memory zone `zone` within `context`. The
  // kernel decides the kind. Handle 0 when the text is not accepted. When
  // `error` is not null it receives the kernel's message, whatever the
  // outcome.
  DkUle(const std::string& text, int32_t zone, const DkContext& context, uint8_t mode, std::string* error);
  // The same without a zone; `flag` is passed on to the kernel.
  DkUle(const std::string& text, bool flag, const DkContext& context, uint8_t mode, std::string* error);
  // The same two within the kernel's default context.
  DkUle(const std::string& text, int32_t zone, uint8_t mode, std::string* error);
  DkUle(const std::string& text, bool flag, uint8_t mode, std::string* error);

  // Gives the handle back (ReleaseUle).
  virtual ~DkUle();

  // Kind conversions: a new wrapper holding a duplicate of this handle when
  // the ULE is of that kind; otherwise a wrapper with handle 0.
  virtual DkSourceUle AsSourceUle() const;
  virtual DkAbsoluteUle AsAbsoluteUle() const;
  virtual DkExpressionUle AsExpressionUle() const;
  // kSource, kExpression or kAbsolute (kSource for any kernel answer other
  // than absolute and expression).
  virtual int GetKind() const;
  // The kernel's two texts of the ULE (at most 2047 characters).
  virtual std::string GetText() const;
  virtual std::string GetTextVariant() const;
  // The code locations the ULE stands for, in the kernel's order.
  virtual std::vector<DkLocation> GetLocations(bool flag) const;
  virtual int32_t GetExtent() const;
  virtual int32_t GetAttribute() const;
  virtual int32_t SetExtent(int32_t n);
  virtual bool IsExtentUnset() const;
  virtual int32_t ClearExtent();
  // The handle, still owned by this wrapper.
  virtual DkHandle GetHandle() const;

 protected:
  DkHandle handle_;
};

class DkSourceUle : public DkUle {
 public:
  DkSourceUle() = default;
  explicit DkSourceUle(DkHandle handle) : DkUle(handle) {}
  DkSourceUle(const DkSourceUle&) = default;
  DkSourceUle& operator=(const DkSourceUle&) = default;
  // A new source ULE at `position`, without a function restriction.
  explicit DkSourceUle(const DkSourcePosition& position);
  // A new source ULE at `position` that takes the extent (when set) and the
  // function restriction (when any) of `other`.
  DkSourceUle(const DkSourcePosition& position, const DkUle& other);
  ~DkSourceUle() override;

  DkSourcePosition GetSourcePosition() const;
  // Restricts the ULE to a function; true when the kernel accepts it.
  bool SetFunction(const DkSymbol& function);
  bool SetFunction(const std::string& name);
  // `out` receives the restricting function's name (empty for none); true
  // when there is one.
  bool GetFunctionName(std::string& out) const;
  // The restricting function; handle 0 for none.
  DkFunctionSymbol GetFunction() const;
  // Appends one code item per item of code at the ULE, in the kernel's
  // order, without emptying `out`; false (nothing appended) when there is
  // no code.
  bool GetCodeItems(std::vector<DkCodeItem>& out) const;
};

class DkAbsoluteUle : public DkUle {
 public:
  DkAbsoluteUle() = default;
  explicit DkAbsoluteUle(DkHandle handle) : DkUle(handle) {}
  DkAbsoluteUle(const DkAbsoluteUle&) = default;
  DkAbsoluteUle& operator=(const DkAbsoluteUle&) = default;
  // A new absolute ULE at `location`. An `extent` above 1 is set on it; 0
  // and 1 leave the kernel's default extent.
  DkAbsoluteUle(const DkLocation& location, uint32_t extent);
  ~DkAbsoluteUle() override;

  DkLocation GetLocation() const;
};

class DkExpressionUle : public DkUle {
 public:
  DkExpressionUle() = default;
  explicit DkExpressionUle(DkHandle handle) : DkUle(handle) {}
  DkExpressionUle(const DkExpressionUle&) = default;
  DkExpressionUle& operator=(const DkExpressionUle&) = default;
  ~DkExpressionUle() override;

  // Evaluates the expression into a fresh value. On status 0 `out` is
  // replaced by that value (default context); otherwise `out` is unchanged
  // and the fresh value is given back.
  DkResult GetValue(DkValue& out) const;
};

// Appends to `out` one source ULE per function that has code at `position`,
// each restricted to its function. When that gives exactly one element in
// `out`, it is replaced by an unrestricted ULE at its own position; code
// that belongs to no function, or no code at all, gives the unrestricted ULE.
// `out` is never emptied, and its earlier elements count in the result: the
// number of elements `out` holds afterwards.
int ExpandSourcePosition(const DkSourcePosition& position, std::vector<DkSourceUle>& out);
