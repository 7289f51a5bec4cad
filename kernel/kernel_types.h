// Basic types of the kernel boundary.
//
// The kernel is reached only through a table of plain functions. Everything
// that crosses it is a 32-bit handle, a 16-bit result code, a truth value, a
// zero-terminated 8-bit text, or a caller-owned record whose layout is fixed
// here. On this platform every pointer is a native 64-bit pointer.
#pragma once

#include <cstddef>
#include <cstdint>

// 16-bit result code. 0 is success; a kernel code is passed on unchanged; the
// module's own codes are negative (-1, -2, -10, -11, -13).
using DkResult = int16_t;

// A kernel handle of any kind (symbol, value, context, code item...). 0 = none.
using DkHandle = uint32_t;

// A truth value as the kernel returns it: nonzero means true.
using DkBool = int32_t;

// How a location travels to and from the kernel: zone id, four reserved
// bytes, the 64-bit address.
struct DkLocationRecord {
  int32_t zone;
  uint32_t reserved;
  uint64_t address;
};
static_assert(sizeof(DkLocationRecord) == 16, "location record is 16 bytes");
static_assert(offsetof(DkLocationRecord, zone) == 0, "zone at offset 0");
static_assert(offsetof(DkLocationRecord, address) == 8, "address at offset 8");

// One memory zone as the kernel's GetZoneInfo describes it. The name is owned
// by the kernel.
struct DkZoneRecord {
  int32_t id;
  const char* name;
  uint64_t min;
  uint64_t max;
  DkBool is_regular;
  DkBool is_visible;
  DkBool is_big_endian;
  uint16_t bits_per_unit;
  uint16_t reserved;
};
static_assert(offsetof(DkZoneRecord, min) == 16 && offsetof(DkZoneRecord, bits_per_unit) == 44,
              "zone record keeps its field order with a 64-bit name pointer");

// One code item as GetCodeItemInfo fills it. The two file texts are allocated
// by the kernel and given back with FreeString by whoever owns the record.
struct DkCodeItemInfo {
  int32_t kind;
  uint32_t unused0;
  DkLocationRecord location;  // zone, the second unread word, address
  uint32_t start_line;
  uint32_t start_column;
  char* start_file;
  uint32_t end_line;
  uint32_t end_column;
  char* end_file;
};
static_assert(offsetof(DkCodeItemInfo, location) == 8, "location record at offset 8");
static_assert(offsetof(DkCodeItemInfo, start_line) == 24, "start line at offset 24");

struct DkKernelFunctions_1;
struct DkClientCallbacks;
