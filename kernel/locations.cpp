/*
 * Gives DkLocation its kernel-backed operations. Each one turns the location into a 16-byte record
 * with ToRecord, passes it to the matching kernel call and reads a nonzero answer as true. The
 * conversions build a new DkLocation from the record the kernel filled in.
 */
#include "kernel/locations.h"

#include <ostream>

#include "kernel/kernel_table.h"
#include "kernel/zones.h"

DkLocation::DkLocation() : zone_(DefaultZone()), address_(0) {}

bool DkLocation::IsValid() const {
  DkLocationRecord record = ToRecord();
  return kcall::IsLocationValid(&record) != 0;
}

bool DkLocation::operator==(const DkLocation& other) const {
  DkLocationRecord a = ToRecord();
  DkLocationRecord b = other.ToRecord();
  return kcall::AreLocationsEqual(&a, &b) != 0;
}

bool DkLocation::operator<(const DkLocation& other) const {
  DkLocationRecord a = ToRecord();
  DkLocationRecord b = other.ToRecord();
  return kcall::IsLocationLess(&a, &b) != 0;
}

bool DkLocation::ToZone(int32_t zone, DkLocation& out) const {
  DkLocationRecord in = ToRecord();
  // Zeroed here, and copied to out only when the kernel reports success; on failure out is left
  // untouched.
  DkLocationRecord converted{};
  if (kcall::ConvertLocationToZone(&in, zone, &converted) == 0) return false;
  out = DkLocation(converted);
  return true;
}

bool DkLocation::InContextHandle(DkHandle context) {
  DkLocationRecord in = ToRecord();
  DkLocationRecord converted{};
  // Unlike ToZone, this replaces the object itself on success; on failure the object is unchanged.
  if (kcall::ConvertLocationInContext(context, &in, &converted) == 0) return false;
  *this = DkLocation(converted);
  return true;
}

std::string DkLocation::ToText() const {
  DkLocationRecord record = ToRecord();
  char buffer[256] = {};
  kcall::LocationToText(&record, 256, buffer);
  // Forces a terminator in case the kernel fills all 256 bytes without writing a zero.
  buffer[sizeof buffer - 1] = '\0';
  return buffer;
}

int32_t DkLocation::DefaultZoneOfAddress(bool for_code, uint64_t address) {
  // The zone field starts at 0 and the method returns whatever the kernel writes there; if the
  // kernel writes nothing, the result is 0.
  DkLocationRecord record{0, 0, address};
  kcall::GetDefaultZoneOfLocation(&record, static_cast<uint8_t>(for_code ? 1 : 0));
  return record.zone;
}

bool DkLocation::IsInRegularZone() const { return IsZoneRegular(zone_); }

std::ostream& operator<<(std::ostream& os, const DkLocation& location) {
  return os << location.ToText();
}
