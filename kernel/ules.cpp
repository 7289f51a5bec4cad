#include "kernel/ules.h"

#include <set>

#include "kernel/kernel_table.h"

namespace {

constexpr uint32_t kErrorBufferSize = 512;
constexpr uint32_t kTextBufferSize = 2048;

// The kernel's ULE kinds.
constexpr int32_t kKernelSource = 0;
constexpr int32_t kKernelAbsolute = 1;
constexpr int32_t kKernelExpression = 2;

// A kernel-filled text buffer, zeroed first and cut at its last byte, so a
// kernel that writes nothing or forgets the terminating zero still reads as
// a text inside the buffer.
template <uint32_t N>
struct TextBuffer {
  char data[N] = {};
  std::string Text() {
    data[N - 1] = '\0';
    return std::string(data);
  }
};


DkHandle CreateFromText(const std::string& text, DkHandle context, int32_t zone_given, int32_t zone,
                        int32_t inverted_flag, uint8_t mode, std::string* error) {
  if (!error) return kcall::CreateUle(text.c_str(), context, zone_given, zone, inverted_flag, mode, nullptr, kErrorBufferSize);
  TextBuffer<kErrorBufferSize> buffer;
  DkHandle handle =
      kcall::CreateUle(text.c_str(), context, zone_given, zone, inverted_flag, mode, buffer.data, kErrorBufferSize);
  *error = buffer.Text();
  return handle;
}

// The kernel's record of `position`; its file text is the position's own and
// lives as long as `position`.
DkSourcePositionRecord RecordOf(const DkSourcePosition& position) {
  return DkSourcePositionRecord{position.Line(), position.Column(), position.FileRef().c_str()};
}

DkHandle CreateSource(const DkSourcePosition& position) {
  DkSourcePositionRecord record = RecordOf(position);
  return kcall::CreateSourceUle(&record);
}

DkHandle CreateAbsolute(const DkLocation& location) {
  DkLocationRecord record = location.ToRecord();
  return kcall::CreateAbsoluteUle(&record);
}

}  // namespace

// --- DkUle -----------------------------------------------------------------------

DkUle::DkUle(const DkUle& other) : handle_(kcall::DuplicateUle(other.handle_)) {}

DkUle& DkUle::operator=(const DkUle& other) {
  if (this == &other) return *this;
  kcall::ReleaseUle(handle_);
  handle_ = kcall::DuplicateUle(other.handle_);
  return *this;
}

DkUle::DkUle(const std::string& text, int32_t zone, const DkContext& context, uint8_t mode, std::string* error)
    : handle_(CreateFromText(text, context.GetHandle(), 1, zone, 0, mode, error)) {}

DkUle::DkUle(const std::string& text, bool flag, const DkContext& context, uint8_t mode, std::string* error)
    : handle_(CreateFromText(text, context.GetHandle(), 0, 0, flag ? 0 : 1, mode, error)) {}

DkUle::DkUle(const std::string& text, int32_t zone, uint8_t mode, std::string* error)
    : DkUle(text, zone, DkContext(), mode, error) {}

DkUle::DkUle(const std::string& text, bool flag, uint8_t mode, std::string* error)
    : DkUle(text, flag, DkContext(), mode, error) {}

DkUle::~DkUle() { kcall::ReleaseUle(handle_); }

DkSourceUle DkUle::AsSourceUle() const {
  if (handle_ != 0 && kcall::GetUleKind(handle_) == kKernelSource) return DkSourceUle(kcall::DuplicateUle(handle_));
  return DkSourceUle();
}

DkAbsoluteUle DkUle::AsAbsoluteUle() const {
  if (handle_ != 0 && kcall::GetUleKind(handle_) == kKernelAbsolute) return DkAbsoluteUle(kcall::DuplicateUle(handle_));
  return DkAbsoluteUle();
}

DkExpressionUle DkUle::AsExpressionUle() const {
  if (handle_ != 0 && kcall::GetUleKind(handle_) == kKernelExpression)
    return DkExpressionUle(kcall::DuplicateUle(handle_));
  return DkExpressionUle();
}

int DkUle::GetKind() const {
  switch (kcall::GetUleKind(handle_)) {
    case kKernelAbsolute:
      return kAbsolute;
    case kKernelExpression:
      return kExpression;
    default:
      return kSource;
  }
}

std::string DkUle::GetText() const {
  TextBuffer<kTextBufferSize> buffer;
  kcall::GetUleText(handle_, buffer.data, 0);
  return buffer.Text();
}

std::string DkUle::GetTextVariant() const {
  TextBuffer<kTextBufferSize> buffer;
  kcall::GetUleText(handle_, buffer.data, 1);
  return buffer.Text();
}

std::vector<DkLocation> DkUle::GetLocations(bool flag) const {
  DkLocationRecord* records = nullptr;
  uint32_t count = kcall::GetUleLocations(handle_, &records, flag ? 1 : 0);
  DkKernelArray<KernelEntry::FreeLocationArray, DkLocationRecord> array(count, records);
  std::vector<DkLocation> out;
  if (count == 0 || !records) return out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) out.push_back(DkLocation(records[i]));
  return out;
}

int32_t DkUle::GetExtent() const { return kcall::GetUleExtent(handle_, 1); }
int32_t DkUle::GetAttribute() const { return kcall::GetUleAttribute(handle_); }
int32_t DkUle::SetExtent(int32_t n) { return kcall::SetUleExtent(handle_, n); }
bool DkUle::IsExtentUnset() const { return kcall::GetUleExtent(handle_, 0) == 0; }
int32_t DkUle::ClearExtent() { return kcall::SetUleExtent(handle_, 0); }
DkHandle DkUle::GetHandle() const { return handle_; }

// --- DkSourceUle -------------------------------------------------------------------

DkSourceUle::DkSourceUle(const DkSourcePosition& position) : DkUle(CreateSource(position)) {}

DkSourceUle::DkSourceUle(const DkSourcePosition& position, const DkUle& other) : DkUle(CreateSource(position)) {
  if (!other.IsExtentUnset()) kcall::SetUleExtent(handle_, other.GetExtent());
  TextBuffer<kTextBufferSize> function;
  kcall::GetUleFunction(other.GetHandle(), function.data);
  std::string name = function.Text();
  if (!name.empty()) kcall::SetUleFunction(handle_, name.c_str());
}

DkSourceUle::~DkSourceUle() = default;

DkSourcePosition DkSourceUle::GetSourcePosition() const {
  DkSourcePositionRecord record{};
  kcall::GetUleSourcePosition(handle_, &record);
  // The file text stays the kernel's; a kernel that gives none reads as an
  // empty file name.
  return DkSourcePosition(record.line, record.column, record.file ? std::string(record.file) : std::string());
}

bool DkSourceUle::SetFunction(const DkSymbol& function) { return SetFunction(function.GetDisplayName()); }

bool DkSourceUle::SetFunction(const std::string& name) { return kcall::SetUleFunction(handle_, name.c_str()) != 0; }

bool DkSourceUle::GetFunctionName(std::string& out) const {
  TextBuffer<kTextBufferSize> buffer;
  kcall::GetUleFunction(handle_, buffer.data);
  out = buffer.Text();
  return !out.empty();
}

DkFunctionSymbol DkSourceUle::GetFunction() const { return DkFunctionSymbol(kcall::GetUleFunction(handle_, nullptr)); }

bool DkSourceUle::GetCodeItems(std::vector<DkCodeItem>& out) const {
  DkHandle* handles = nullptr;
  uint32_t count = kcall::GetUleCodeItems(handle_, &handles);
  if (count == 0) return false;
  DkKernelArray<KernelEntry::FreeCodeItemArray, DkHandle> array(count, handles);
  if (!handles) return false;
  // From here on every item handle is the module's: one that cannot be
  // wrapped for lack of memory still goes back to the kernel, exactly once.
  try {
    out.reserve(out.size() + count);
  } catch (...) {
    for (uint32_t i = 0; i < count; ++i) kcall::ReleaseCodeItem(handles[i]);
    throw;
  }
  for (uint32_t i = 0; i < count; ++i) {
    try {
      out.push_back(DkCodeItem(handles[i]));  // no reallocation: reserved
    } catch (...) {
      // Item i went back when its block could not be made; the later ones
      // were never wrapped.
      for (uint32_t j = i + 1; j < count; ++j) kcall::ReleaseCodeItem(handles[j]);
      throw;
    }
  }
  return true;
}

// --- DkAbsoluteUle ---------------------------------------------------------------

DkAbsoluteUle::DkAbsoluteUle(const DkLocation& location, uint32_t extent) : DkUle(CreateAbsolute(location)) {
  if (extent > 1) kcall::SetUleExtent(handle_, static_cast<int32_t>(extent));
}

DkAbsoluteUle::~DkAbsoluteUle() = default;

DkLocation DkAbsoluteUle::GetLocation() const {
  DkLocationRecord record{};
  kcall::GetUleAbsoluteLocation(handle_, &record);
  return DkLocation(record);
}

// --- DkExpressionUle -------------------------------------------------------------

DkExpressionUle::~DkExpressionUle() = default;

DkResult DkExpressionUle::GetValue(DkValue& out) const {
  // The fresh value is ours from CreateValue on. It is wrapped (which asks
  // for the default context) only once the kernel has filled it; on failure
  // it goes straight back.
  DkHandle fresh = kcall::CreateValue();
  DkResult status = kcall::GetUleValue(handle_, fresh);
  if (status != 0) {
    kcall::ReleaseValue(fresh);
    return status;
  }
  out = DkValue::TakeOver(fresh);
  return 0;
}

// --- Expansion -------------------------------------------------------------------

int ExpandSourcePosition(const DkSourcePosition& position, std::vector<DkSourceUle>& out) {
  DkSourceUle base(position);
  std::vector<DkCodeItem> items;
  if (!base.GetCodeItems(items)) {
    out.push_back(base);
    return static_cast<int>(out.size());
  }
  std::set<std::string> functions;
  for (const DkCodeItem& item : items) {
    DkFunctionSymbol function(kcall::GetCodeItemFunction(item.Handle()));
    if (function.GetHandle() == 0) {
      out.push_back(base);
      continue;
    }
    std::string name = function.GetDisplayName();
    if (!functions.insert(name).second) continue;
    DkSourceUle restricted(position);
    restricted.SetFunction(function);
    out.push_back(restricted);
  }
  if (out.size() == 1) {
    // One function only: the restriction adds nothing, so the caller gets the
    // plain ULE at the element's own position.
    DkSourceUle plain(out.front().GetSourcePosition());
    out.front() = plain;
  }
  return static_cast<int>(out.size());
}
