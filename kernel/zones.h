// The module's copy of the kernel's memory zone table.
//
// Every target address belongs to a memory zone. The table is loaded once
// from the kernel when the plug-in starts (or when a host has loaded the
// kernel) and only read afterwards. Process-wide, not synchronised.
//
// The accessors expect a zone id that the table holds (check with FindZone);
// for an unknown id they answer from an all-zero record (empty name).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Appends every zone the kernel reports to the table, in the kernel's order.
// The first zone becomes the default zone. Does not empty the table first.
void LoadZones();
// Empties the table. The default zone id keeps its value.
void ClearZones();

bool FindZoneByName(const std::string& name, int32_t& zone);
bool FindZone(int32_t zone, int32_t& found);

std::string GetZoneName(int32_t zone);
uint64_t GetZoneMin(int32_t zone);
uint64_t GetZoneMax(int32_t zone);
bool IsZoneRegular(int32_t zone);
bool IsZoneVisible(int32_t zone);
bool IsZoneBigEndian(int32_t zone);
uint16_t GetZoneBitsPerUnit(int32_t zone);
unsigned GetZoneBytesPerUnit(int32_t zone);

// Bytes of the smallest of 1, 2, 4 and 8 bytes that holds `bits` (1 to 64).
constexpr unsigned BytesForBits(unsigned bits) {
  return bits <= 8 ? 1 : bits <= 16 ? 2 : bits <= 32 ? 4 : 8;
}

// Appends the zone ids in the kernel's order.
void ListZones(std::vector<int32_t>& zones);
int32_t DefaultZone();
