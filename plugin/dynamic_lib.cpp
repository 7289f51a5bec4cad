/*
 * Loads a library once, takes its table from the named entry and checks its version against what
 * the subclass expects. Failures are reported as a message box or a standard error line, depending
 * on the framework's mode. RefreshTable and Unload renew or drop the entry and table, and
 * TheKernel holds the process's one kernel object.
 */
#include "plugin/dynamic_lib.h"

#include <cstdio>

#include "platform/ide_framework.h"
#include "plugin/resource_ids.h"
#include "plugin/resources.h"
#include "plugin/startup.h"

namespace {

void WriteToStandardError(const std::string& caption, const std::string& text) {
  std::string line = caption + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void ReportInDeskMode(const std::string& caption, const std::string& text) {
  if (IfUsingModeIsDesk())
    platform::MessageBox(text, caption, platform::kMbOk | platform::kMbIconError);
  else
    WriteToStandardError(caption, text);
}

void ReportInGuiMode(const std::string& caption, const std::string& text) {
  if (IfUsingModeIsGUI())
    platform::MessageBox(text, caption, platform::kMbOk);
  else
    WriteToStandardError(caption, text);
}

// The record is owned here and deleted by the destructor; copying is deleted, so one object owns
// it.
DcDynamicLibHelper::DcDynamicLibHelper(const char* default_name) : record_(new DcDynamicLibRecord()) {
  if (default_name) record_->default_name = default_name;
}

DcDynamicLibHelper::~DcDynamicLibHelper() {
  if (record_->module) platform::FreeLibrary(record_->module);
  delete record_;
}

DkResult DcDynamicLibHelper::Open(const char* path, const char* entry) {
  if (!path || !*path) return kDkNoPath;
  // The path is recorded even when a library is already loaded, so a second Open with another path
  // returns 0 without loading it, and CheckVersion then names the new path.
  record_->path = path;
  if (record_->module) return 0;

  record_->module = platform::LoadLibrary(path);
  if (!record_->module) {
    std::string system_text = platform::LastErrorText();
    // With no loader text the failure is returned without a report.
    if (!system_text.empty()) {
      std::string detail = "\"" + std::string(path) + "\": " + system_text;
      ReportInDeskMode(LoadStr(res::kLoadFailedCaption), detail);
    }
    return kDkLoadFailed;
  }

  // A missing entry stores null here and leaves the table as it was.
  record_->entry = platform::GetProcAddress(record_->module, entry);
  if (record_->entry) {
    record_->table = CallEntry(record_->entry);
    return 0;
  }
  MessageFormat text = MessageFormat::FromResource(res::kEntryMissingText);
  text % entry % path;
  ReportInDeskMode(LoadStr(res::kEntryMissingCaption), text.Str());
  return kDkEntryMissing;  // the library stays loaded
}

void* DcDynamicLibHelper::CallEntry(void* entry) const {
  using Entry = void* (*)();
  return reinterpret_cast<Entry>(entry)();
}

DkResult DcDynamicLibHelper::CheckVersion(int mode) const {
  // Before any Open a DkKernel is named kernel.so.
  const std::string& name = record_->path.empty() ? record_->default_name : record_->path;
  const uint32_t expected_major = ExpectedMajorVersion();
  const uint32_t library_major = LibraryMajorVersion();

  uint32_t mismatch_id;
  uint32_t expected;
  uint32_t found;
  // With expected 2.9: library 2.9 returns 0, 2.8 reports a minor mismatch showing 9 and 8, and
  // 3.x returns 0 only in accept-newer mode, otherwise reporting 2 and 3.
  if (expected_major == library_major) {
    expected = ExpectedMinorVersion();
    found = LibraryMinorVersion();
    if (expected == found) return 0;
    mismatch_id = res::kMinorVersionMismatch;
  } else {
    if (expected_major > library_major && mode == kDkVersionAcceptOlder) return 0;
    if (expected_major < library_major && mode == kDkVersionAcceptNewer) return 0;
    mismatch_id = res::kMajorVersionMismatch;
    expected = expected_major;
    found = library_major;
  }

  std::string module_path = startup::OwnModulePath();
  MessageFormat text = MessageFormat::FromResource(res::kVersionMismatchText);
  text % name % LoadStr(mismatch_id) % expected % found % ApiName()
       % (module_path.empty() ? std::string("<unknown>") : module_path);
  ReportInGuiMode(LoadStr(res::kVersionMismatchCaption), text.Str());
  return kDkVersionMismatch;
}

DkResult DcDynamicLibHelper::RefreshTable() {
  if (!record_->module || !record_->entry) return kDkEntryMissing;
  record_->table = CallEntry(record_->entry);
  return 0;
}

void DcDynamicLibHelper::Unload() {
  if (!record_->module) return;
  platform::FreeLibrary(record_->module);
  record_->module = nullptr;
  // Both pointed into the library just freed.
  record_->entry = nullptr;
  record_->table = nullptr;
}

uint32_t DkKernel::LibraryMajorVersion() const { return kcall::GetMajorVersion(); }
uint32_t DkKernel::LibraryMinorVersion() const { return kcall::GetMinorVersion(); }

DkKernel& TheKernel() {
  // Built on the first call and kept until the process ends.
  static DkKernel kernel;
  return kernel;
}
