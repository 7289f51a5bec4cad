// English texts of the code coverage plug-in. Resource-only: the library
// holds data and no code.
#include "platform/os.h"
#include "plugin/resource_ids.h"

namespace {
// Pairs each resource id with its English text, the same twelve ids as the German table. The
// numbered placeholders name arguments by position in the call, not in the text: the step names
// show the line (%3%) before the columns (%1%, %2%).
const platform::StringResource kStrings[] = {
    {res::kVersionMismatchText,
     "The library \"%1%\" cannot be used: %2%.\nExpected version: %3%\nVersion of the library: %4%\n"
     "Entry point: %5%\nPlug-in: %6%"},
    {res::kMinorVersionMismatch, "the minor version of its function table differs"},
    {res::kMajorVersionMismatch, "the major version of its function table differs"},
    {res::kVersionMismatchCaption, "Version mismatch"},
    {res::kLoadFailedCaption, "Cannot load library"},
    {res::kEntryMissingCaption, "Entry point not found"},
    {res::kEntryMissingText, "The entry point %1% was not found in the library %2%."},
    {res::kCoverageSwitchedOn, "Code coverage recording switched on."},
    {res::kCoverageSwitchedOff, "Code coverage recording switched off."},
    {res::kUnnamedProgram, "Unnamed program"},
    {res::kStepNameOneLine, "Line %3%, columns %1%-%2% (0x%4$X)"},
    {res::kStepNameLines, "Line %2% column %1% to line %4% column %3% (0x%5$X)"},
};
}  // namespace

// Exported unmangled under the name LoadString searches for. The entry count is computed from the
// array, so the table stays consistent when entries are added.
extern "C" __attribute__((visibility("default"))) const platform::StringTable ResourceStringTable = {
    sizeof(kStrings) / sizeof(kStrings[0]), kStrings};
