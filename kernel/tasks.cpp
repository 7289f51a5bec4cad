#include "kernel/tasks.h"

#include <cstring>
#include <new>
#include <utility>

#include "kernel/client_callbacks.h"
#include "kernel/kernel_table.h"

namespace {

DkTaskProvider* g_task_provider = nullptr;
DkLibSupport* g_lib_support = nullptr;



DkUserBreakCategoryProvider* CategoryOf(void* object) { return static_cast<DkUserBreakCategoryProvider*>(object); }

// User breakpoints are registered as their DkUserBreakpointBase part, so
// that is what the kernel hands back.
DkUserBreakpointBase* BreakpointOf(void* object) { return static_cast<DkUserBreakpointBase*>(object); }
void* AsKernelObject(DkUserBreakpointBase* breakpoint) { return static_cast<void*>(breakpoint); }

// The kinds passed on to the kernel and to the library support object:
// listed kinds are kept, any other becomes 0.
uint8_t KeepKind(int32_t kind, int32_t highest) {
  return kind >= 1 && kind <= highest ? static_cast<uint8_t>(kind) : 0;
}

}  // namespace

// --- Task provider -------------------------------------------------------------------

DkTaskProvider::DkTaskProvider() {
  kcall::RegisterTaskProvider(DkClientHandle());
  g_task_provider = this;
}

DkTaskProvider::~DkTaskProvider() {
  kcall::UnregisterTaskProvider();
  // Only the live provider clears the pointer, so a stray second provider
  // cannot leave the callbacks without the one still alive.
  if (g_task_provider == this) g_task_provider = nullptr;
}

int32_t DkTaskProvider::TaskQueryB(int32_t) { return 0; }

void DkTaskProvider::DisposeObject(DkDisposableObject* object) { delete object; }

DkTaskProvider* DkTaskProvider::Current() { return g_task_provider; }

DkResult GetTaskIds(std::vector<int32_t>& out) {
  uint32_t count = 0;
  int32_t* ids = nullptr;
  DkResult status = kcall::GetTaskIds(&count, &ids);
  if (status != 0) return status;
  struct GiveBack {
    int32_t* ids;
    ~GiveBack() {
      if (ids) kcall::FreeTaskIds(ids);
    }
  } give_back{ids};
  out.clear();
  if (!ids) return status;
  out.insert(out.end(), ids, ids + count);
  return status;
}

std::string GetTaskName(int32_t id) { return DkTakeKernelText(kcall::GetTaskName(id)); }

bool TestTask(int32_t task) { return kcall::TestTask(task) != 0; }

int32_t TaskEntry226(int32_t argument) { return kcall::TaskEntry226(argument); }

// --- Task objects ----------------------------------------------------------------------

DkTaskObjectBlock::~DkTaskObjectBlock() { kcall::ReleaseTaskObject(handle); }

namespace {
// A block owning `handle`; the handle is given back when the block cannot be
// made.
DkTaskObjectBlock* NewTaskObjectBlock(DkHandle handle) {
  try {
    return new DkTaskObjectBlock(handle);
  } catch (...) {
    kcall::ReleaseTaskObject(handle);
    throw;
  }
}
}  // namespace

DkTaskObject::DkTaskObject(DkHandle handle) : DkSharedHandle(NewTaskObjectBlock(handle)) {}

DkTaskObject DkTaskObject::Create(int32_t kind, const DkContext& context, uint8_t flag) {
  return DkTaskObject(kcall::CreateTaskObject(kind, context.GetHandle(), flag));
}
DkTaskObject DkTaskObject::CreateKind3(const DkContext& context) { return Create(3, context, 1); }
DkTaskObject DkTaskObject::CreateKind4(const DkContext& context) { return Create(4, context, 1); }
DkTaskObject DkTaskObject::CreateKind5(const DkContext& context) { return Create(5, context, 1); }
DkTaskObject DkTaskObject::CreateKind6(const DkContext& context) { return Create(6, context, 1); }
DkTaskObject DkTaskObject::CreateKind7(const DkContext& context) { return Create(7, context, 1); }
DkTaskObject DkTaskObject::CreateKind8(const DkContext& context) { return Create(8, context, 1); }

int DkTaskObject::GetState() const {
  int32_t state = kcall::GetTaskObjectState(block_->handle);
  return state == 1 || state == 2 ? state : 0;
}

int32_t DkTaskObject::QueryA(int32_t number) const { return kcall::TaskObjectQueryA(block_->handle, number); }
int32_t DkTaskObject::QueryB() const { return kcall::TaskObjectQueryB(block_->handle); }

uint32_t DkTaskObject::GetLocations(std::vector<DkLocation>& out) const {
  DkLocationRecord* records = nullptr;
  uint32_t count = kcall::GetTaskObjectLocations(block_->handle, &records);
  if (count == 0) return 0;
  DkKernelArray<KernelEntry::FreeLocationArray, DkLocationRecord> array(count, records);
  if (!records) return count;
  out.reserve(out.size() + count);
  for (uint32_t i = 0; i < count; ++i) out.push_back(DkLocation(records[i]));
  return count;
}

// --- User break categories ---------------------------------------------------------------

DkUserBreakCategoryProvider::DkUserBreakCategoryProvider()
    : category_(kcall::RegisterBreakCategoryProvider(DkClientHandle(), static_cast<void*>(this))) {}

DkUserBreakCategoryProvider::~DkUserBreakCategoryProvider() { kcall::UnregisterBreakCategoryProvider(category_); }

DkUserBreakpointBase* DkUserBreakCategoryProvider::GetBreakpointObject() { return nullptr; }
DkUserBreakpointBase* DkUserBreakCategoryProvider::CreateBreakpoint(const DkUle&, uint16_t) { return nullptr; }
bool DkUserBreakCategoryProvider::TestValueB(int32_t) { return false; }
int32_t DkUserBreakCategoryProvider::GetValueC(int32_t) { return 0; }
const char* DkUserBreakCategoryProvider::GetCategoryName() { return "DEFAULT"; }
const char* DkUserBreakCategoryProvider::GetCategoryLabel() { return "DEFAULT"; }

// --- User breakpoints ----------------------------------------------------------------------

DkUserBreakpointBase::~DkUserBreakpointBase() { DropRegistration(); }

void DkUserBreakpointBase::DropRegistration() {
  if (handle_ != 0) kcall::UnregisterUserBreakpoint(handle_);
  handle_ = 0;
}

DkBreakLocation* DkUserBreakpointBase::GetBreakLocation() { return nullptr; }
bool DkUserBreakpointBase::TestA(int32_t) { return false; }
bool DkUserBreakpointBase::TestB(int32_t) { return true; }

DkHandle DkUserBreakpointBase::Register(const DkUserBreakCategoryProvider& category) {
  DropRegistration();
  handle_ = kcall::RegisterUserBreakpoint(category.GetCategoryHandle(), AsKernelObject(this));
  return handle_;
}

DkHandle DkUserBreakpointBase::RegisterB(const DkUserBreakCategoryProvider& category) {
  DropRegistration();
  handle_ = kcall::RegisterUserBreakpointB(category.GetCategoryHandle(), AsKernelObject(this));
  return handle_;
}

int32_t DkUserBreakpointBase::Unregister() {
  int32_t answer = kcall::UnregisterUserBreakpoint(handle_);
  handle_ = 0;
  return answer;
}

int32_t DkUserBreakpointBase::QueryB() { return kcall::UserBreakpointQueryB(handle_); }
int32_t DkUserBreakpointBase::QueryA() const { return kcall::UserBreakpointQueryA(handle_); }

std::vector<uint32_t> GetBreakCategories() {
  uint32_t* values = nullptr;
  uint32_t count = kcall::GetBreakCategories(&values);
  DkKernelArray<KernelEntry::FreeBreakCategoryArray, uint32_t> array(count, values);
  std::vector<uint32_t> out;
  if (count != 0 && values) out.assign(values, values + count);
  return out;
}

std::vector<DkUserBreakpointBase*> GetUserBreakpoints(int32_t selector) {
  void** objects = nullptr;
  uint32_t count = kcall::GetUserBreakpoints(&objects, selector);
  DkKernelArray<KernelEntry::FreeUserBreakpointArray, void*> array(count, objects);
  std::vector<DkUserBreakpointBase*> out;
  if (count == 0 || !objects) return out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) out.push_back(BreakpointOf(objects[i]));
  return out;
}

std::vector<DkBreakLocation*> GetBreakLocations() {
  std::vector<DkBreakLocation*> out;
  for (DkUserBreakpointBase* breakpoint : GetUserBreakpoints(0)) {
    if (!breakpoint) continue;
    if (DkBreakLocation* location = breakpoint->GetBreakLocation()) out.push_back(location);
  }
  return out;
}

const char* GetStaticBreakpointText(DkUserBreakpointBase& breakpoint) {
  // The breakpoint fills a text of its own, which then replaces the kept
  // one: a breakpoint that appends to its output cannot pile texts up.
  static std::string text;
  std::string fresh;
  breakpoint.GetBreakpointText(fresh, 1);
  text = std::move(fresh);
  return text.c_str();
}

// --- Library support -------------------------------------------------------------------------

DkLibSupport::DkLibSupport() {
  g_lib_support = this;
  kcall::RegisterLibSupport(DkClientHandle());
}

DkLibSupport::~DkLibSupport() {
  if (g_lib_support == this) g_lib_support = nullptr;
  kcall::UnregisterLibSupport();
}

DkLibSupport* DkLibSupport::Current() { return g_lib_support; }

int QueryLibSupport(int kind) {
  // The kernel answers in its executor reply numbering; this is the reverse
  // of TranslateExecutorReply (execution.h).
  switch (kcall::QueryLibSupport(KeepKind(kind, 3))) {
    case 0:
      return 0;
    case 3:
      return 2;
    case 4:
      return 3;
    case 5:
      return 4;
    case 6:
      return 5;
    case 7:
      return 6;
    case 8:
      return 7;
    default:
      return 1;
  }
}

int32_t SetLibSupportOption1(uint8_t value) { return kcall::SetLibSupportOption(1, value); }
int32_t SetLibSupportOption0(uint8_t value) { return kcall::SetLibSupportOption(0, value); }
int32_t SetLibSupportOption2(uint8_t value) { return kcall::SetLibSupportOption(2, value); }
bool GetLibSupportOption3() { return kcall::GetLibSupportOption(3) != 0; }
bool GetLibSupportOption1() { return kcall::GetLibSupportOption(1) != 0; }
bool GetLibSupportOption0() { return kcall::GetLibSupportOption(0) != 0; }
bool GetLibSupportOption2() { return kcall::GetLibSupportOption(2) != 0; }

// --- Client callback entries ---------------------------------------------------------------
// The kernel calls the task entries only while a task provider is registered
// and the category and breakpoint entries only with objects the module
// registered. The task entries still answer neutrally when no provider
// lives, rather than follow a null pointer.

namespace client {

DkResult TaskGetIds(uint32_t* count, int32_t** ids) {
  DkTaskProvider* provider = DkTaskProvider::Current();
  if (!provider) return -1;
  std::vector<int32_t> list;
  DkResult status = provider->GetTaskIds(list);
  if (status != 0) return status;
  // The kernel gives the array back through entry 21.
  int32_t* array = new (std::nothrow) int32_t[list.size()];
  if (!array) return -1;
  if (!list.empty()) std::memcpy(array, list.data(), list.size() * sizeof(int32_t));
  if (count) *count = static_cast<uint32_t>(list.size());
  if (ids) {
    *ids = array;
  } else {
    delete[] array;
  }
  return 0;
}

void TaskFreeIds(int32_t* ids) { delete[] ids; }

void TaskGetName(int32_t task, char* out) {
  std::string name;
  if (DkTaskProvider* provider = DkTaskProvider::Current()) provider->GetTaskName(name, task);
  DkCopyTextOut(name, out);
}

int32_t TaskQueryA() {
  DkTaskProvider* provider = DkTaskProvider::Current();
  return provider ? provider->TaskQueryA() : 0;
}

DkBool TaskIsAccepted(int32_t value) {
  DkTaskProvider* provider = DkTaskProvider::Current();
  return provider && provider->IsTaskAccepted(value) ? 1 : 0;
}

int32_t TaskQueryB(int32_t value) {
  DkTaskProvider* provider = DkTaskProvider::Current();
  return provider ? provider->TaskQueryB(value) : 0;
}

void TaskDisposeObject(void* object) {
  DkDisposableObject* disposable = static_cast<DkDisposableObject*>(object);
  if (DkTaskProvider* provider = DkTaskProvider::Current()) {
    provider->DisposeObject(disposable);
  } else {
    delete disposable;
  }
}

void CategoryText1(void* category, char* out) {
  std::string text;
  CategoryOf(category)->GetCategoryText1(text);
  DkCopyTextOut(text, out);
}

void CategoryText2(void* category, char* out) {
  std::string text;
  CategoryOf(category)->GetCategoryText2(text);
  DkCopyTextOut(text, out);
}

DkBool CategoryAcceptsCode(void* category, uint16_t code) { return CategoryOf(category)->AcceptsCode(code) ? 1 : 0; }

DkHandle CategoryCreateBreakpoint(void* category, DkHandle ule, uint16_t code) {
  // The kernel's ULE handle is ours from here on; `taken` gives it back when
  // the call is over. The breakpoint copies it if it keeps it.
  DkUle taken(ule);
  DkUserBreakpointBase* breakpoint = CategoryOf(category)->CreateBreakpoint(taken, code);
  return breakpoint ? breakpoint->GetHandle() : 0;
}

DkHandle CategoryBreakpointObject(void* category) {
  DkUserBreakpointBase* breakpoint = CategoryOf(category)->GetBreakpointObject();
  return breakpoint ? breakpoint->GetHandle() : 0;
}

DkBool CategoryTestValueA(void* category, int32_t value) { return CategoryOf(category)->TestValueA(value) ? 1 : 0; }
DkBool CategoryTestValueB(void* category, int32_t value) { return CategoryOf(category)->TestValueB(value) ? 1 : 0; }
const char* CategoryName(void* category) { return CategoryOf(category)->GetCategoryName(); }
const char* CategoryLabel(void* category) { return CategoryOf(category)->GetCategoryLabel(); }

DkHandle BreakpointGetUle(void* breakpoint) {
  DkBreakLocation* location = BreakpointOf(breakpoint)->GetBreakLocation();
  if (!location) return 0;
  // `local` gives back the ULE the location filled it with; the kernel owns
  // the duplicate it receives.
  DkUle local;
  location->GetUle(local);
  return kcall::DuplicateUle(local.GetHandle());
}

void BreakpointSetUle(void* breakpoint, DkHandle ule) {
  // The kernel's ULE handle is ours from here on and goes back when `taken`
  // does, also when the breakpoint has no location to give it to.
  DkUle taken(ule);
  if (DkBreakLocation* location = BreakpointOf(breakpoint)->GetBreakLocation()) location->SetUle(taken);
}

DkBool BreakpointFlagA(void* breakpoint) { return BreakpointOf(breakpoint)->GetFlagA() ? 1 : 0; }

DkBool BreakpointFlagB(void* breakpoint, int32_t value) { return BreakpointOf(breakpoint)->GetFlagB(value != 0) ? 1 : 0; }

int32_t BreakpointLocationState(void* breakpoint) {
  DkBreakLocation* location = BreakpointOf(breakpoint)->GetBreakLocation();
  return location ? location->GetLocationState() : 1;
}

void BreakpointText(void* breakpoint, char* out, uint32_t length, int32_t value) {
  std::string text;
  BreakpointOf(breakpoint)->GetBreakpointText(text, value);
  // A buffer of no bytes has no room even for the terminating zero.
  if (!out || length == 0) return;
  size_t copied = text.size() + 1 < length ? text.size() + 1 : length;
  std::memcpy(out, text.c_str(), copied);
  out[length - 1] = '\0';
}

int32_t LibSupportOp0(int32_t kind, int32_t flag) {
  DkLibSupport* support = DkLibSupport::Current();
  if (!support) return -1;
  return support->LibSupportOp0(KeepKind(kind, 2), flag != 0);
}

DkBool LibSupportOp1(int32_t kind) {
  DkLibSupport* support = DkLibSupport::Current();
  if (!support) return 0;
  return support->LibSupportOp1(KeepKind(kind, 3)) ? 1 : 0;
}

}  // namespace client
