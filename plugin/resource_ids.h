// Ids of the user-visible texts. The texts themselves live in the language
// resource libraries next to the module, never in the module.
#pragma once

#include <cstdint>

namespace res {
constexpr uint32_t kVersionMismatchText = 21573;    // format: library, mismatch, expected, found, entry, module path
constexpr uint32_t kMinorVersionMismatch = 21574;
constexpr uint32_t kMajorVersionMismatch = 21575;
constexpr uint32_t kVersionMismatchCaption = 21610;
constexpr uint32_t kLoadFailedCaption = 21611;
constexpr uint32_t kEntryMissingCaption = 21658;
constexpr uint32_t kEntryMissingText = 21659;       // format: entry name, library path
constexpr uint32_t kCoverageSwitchedOn = 23558;
constexpr uint32_t kCoverageSwitchedOff = 23559;
constexpr uint32_t kUnnamedProgram = 23560;
constexpr uint32_t kStepNameOneLine = 23561;        // format: start column, end column, line, address
constexpr uint32_t kStepNameLines = 23562;          // format: start column, start line, end column, end line, address
}  // namespace res
