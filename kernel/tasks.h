// Tasks, user breakpoint categories and library support.
//
// Three provider interfaces let a plug-in extend the kernel; each registers
// with the kernel for its whole lifetime and is then called back through the
// client callback table:
//   - DkTaskProvider tells the kernel which tasks the program has (entries
//     20 to 24, 43, 44);
//   - DkUserBreakCategoryProvider offers a category of user breakpoints
//     (entries 25 to 30, 36 to 38), whose breakpoints derive from
//     DkUserBreakpointBase (entries 31 to 35, 39);
//   - DkLibSupport answers two library questions (entries 41, 42).
// Beside them: the task queries, the task object wrapper DkTaskObject, and
// free functions over the kernel's user breakpoint and library support
// entries.
//
// At most one task provider and one library support object may live at a
// time: the kernel's unregister entries name no object.
//
// ULE ownership across the callbacks: a ULE handle the kernel passes in
// (entries 28 and 32) becomes the module's and is given back by the module
// after the call; the ULE handle entry 31 returns is a fresh duplicate that
// the kernel then owns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/contexts.h"
#include "kernel/kernel_types.h"
#include "kernel/locations.h"
#include "kernel/shared_block.h"
#include "kernel/ules.h"

// An object the module hands to the kernel and that the kernel later gives
// back for destruction through client entry 44. Whatever pointer the kernel
// passes to entry 44 must have been handed out as a DkDisposableObject*.
class DkDisposableObject {
 public:
  virtual ~DkDisposableObject() = default;
};

// --- Tasks -------------------------------------------------------------------------

// Tells the kernel which tasks the program under debug has. Registered from
// construction (RegisterTaskProvider) to destruction (UnregisterTaskProvider).
class DkTaskProvider {
 public:
  DkTaskProvider();
  virtual ~DkTaskProvider();
  DkTaskProvider(const DkTaskProvider&) = delete;
  DkTaskProvider& operator=(const DkTaskProvider&) = delete;

  // Fills `out` (empty on entry) with the task ids; a status other than 0
  // is passed to the kernel as the failure.
  virtual DkResult GetTaskIds(std::vector<int32_t>& out) = 0;
  virtual void GetTaskName(std::string& out, int32_t task) = 0;
  virtual int32_t TaskQueryA() = 0;
  virtual bool IsTaskAccepted(int32_t value) = 0;
  virtual int32_t TaskQueryB(int32_t value);
  // Destroys an object the kernel gives back (null: nothing).
  virtual void DisposeObject(DkDisposableObject* object);

  // The live task provider, null when there is none.
  static DkTaskProvider* Current();
};

// Replaces `out` with the kernel's task ids. A kernel failure is returned at
// once and leaves `out` unchanged.
DkResult GetTaskIds(std::vector<int32_t>& out);
// The kernel's name of task `id` (empty when it has none).
std::string GetTaskName(int32_t id);
bool TestTask(int32_t task);
int32_t TaskEntry226(int32_t argument);

struct DkTaskObjectBlock {
  explicit DkTaskObjectBlock(DkHandle h) : handle(h) {}
  // Gives the task object handle back (also when it is 0).
  ~DkTaskObjectBlock();
  uint32_t refs = 1;
  DkHandle handle;
};

// A kernel task object, shared by reference count (see shared_block.h): the
// last copy gives the handle back with ReleaseTaskObject.
class DkTaskObject : public DkSharedHandle<DkTaskObjectBlock> {
 public:
  // Takes over the kernel's task object `handle` (0: none).
  explicit DkTaskObject(DkHandle handle);

  // A new kernel task object of `kind` in `context`; the flag byte reaches
  // the kernel as given.
  static DkTaskObject Create(int32_t kind, const DkContext& context, uint8_t flag);
  // The six kinds the kernel offers, each with flag 1.
  static DkTaskObject CreateKind3(const DkContext& context);
  static DkTaskObject CreateKind4(const DkContext& context);
  static DkTaskObject CreateKind5(const DkContext& context);
  static DkTaskObject CreateKind6(const DkContext& context);
  static DkTaskObject CreateKind7(const DkContext& context);
  static DkTaskObject CreateKind8(const DkContext& context);

  DkHandle GetHandle() const { return block_->handle; }
  // 1 or 2 as the kernel answers; 0 for any other answer.
  int GetState() const;
  int32_t QueryA(int32_t number) const;
  int32_t QueryB() const;
  // Appends the object's locations, in the kernel's order, to `out`;
  // answers the kernel's count.
  uint32_t GetLocations(std::vector<DkLocation>& out) const;
};

// --- User breakpoints --------------------------------------------------------------

class DkUserBreakpointBase;

// How a user breakpoint exposes its ULE. Not deleted through this interface.
class DkBreakLocation {
 public:
  // Fills `out` with a ULE the caller then owns.
  virtual void GetUle(DkUle& out) = 0;
  virtual void SetUle(const DkUle& ule) = 0;
  virtual int32_t GetLocationState() = 0;

 protected:
  ~DkBreakLocation() = default;
};

// A category of user breakpoints. Registered with the kernel from
// construction (RegisterBreakCategoryProvider, which gives the category
// handle) to destruction (UnregisterBreakCategoryProvider).
class DkUserBreakCategoryProvider {
 public:
  DkUserBreakCategoryProvider();
  virtual ~DkUserBreakCategoryProvider();
  DkUserBreakCategoryProvider(const DkUserBreakCategoryProvider&) = delete;
  DkUserBreakCategoryProvider& operator=(const DkUserBreakCategoryProvider&) = delete;

  virtual void GetCategoryText1(std::string& out) = 0;
  virtual void GetCategoryText2(std::string& out) = 0;
  virtual bool AcceptsCode(uint16_t code) = 0;
  // A breakpoint of this category to show the kernel; null for none.
  virtual DkUserBreakpointBase* GetBreakpointObject();
  // Makes a breakpoint of this category at `ule` (which stays the caller's:
  // copy it to keep it). The breakpoint is expected to register itself with
  // this category; the kernel receives its user breakpoint handle. Null for
  // none. The breakpoint's lifetime is the category's business.
  virtual DkUserBreakpointBase* CreateBreakpoint(const DkUle& ule, uint16_t code);
  virtual bool TestValueA(int32_t value) = 0;
  virtual bool TestValueB(int32_t value);
  virtual int32_t GetValueC(int32_t value);
  // Texts that must stay valid after the call; both "DEFAULT" by default.
  virtual const char* GetCategoryName();
  virtual const char* GetCategoryLabel();

  DkHandle GetCategoryHandle() const { return category_; }

 private:
  DkHandle category_;
};

// The part every user breakpoint shares: its user breakpoint handle, 0 while
// it is not registered. A registered breakpoint is unregistered when it is
// destroyed. Concrete breakpoints may hold this class as a virtual base.
class DkUserBreakpointBase {
 public:
  DkUserBreakpointBase() : handle_(0) {}
  // UnregisterUserBreakpoint when registered; no kernel call otherwise.
  virtual ~DkUserBreakpointBase();
  DkUserBreakpointBase(const DkUserBreakpointBase&) = delete;
  DkUserBreakpointBase& operator=(const DkUserBreakpointBase&) = delete;

  // The breakpoint's ULE access; null when it has none.
  virtual DkBreakLocation* GetBreakLocation();
  // For the concrete breakpoint's own use; the kernel never reaches it.
  virtual int32_t CustomOperation() = 0;
  virtual bool TestA(int32_t value);
  virtual bool TestB(int32_t value);
  virtual void GetBreakpointText(std::string& out, int32_t value) = 0;
  // Registers this breakpoint in `category` (RegisterUserBreakpoint); the
  // kernel's answer becomes the handle and is returned. A breakpoint that
  // was registered already is unregistered first, so the kernel never keeps
  // a registration this object has forgotten.
  virtual DkHandle Register(const DkUserBreakCategoryProvider& category);
  // UnregisterUserBreakpoint; the handle becomes 0. Answers the kernel's.
  virtual int32_t Unregister();
  virtual int32_t QueryB();
  virtual bool GetFlagA() = 0;
  virtual bool GetFlagB(bool value) = 0;

  // The second registration form (RegisterUserBreakpointB), otherwise as
  // Register.
  DkHandle RegisterB(const DkUserBreakCategoryProvider& category);
  int32_t QueryA() const;
  DkHandle GetHandle() const { return handle_; }

 private:
  void DropRegistration();
  DkHandle handle_;
};

// The kernel's break category values, in its order.
std::vector<uint32_t> GetBreakCategories();
// The registered user breakpoints the kernel lists for `selector`.
std::vector<DkUserBreakpointBase*> GetUserBreakpoints(int32_t selector = 0);
// The break locations of every listed user breakpoint that has one.
std::vector<DkBreakLocation*> GetBreakLocations();
// GetBreakpointText(text, 1) of `breakpoint`, kept in one process-wide text;
// valid until the next call.
const char* GetStaticBreakpointText(DkUserBreakpointBase& breakpoint);

// --- Library support ---------------------------------------------------------------

// Answers the kernel's two library questions. Registered from construction
// (RegisterLibSupport) to destruction (UnregisterLibSupport). Not deleted
// through this interface.
class DkLibSupport {
 public:
  // kind: 0, 1 or 2.
  virtual int32_t LibSupportOp0(uint8_t kind, bool flag) = 0;
  // kind: 0 to 3.
  virtual bool LibSupportOp1(uint8_t kind) = 0;

  // The live library support object, null when there is none.
  static DkLibSupport* Current();

 protected:
  DkLibSupport();
  ~DkLibSupport();
  DkLibSupport(const DkLibSupport&) = delete;
  DkLibSupport& operator=(const DkLibSupport&) = delete;
};

// The kernel's answer for kind 1, 2 or 3 (others ask for 0), as 0 to 7.
int QueryLibSupport(int kind);
int32_t SetLibSupportOption1(uint8_t value);
int32_t SetLibSupportOption0(uint8_t value);
int32_t SetLibSupportOption2(uint8_t value);
bool GetLibSupportOption3();
bool GetLibSupportOption1();
bool GetLibSupportOption0();
bool GetLibSupportOption2();
