// Records exchanged with the debugger kernel through the kernel function table
// (kernel_entries.def), beyond the handle, result, location, zone and code item
// types of kernel_types.h.
//
// Every layout below is the kernel's: fields in the kernel's order, natural
// alignment, little-endian, native 64-bit pointers. The module supplies the
// storage of a record it hands to the kernel or asks the kernel to fill; a
// record the kernel allocates and returns by pointer is given back through the
// release entry its comment names. Who owns the texts inside a record is said
// at each record.
//
// This header depends only on the standard integer types, so it can be
// included before or after kernel_types.h.
#pragma once

#include <cstddef>
#include <cstdint>

// The module's value wrapper: host functions get their arguments and fill
// their result as DkValue objects.
class DkValue;

// Opaque list of code blocks that the kernel returns for a code location; the
// module only passes it back to read the block handles and never frees it.
struct DkCodeBlockList;

// A source position as the kernel reads and writes it: when the module passes
// one, `file` is the module's text and must outlive the call; when the kernel
// fills one, `file` stays the kernel's and is copied, never freed.
struct DkSourcePositionRecord {
  uint32_t line;
  uint32_t column;
  const char* file;
};
static_assert(offsetof(DkSourcePositionRecord, line) == 0, "line");
static_assert(offsetof(DkSourcePositionRecord, column) == 4, "column");
static_assert(offsetof(DkSourcePositionRecord, file) == 8, "file");
static_assert(sizeof(DkSourcePositionRecord) == 16, "source position record");

// What the kernel reads to place one breakpoint. Caller's storage; the
// description text must stay alive until the call returns.
struct DkBreakpointDescriptor {
  int32_t zone;          // zone id of the location
  uint32_t reserved;     // not set
  uint64_t address;      // address of the location
  int32_t kind;          // kernel breakpoint kind: 0, 1 or 2
  const char* description;
  uint8_t option;
};
static_assert(offsetof(DkBreakpointDescriptor, zone) == 0, "zone");
static_assert(offsetof(DkBreakpointDescriptor, address) == 8, "address");
static_assert(offsetof(DkBreakpointDescriptor, kind) == 16, "kind");
static_assert(offsetof(DkBreakpointDescriptor, description) == 24, "description");
static_assert(offsetof(DkBreakpointDescriptor, option) == 32, "option");
static_assert(sizeof(DkBreakpointDescriptor) == 40, "breakpoint descriptor");

// The record the kernel fills for an assembler variable symbol. Caller's
// storage; `text` is the kernel's and is copied, never freed. The two location
// records have the layout of DkLocationRecord (zone, reserved, address).
struct DkSymbolRecord {
  uint32_t unused0;
  const char* text;
  int32_t locationAZone;
  uint32_t locationAReserved;
  uint64_t locationAAddress;
  int32_t locationBZone;
  uint32_t locationBReserved;
  uint64_t locationBAddress;
  uint16_t word1;
  uint16_t word2;
  uint16_t word3;
  uint8_t byte1;
  uint8_t byte2;
  uint8_t unused1[6];
  uint8_t byte3;
  uint8_t unused2;
  uint64_t value64;
  uint8_t unused3[8];
};
static_assert(offsetof(DkSymbolRecord, text) == 8, "text");
static_assert(offsetof(DkSymbolRecord, locationAZone) == 16, "location A");
static_assert(offsetof(DkSymbolRecord, locationAAddress) == 24, "location A address");
static_assert(offsetof(DkSymbolRecord, locationBZone) == 32, "location B");
static_assert(offsetof(DkSymbolRecord, locationBAddress) == 40, "location B address");
static_assert(offsetof(DkSymbolRecord, word1) == 48, "word 1");
static_assert(offsetof(DkSymbolRecord, word2) == 50, "word 2");
static_assert(offsetof(DkSymbolRecord, word3) == 52, "word 3");
static_assert(offsetof(DkSymbolRecord, byte1) == 54, "byte 1");
static_assert(offsetof(DkSymbolRecord, byte2) == 55, "byte 2");
static_assert(offsetof(DkSymbolRecord, byte3) == 62, "byte 3");
static_assert(offsetof(DkSymbolRecord, value64) == 64, "64-bit field");
static_assert(sizeof(DkSymbolRecord) == 80, "symbol record");

// One entry of the array of source ranges the kernel hands out for a context.
// Both file texts are the kernel's and are given back one by one with
// FreeString; the array itself with FreeContextSourceRanges.
struct DkContextSourceRange {
  uint32_t startLine;
  uint32_t startColumn;
  char* startFile;
  uint32_t endLine;
  uint32_t endColumn;
  char* endFile;
};
static_assert(offsetof(DkContextSourceRange, startFile) == 8, "start file");
static_assert(offsetof(DkContextSourceRange, endLine) == 16, "end line");
static_assert(offsetof(DkContextSourceRange, endColumn) == 20, "end column");
static_assert(offsetof(DkContextSourceRange, endFile) == 24, "end file");
static_assert(sizeof(DkContextSourceRange) == 32, "context source range");

// The named values of a context, allocated by the kernel and given back whole
// with FreeContextValues. The caller copies the names; the value handles
// become the caller's.
struct DkContextValues {
  uint32_t count;
  char** names;          // count texts
  uint32_t* values;      // count value handles
};
static_assert(offsetof(DkContextValues, names) == 8, "names");
static_assert(offsetof(DkContextValues, values) == 16, "values");
static_assert(sizeof(DkContextValues) == 24, "context values");

// A state and three texts that the kernel fills on request. Caller's storage;
// the texts stay the kernel's and are copied, never freed.
struct DkHostRecord {
  int32_t state;
  const char* texts[3];
};
static_assert(offsetof(DkHostRecord, texts) == 8, "texts");
static_assert(sizeof(DkHostRecord) == 32, "host record");

// One entry of the module's host function table, which ends with an entry
// whose id is 0. The table is the module's; the kernel keeps the address of
// each registered entry until it is unregistered, so the table must outlive
// its registration.
struct DkHostFunctionEntry {
  uint32_t id;           // identifies the entry to the kernel; 0 ends the table
  uint32_t field2;
  uint32_t field3;
  // Gets the argument count, the first of count arguments (null when count
  // is 0) and the result to fill; answers a 16-bit result code.
  int16_t (*function)(uint32_t count, const DkValue* args, DkValue* result);
};
static_assert(offsetof(DkHostFunctionEntry, field2) == 4, "field 2");
static_assert(offsetof(DkHostFunctionEntry, field3) == 8, "field 3");
static_assert(offsetof(DkHostFunctionEntry, function) == 16, "function");
static_assert(sizeof(DkHostFunctionEntry) == 24, "host function entry");

// Name and version of a plug-in, filled for the kernel on request. Both texts
// are constants of the plug-in and stay valid while it is loaded.
struct PluginInfo {
  const char* name;
  const char* version;
};
static_assert(offsetof(PluginInfo, version) == 8, "version");
static_assert(sizeof(PluginInfo) == 16, "plugin info");
