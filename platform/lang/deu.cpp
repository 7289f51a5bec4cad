// German texts of the code coverage plug-in. Resource-only: the library
// holds data and no code.
#include "platform/os.h"
#include "plugin/resource_ids.h"

namespace {
// Pairs each resource id with its German text; the ids are the same twelve as in the English
// table. Placeholders are numbered, not positional: in the step-name texts %3% (the line) comes
// before %1% and %2%, so a translation may reorder them freely.
const platform::StringResource kStrings[] = {
    {res::kVersionMismatchText,
     "Die Bibliothek \"%1%\" kann nicht verwendet werden: %2%.\nErwartete Version: %3%\n"
     "Version der Bibliothek: %4%\nEinsprungpunkt: %5%\nPlug-in: %6%"},
    {res::kMinorVersionMismatch, "die Nebenversion ihrer Funktionstabelle weicht ab"},
    {res::kMajorVersionMismatch, "die Hauptversion ihrer Funktionstabelle weicht ab"},
    {res::kVersionMismatchCaption, "Versionskonflikt"},
    {res::kLoadFailedCaption, "Bibliothek kann nicht geladen werden"},
    {res::kEntryMissingCaption, "Einsprungpunkt nicht gefunden"},
    {res::kEntryMissingText, "Der Einsprungpunkt %1% wurde in der Bibliothek %2% nicht gefunden."},
    {res::kCoverageSwitchedOn, "Aufzeichnung der Codeabdeckung eingeschaltet."},
    {res::kCoverageSwitchedOff, "Aufzeichnung der Codeabdeckung ausgeschaltet."},
    {res::kUnnamedProgram, "Unbenanntes Programm"},
    {res::kStepNameOneLine, "Zeile %3%, Spalten %1%-%2% (0x%4$X)"},
    {res::kStepNameLines, "Zeile %2% Spalte %1% bis Zeile %4% Spalte %3% (0x%5$X)"},
};
}  // namespace

// Exported unmangled under the name kStringTableSymbol, which is the name platform::LoadString
// looks up. The count is derived from the array, so adding an entry needs no other change.
extern "C" __attribute__((visibility("default"))) const platform::StringTable ResourceStringTable = {
    sizeof(kStrings) / sizeof(kStrings[0]), kStrings};
