// DkLocation: a target address in a memory zone.
//
// A plain value (zone id, 64-bit address). It converts field by field to and
// from the 16-byte location record in which locations travel to the kernel.
// Validity, equality, ordering and zone conversion are the kernel's to decide.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "kernel/kernel_types.h"

class DkContext;

class DkLocation {
 public:
  // The default zone and address 0.
  DkLocation();
  DkLocation(int32_t zone, uint64_t address) : zone_(zone), address_(address) {}
  explicit DkLocation(const DkLocationRecord& record)
      : zone_(record.zone), address_(record.address) {}

  DkLocationRecord ToRecord() const { return DkLocationRecord{zone_, 0, address_}; }

  int32_t GetZone() const { return zone_; }
  uint64_t GetAddress() const { return address_; }

  // Adds `offset` to the address, wrapping at 2^64; the zone is unchanged.
  void Advance(uint64_t offset) { address_ += offset; }
  // This address minus the other's; zones are not compared.
  uint64_t Distance(const DkLocation& other) const { return address_ - other.address_; }
  // A new location in the same zone, `offset` bytes further.
  DkLocation Offset(uint32_t offset) const { return DkLocation(zone_, address_ + offset); }

  bool IsValid() const;
  bool operator==(const DkLocation& other) const;
  bool operator!=(const DkLocation& other) const { return !(*this == other); }
  bool operator<(const DkLocation& other) const;
  bool operator>(const DkLocation& other) const { return other < *this; }
  bool operator<=(const DkLocation& other) const { return !(other < *this); }
  bool operator>=(const DkLocation& other) const { return !(*this < other); }

  // Converts to `zone`. On true `out` receives the converted location; on
  // false `out` is unchanged.
  bool ToZone(int32_t zone, DkLocation& out) const;
  // Converts within the call context; on true this location is replaced.
  bool InContext(const DkContext& context);
  bool InContextHandle(DkHandle context);

  // The kernel's text for this location.
  std::string ToText() const;

  // The zone the kernel picks for `address` (code or data).
  static int32_t DefaultZoneOfAddress(bool for_code, uint64_t address);

  bool IsInRegularZone() const;

 private:
  int32_t zone_;
  uint64_t address_;
};

std::ostream& operator<<(std::ostream& os, const DkLocation& location);
