/*
 * Wraps kernel contexts as shared handles. A handle is given back only when the module made it
 * (CreateContext, CreateContextFromValue, DeriveContext), not for the default, special or
 * passed-in contexts the kernel keeps. Each query calls the kernel table with the context's handle
 * and turns the kernel's records into DkLocation, DkCodeItem or DkSourceRange values, giving back
 * the texts and arrays the kernel allocated. The client entries at the end route kernel callbacks
 * into DkLocationAccess objects.
 */
#include "kernel/contexts.h"

#include <cstring>
#include <memory>

#include "kernel/client_callbacks.h"
#include "kernel/code_items.h"
#include "kernel/kernel_table.h"

namespace {

// A kernel text as the module's own; null reads as empty.
std::string CopyText(const char* text) { return text ? std::string(text) : std::string(); }

// Gives back what GetContextSourceRanges handed out from entry `next` on:
// the file texts of every remaining entry, then the array. Used both after a
// complete walk and when a copy throws part way.
void FreeSourceRanges(DkContextSourceRange* ranges, uint32_t entries, uint32_t next) {
  if (ranges == nullptr) return;
  for (uint32_t e = next; e < entries; ++e) {
    if (ranges[e].startFile) kcall::FreeString(ranges[e].startFile);
    if (ranges[e].endFile) kcall::FreeString(ranges[e].endFile);
  }
  kcall::FreeContextSourceRanges(ranges);
}

}  // namespace

DkContextBlock::~DkContextBlock() {
  if (handle != 0 && !not_owned) kcall::ReleaseContext(handle);
}

// When kernels is true the kernel keeps the handle, so neither the lambda nor the block's
// destructor releases it; handle 0 is never released.
DkContext::DkContext(DkHandle handle, bool kernels)
    : DkSharedHandle(DkNewOwningBlock<DkContextBlock>(
          [=] {
            if (handle != 0 && !kernels) kcall::ReleaseContext(handle);
          },
          handle, kernels)) {}

DkContext::DkContext() : DkContext(kcall::GetDefaultContext(), true) {}

DkContext::DkContext(int32_t number) : DkContext(kcall::CreateContext(DkClientHandle(), number), false) {}

DkContext DkContext::FromHandle(DkHandle handle) { return DkContext(handle, true); }
DkContext DkContext::SpecialContextA() { return DkContext(kcall::GetSpecialContextA(), true); }
DkContext DkContext::SpecialContextB() { return DkContext(kcall::GetSpecialContextB(), true); }
DkContext DkContext::FromValue(int32_t number) { return DkContext(kcall::CreateContextFromValue(number), false); }
// Handle 0 is released by nobody. For it, GetLocation, SetLocation, GetFlag, the Access methods,
// QueryA and QueryB answer -1 or false without calling the kernel.
DkContext DkContext::Empty() { return DkContext(0, false); }

bool DkContext::Equals(const DkContext& other) const {
  return kcall::ContextsEqual(GetHandle(), other.GetHandle()) != 0;
}

DkResult DkContext::GetLocation(DkLocation& out) const {
  if (GetHandle() == 0) return -1;
  DkLocationRecord record{};
  DkResult status = kcall::GetContextLocation(GetHandle(), &record);
  // out is replaced only on status 0; on any other status it keeps its old value.
  if (status == 0) out = DkLocation(record);
  return status;
}

int32_t DkContext::SetLocation(const DkLocation& location) {
  if (GetHandle() == 0) return -1;
  DkLocationRecord record = location.ToRecord();
  return kcall::SetContextLocation(GetHandle(), &record);
}

bool DkContext::GetLocationText(std::string& out) const {
  constexpr uint32_t kSize = 4096;
  DkLocationRecord record{};
  if (kcall::GetContextLocation(GetHandle(), &record) != 0) return false;
  // A zeroed 4096-byte buffer; FormatLocation returning 0 counts as failure and leaves out
  // unchanged.
  std::unique_ptr<char[]> buffer(new char[kSize]());
  if (kcall::FormatLocation(&record, kSize, buffer.get()) == 0) return false;
  buffer[kSize - 1] = '\0';  // the kernel's text is cut at the buffer's end
  out = buffer.get();
  return true;
}

bool DkContext::GetFlag() const {
  if (GetHandle() == 0) return false;
  return kcall::GetContextFlag(GetHandle()) != 0;
}

DkCodeItem DkContext::GetCodeItem() const { return DkCodeItem(kcall::GetContextCodeItem(GetHandle())); }

DkContext DkContext::Derive() const { return DkContext(kcall::DeriveContext(GetHandle()), false); }

int DkContext::GetSourceRanges(std::vector<DkSourceRange>& out) const {
  uint32_t count = 0;
  DkContextSourceRange* ranges = nullptr;
  int32_t result = kcall::GetContextSourceRanges(GetHandle(), &count, &ranges);
  // A kernel result of 0 or less returns 0 before out is cleared, so out keeps its old contents.
  if (result <= 0) return 0;
  // The count is of positions, two per entry. A missing array reads as an
  // empty list.
  const uint32_t entries = ranges ? count / 2 + count % 2 : 0;
  uint32_t e = 0;
  try {
    out.clear();
    for (; e < entries; ++e) {
      const DkContextSourceRange& r = ranges[e];
      DkSourcePosition start(r.startLine, r.startColumn, CopyText(r.startFile));
      DkSourcePosition end(r.endLine, r.endColumn, CopyText(r.endFile));
      out.push_back(DkSourceRange(start, end));
      // The texts are freed only after both copies and the push_back succeed. So when one of those
      // throws, entry e's texts are still the kernel's, and FreeSourceRanges from e gives them
      // back.
      if (r.startFile) kcall::FreeString(r.startFile);
      if (r.endFile) kcall::FreeString(r.endFile);
    }
  } catch (...) {
    FreeSourceRanges(ranges, entries, e);
    throw;
  }
  // With entries as the start no texts are freed, since the loop gave them all back; only the
  // array goes back.
  FreeSourceRanges(ranges, entries, entries);
  // Any positive kernel result other than 1 is reported as 2.
  return result == 1 ? 1 : 2;
}

// Defines Access0 to Access7. Each turns the location into a record and passes it, with a to d, to
// the matching kernel entry through the accessor the kernel gives for this context.
#define DK_CONTEXT_ACCESS(n)                                                                         \
  int32_t DkContext::Access##n(const DkLocation& location, int32_t a, int32_t b, int32_t c, int32_t d) \
      const {                                                                                        \
    if (GetHandle() == 0) return -1;                                                                 \
    DkLocationRecord record = location.ToRecord();                                                   \
    return kcall::ContextAccess##n(kcall::GetContextAccessor(GetHandle()), &record, a, b, c, d);     \
  }
DK_CONTEXT_ACCESS(0)
DK_CONTEXT_ACCESS(1)
DK_CONTEXT_ACCESS(2)
DK_CONTEXT_ACCESS(3)
DK_CONTEXT_ACCESS(4)
DK_CONTEXT_ACCESS(5)
DK_CONTEXT_ACCESS(6)
DK_CONTEXT_ACCESS(7)
#undef DK_CONTEXT_ACCESS

int32_t DkContext::QueryA(const DkContext& context) {
  if (context.GetHandle() == 0) return -1;
  return kcall::QueryContextA(context.GetHandle());
}

int32_t DkContext::QueryB(const DkContext& context) {
  if (context.GetHandle() == 0) return -1;
  return kcall::QueryContextB(context.GetHandle());
}

bool DkLocation::InContext(const DkContext& context) { return InContextHandle(context.GetHandle()); }

namespace client {

// The kernel calls these entries with an access pointer. Each treats it as a DkLocationAccess and
// wraps the kernel's record as a DkLocation before forwarding.
int32_t LocationOpA(void* access, const DkLocationRecord* location, int32_t a, int32_t b, int32_t c) {
  return static_cast<DkLocationAccess*>(access)->LocationOpA(DkLocation(*location), a, b, c);
}

int32_t LocationOpB(void* access, const DkLocationRecord* location, int32_t a, int32_t b, int32_t c) {
  return static_cast<DkLocationAccess*>(access)->LocationOpB(DkLocation(*location), a, b, c);
}

DkResult LocationGet(void* access, DkLocationRecord* out) {
  // The location starts default-constructed, so a failing GetLocation still fills the record with
  // the default location's zone and address.
  DkLocation location;
  DkResult status = static_cast<DkLocationAccess*>(access)->GetLocation(location);
  // The kernel reads the record whatever the status.
  out->zone = location.GetZone();
  out->address = location.GetAddress();
  return status;
}

uint64_t LocationValue64(void* access, const DkLocationRecord* location) {
  return static_cast<DkLocationAccess*>(access)->LocationValue64(DkLocation(*location));
}

DkBool LocationTest(void* access) { return static_cast<DkLocationAccess*>(access)->LocationTest() ? 1 : 0; }

}  // namespace client
