// Dynamically loaded libraries with a versioned function table.
//
// A DcDynamicLibHelper opens a library by path, fetches its table through a
// named entry and compares the table's version with the version this module
// was built for. Load and version failures are reported to the user (message
// box or standard error, as the IDE framework's mode says) and returned as
// result codes:
//   -1  null or empty path           (not reported)
//   -10 the library cannot be loaded (21611 caption, the loader's text)
//   -11 the named entry is missing   (21658 caption, 21659 text)
//   -13 incompatible table version   (21610 caption, 21573 text)
#pragma once

#include <cstdint>
#include <string>

#include "kernel/kernel_table.h"
#include "platform/os.h"

constexpr DkResult kDkNoPath = -1;
constexpr DkResult kDkNoPluginInterface = -2;
constexpr DkResult kDkLoadFailed = -10;
constexpr DkResult kDkEntryMissing = -11;
constexpr DkResult kDkVersionMismatch = -13;

// How CheckVersion treats a different major version.
enum DkVersionMode : int {
  kDkVersionExact = 0,        // both numbers must be equal
  kDkVersionAcceptOlder = 1,  // a lower major version is accepted too
  kDkVersionAcceptNewer = 2,  // a higher major version is accepted too
};

// The state behind a DcDynamicLibHelper.
struct DcDynamicLibRecord {
  platform::LibraryHandle module = nullptr;  // set only when this object loaded the library
  std::string path;                          // the path most recently given to Open
  std::string default_name;                  // the name given at construction
  void* entry = nullptr;                     // the named entry, when found
  void* table = nullptr;                     // what the entry returned
};

class DcDynamicLibHelper {
 public:
  explicit DcDynamicLibHelper(const char* default_name = nullptr);
  // Frees the library if this object loaded it.
  virtual ~DcDynamicLibHelper();

  virtual const char* ApiName() const = 0;
  virtual uint32_t ExpectedMajorVersion() const = 0;
  virtual uint32_t ExpectedMinorVersion() const = 0;
  virtual uint32_t LibraryMajorVersion() const = 0;
  virtual uint32_t LibraryMinorVersion() const = 0;

  // Loads the library at `path` (once) and fetches its table through `entry`.
  DkResult Open(const char* path, const char* entry);
  // Asks the loaded library's entry for its table once more and keeps the
  // answer: a library that stayed loaded may hand out a new table (a kernel
  // that was shut down frees the one it gave before). kDkEntryMissing when
  // no library with its entry is loaded.
  DkResult RefreshTable();
  // Compares the table's version with the expected one.
  DkResult CheckVersion(int mode) const;
  // Frees the library if it is loaded and forgets its entry and table; a
  // typed table pointer taken from the record stays as it is.
  void Unload();

  const DcDynamicLibRecord& Record() const { return *record_; }

  DcDynamicLibHelper(const DcDynamicLibHelper&) = delete;
  DcDynamicLibHelper& operator=(const DcDynamicLibHelper&) = delete;

 protected:
  // Calls the library's entry through a pointer of the entry's own type and
  // returns its table. By default the entry hands the table out untyped
  // (`void* Entry()`, as the kernel's does).
  virtual void* CallEntry(void* entry) const;

 private:
  DcDynamicLibRecord* record_;
};

// A library whose table has type Table.
template <typename Table>
class DcDynamicLib : public DcDynamicLibHelper {
 public:
  // `table_slot` is where the typed table pointer lives; by default a member
  // of this object.
  explicit DcDynamicLib(const char* default_name = nullptr, Table** table_slot = nullptr)
      : DcDynamicLibHelper(default_name), table_slot_(table_slot ? table_slot : &own_table_) {}

  // Open with ApiName(); on success the typed table is taken over and the
  // version checked with `mode`.
  DkResult Load(const char* path, int mode) {
    DkResult result = Open(path, ApiName());
    if (result != 0) return result;
    *table_slot_ = static_cast<Table*>(Record().table);
    return CheckVersion(mode);
  }

  Table* GetTable() const { return *table_slot_; }
  void SetTable(Table* table) { *table_slot_ = table; }

 private:
  Table* own_table_ = nullptr;
  Table** table_slot_;
};

// The plug-in function table a plug-in library's PluginApi_3 returns.
struct DkPluginFunctions_1 {
  uint32_t (*GetMajorVersion)();
  uint32_t (*GetMinorVersion)();
  DkResult (*Init)(DkKernelFunctions_1* kernel);
  DkResult (*Exit)();
};

// The debugger kernel: its table is the one process-wide kernel table.
class DkKernel : public DcDynamicLib<DkKernelFunctions_1> {
 public:
  DkKernel() : DcDynamicLib("kernel.so", &DkKernelTableSlot()) {}
  const char* ApiName() const override { return "KernelApi_4"; }
  uint32_t ExpectedMajorVersion() const override { return 2; }
  uint32_t ExpectedMinorVersion() const override { return 9; }
  uint32_t LibraryMajorVersion() const override;
  uint32_t LibraryMinorVersion() const override;
};

// A plug-in library.
class DkPlugin : public DcDynamicLib<DkPluginFunctions_1> {
 public:
  DkPlugin() : DcDynamicLib(nullptr) {}
  const char* ApiName() const override { return "PluginApi_3"; }
  uint32_t ExpectedMajorVersion() const override { return 0; }
  uint32_t ExpectedMinorVersion() const override { return 0; }
  uint32_t LibraryMajorVersion() const override { return GetTable()->GetMajorVersion(); }
  uint32_t LibraryMinorVersion() const override { return GetTable()->GetMinorVersion(); }

 protected:
  // A plug-in's entry is declared `DkPluginFunctions_1* PluginApi_3()`.
  void* CallEntry(void* entry) const override { return reinterpret_cast<DkPluginFunctions_1* (*)()>(entry)(); }
};

// The one kernel object of the process.
DkKernel& TheKernel();

// Reports for the user. Desk form: a message box with the error icon in desk
// mode; GUI form: a plain message box in GUI mode. Otherwise both write
// "caption: text\n" to standard error.
void ReportInDeskMode(const std::string& caption, const std::string& text);
void ReportInGuiMode(const std::string& caption, const std::string& text);
