/*
 * Keeps an in-memory copy of the kernel's zone table, indexed by id and by name, plus an id list
 * in load order. LoadZones fills it, and the lookup and accessor functions read it. Each zone is
 * filed under its id and under its name, so a later zone with the same id or name replaces the
 * earlier record in that map, while the id list keeps both entries.
 */
#include "kernel/zones.h"

#include <map>

#include "kernel/kernel_table.h"

namespace {

struct ZoneTable {
  std::map<int32_t, DkZoneRecord> by_id;
  std::map<std::string, DkZoneRecord> by_name;
  // Ids in load order, duplicates included, as ListZones returns them.
  std::vector<int32_t> ids;
};

ZoneTable g_zones;
int32_t g_default_zone = 0;

// The zone's record, or an all-zero record for an id the table does not hold.
// Looking a zone up never adds it: FindZone keeps answering false for it.
const DkZoneRecord& Zone(int32_t zone) {
  static const DkZoneRecord kNoZone{};
  auto it = g_zones.by_id.find(zone);
  return it == g_zones.by_id.end() ? kNoZone : it->second;
}

}  // namespace

void LoadZones() {
  // The do-while needs at least one zone, so an empty kernel table returns before GetZoneInfo is
  // called; the count is read again on each pass.
  if (kcall::GetZoneCount() == 0) return;
  uint16_t i = 0;
  do {
    DkZoneRecord record{};
    kcall::GetZoneInfo(i, &record);
    g_zones.by_id[record.id] = record;
    // A zone without a name is filed under the empty string.
    g_zones.by_name[record.name ? record.name : ""] = record;
    g_zones.ids.push_back(record.id);
    // Only the first zone sets the default; with no zones, the previous default stays.
    if (i == 0) g_default_zone = record.id;
    ++i;
  } while (i < kcall::GetZoneCount());
}

void ClearZones() {
  g_zones.by_id.clear();
  g_zones.by_name.clear();
  g_zones.ids.clear();
}

bool FindZoneByName(const std::string& name, int32_t& zone) {
  auto it = g_zones.by_name.find(name);
  if (it == g_zones.by_name.end()) return false;
  zone = it->second.id;
  return true;
}

bool FindZone(int32_t zone, int32_t& found) {
  if (g_zones.by_id.count(zone) == 0) return false;
  found = zone;
  return true;
}

std::string GetZoneName(int32_t zone) {
  const char* name = Zone(zone).name;
  return name ? std::string(name) : std::string();
}
uint64_t GetZoneMin(int32_t zone) { return Zone(zone).min; }
uint64_t GetZoneMax(int32_t zone) { return Zone(zone).max; }
bool IsZoneRegular(int32_t zone) { return Zone(zone).is_regular != 0; }
bool IsZoneVisible(int32_t zone) { return Zone(zone).is_visible != 0; }
bool IsZoneBigEndian(int32_t zone) { return Zone(zone).is_big_endian != 0; }
uint16_t GetZoneBitsPerUnit(int32_t zone) { return Zone(zone).bits_per_unit; }
// For example, 12 bits per unit gives 2 bytes and 24 bits gives 4; an unknown zone has 0 bits and
// gives 1.
unsigned GetZoneBytesPerUnit(int32_t zone) { return BytesForBits(GetZoneBitsPerUnit(zone)); }

void ListZones(std::vector<int32_t>& zones) {
  zones.insert(zones.end(), g_zones.ids.begin(), g_zones.ids.end());
}

int32_t DefaultZone() { return g_default_zone; }
