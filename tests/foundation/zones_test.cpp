// The zone table and DkLocation against the fake kernel.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "kernel/locations.h"
#include "kernel/zones.h"
#include "tests/support/fake_kernel.h"

namespace {

using fake::FakeKernel;

struct ZoneSpec {
  int32_t id;
  const char* name;
  uint16_t bits;
  // regular goes to is_regular, and bits to bits_per_unit.
  bool regular;
};

// Scripts the kernel to report `zones` in order.
void ScriptZones(FakeKernel& k, std::vector<ZoneSpec> zones) {
  // The lambdas capture a copy of zones, so the script stays valid after the caller's vector is
  // gone.
  k.On<KernelEntry::GetZoneCount>([zones] { return static_cast<uint16_t>(zones.size()); });
  k.On<KernelEntry::GetZoneInfo>([zones](uint16_t index, DkZoneRecord* out) {
    // at() throws for an index past the list, so a load that asked beyond the reported count would
    // fail loudly.
    const ZoneSpec& z = zones.at(index);
    *out = DkZoneRecord{};
    out->id = z.id;
    out->name = z.name;
    // min and max follow from the id: zone 2 gets min 0x200 and max 0x2000. Only zone 9 is
    // big-endian.
    out->min = 0x100u * static_cast<uint64_t>(z.id);
    out->max = 0x1000u * static_cast<uint64_t>(z.id);
    out->is_regular = z.regular;
    out->is_big_endian = z.id == 9;
    out->bits_per_unit = z.bits;
  });
}

// The zone table is process-wide: every case starts from the state before
// any load (no zones, default zone 0) and leaves that state behind.
class ZonesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel_.Install();
    ResetZoneTable();
  }
  void TearDown() override { ResetZoneTable(); }

  // Empties the table and sets the default zone back to 0. The table keeps
  // its default zone when emptied; a load whose first zone is 0 sets it.
  void ResetZoneTable() {
    // Loading a single zone 0 sets the default zone to 0, and ClearZones then empties the table
    // while keeping that default.
    ScriptZones(kernel_, {{0, "", 8, true}});
    LoadZones();
    ClearZones();
    // Once unscripted, GetZoneCount answers 0, so a test that calls LoadZones without a script
    // loads no zones.
    kernel_.Unscript<KernelEntry::GetZoneCount>();
    kernel_.Unscript<KernelEntry::GetZoneInfo>();
    // The calls made by the reset are dropped, so CountOf in the tests counts only their own
    // calls.
    kernel_.ClearCalls();
  }

  FakeKernel kernel_;
};

TEST_F(ZonesTest, KernelOrderAndDefaultZone) {
  ScriptZones(kernel_, {{5, "code", 8, true}, {2, "data", 12, false}, {9, "io", 24, true}});
  LoadZones();
  // The first zone the kernel reports becomes the default: 5 here, not the lowest id.
  EXPECT_EQ(DefaultZone(), 5);
  std::vector<int32_t> ids = {77};
  ListZones(ids);
  // ListZones appends to what ids already holds (77 stays first) and keeps the kernel's order, not
  // a sorted one.
  EXPECT_EQ(ids, (std::vector<int32_t>{77, 5, 2, 9}));

  int32_t id = 0;
  EXPECT_TRUE(FindZoneByName("data", id));
  EXPECT_EQ(id, 2);
  EXPECT_TRUE(FindZone(9, id));
  EXPECT_EQ(id, 9);
  EXPECT_FALSE(FindZone(3, id));
  // A failed FindZone leaves id as it was.
  EXPECT_EQ(id, 9);
  EXPECT_EQ(GetZoneName(9), "io");
  EXPECT_EQ(GetZoneMin(2), 0x200u);
  EXPECT_EQ(GetZoneMax(2), 0x2000u);
  EXPECT_TRUE(IsZoneRegular(5));
  EXPECT_FALSE(IsZoneRegular(2));
  EXPECT_TRUE(IsZoneBigEndian(9));
  EXPECT_EQ(GetZoneBitsPerUnit(2), 12);
  // The kernel is asked for the count again after every zone.
  EXPECT_EQ(kernel_.CountOf(KernelEntry::GetZoneCount), 4u);
  // GetZoneInfo is asked once per zone, three times in all.
  EXPECT_EQ(kernel_.CountOf(KernelEntry::GetZoneInfo), 3u);
}

TEST_F(ZonesTest, NoZonesLeavesTableEmpty) {
  LoadZones();
  std::vector<int32_t> ids;
  ListZones(ids);
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(kernel_.CountOf(KernelEntry::GetZoneInfo), 0u);
  // The reset left default zone 0, which a location made without a zone takes.
  EXPECT_EQ(DkLocation().GetZone(), 0);  // locations made before a load carry zone 0
}

TEST_F(ZonesTest, LaterZoneWithSameIdOrNameReplacesEarlier) {
  ScriptZones(kernel_, {{1, "code", 8, true}, {1, "code2", 16, true}, {4, "code2", 32, true}});
  LoadZones();
  // The second record with id 1 replaces the first, so its 16 bits win.
  EXPECT_EQ(GetZoneBitsPerUnit(1), 16);
  int32_t id = 0;
  EXPECT_TRUE(FindZoneByName("code2", id));
  EXPECT_EQ(id, 4);
  EXPECT_TRUE(FindZoneByName("code", id));
  // The name "code2" moves on to zone 4, which came later. "code" still finds zone 1, although
  // zone 1's record now carries the name "code2".
  EXPECT_EQ(id, 1);
}

TEST_F(ZonesTest, BytesPerUnit) {
  ScriptZones(kernel_, {{1, "a", 8, true}, {2, "b", 12, true}, {3, "c", 24, true}, {4, "d", 64, true}});
  LoadZones();
  // Bits round up to 1, 2, 4 or 8 bytes: 12 bits give 2 bytes, and 24 bits give 4 bytes.
  const std::map<int32_t, unsigned> expected = {{1, 1}, {2, 2}, {3, 4}, {4, 8}};
  for (const auto& [zone, bytes] : expected) EXPECT_EQ(GetZoneBytesPerUnit(zone), bytes) << zone;
}

TEST(BytesForBits, EveryWidth) {
  for (unsigned bits = 1; bits <= 64; ++bits) {
    unsigned expected = bits <= 8 ? 1 : bits <= 16 ? 2 : bits <= 32 ? 4 : 8;
    EXPECT_EQ(BytesForBits(bits), expected) << bits;
  }
  // The static_assert shows BytesForBits can run at compile time. 9 and 33 are the first widths
  // past a boundary.
  static_assert(BytesForBits(9) == 2 && BytesForBits(33) == 8, "boundaries");
}

TEST_F(ZonesTest, ClearZonesKeepsDefaultZone) {
  ScriptZones(kernel_, {{5, "code", 8, true}, {2, "data", 8, true}});
  LoadZones();
  ClearZones();
  int32_t id = -1;
  EXPECT_FALSE(FindZoneByName("code", id));
  EXPECT_EQ(id, -1);
  EXPECT_EQ(DefaultZone(), 5);
  // A location made after ClearZones still takes the kept default zone 5.
  EXPECT_EQ(DkLocation().GetZone(), 5);
  std::vector<int32_t> ids;
  ListZones(ids);
  EXPECT_TRUE(ids.empty());
}

TEST_F(ZonesTest, UnknownZoneReadsAsEmptyRecord) {
  EXPECT_EQ(GetZoneName(42), "");
  EXPECT_EQ(GetZoneBitsPerUnit(42), 0);
  EXPECT_FALSE(IsZoneVisible(42));
  // An unknown zone counts as not regular, as its empty record says.
  EXPECT_FALSE(DkLocation(42, 0).IsInRegularZone());
  // Reading an unknown zone does not put it into the table.
  int32_t id = -1;
  EXPECT_FALSE(FindZone(42, id));
  EXPECT_EQ(id, -1);
}

TEST(DkLocationArithmetic, AdvanceDistanceOffset) {
  DkLocation a(3, 0xFFFFFFFFull);
  a.Advance(1);
  // Advancing past 0xFFFFFFFF carries into bit 32, and the zone stays as it was.
  EXPECT_EQ(a.GetAddress(), 0x100000000ull);  // the carry reaches the high half
  EXPECT_EQ(a.GetZone(), 3);

  DkLocation top(3, ~0ull);
  top.Advance(2);
  // ~0 + 2 wraps to 1 modulo 2^64.
  EXPECT_EQ(top.GetAddress(), 1u);  // wraps at 2^64

  // Distance subtracts addresses only and ignores the zones: 0x1010 - 0x1000 = 0x10, across zones
  // 1 and 7.
  EXPECT_EQ(DkLocation(1, 0x1010).Distance(DkLocation(7, 0x1000)), 0x10u);
  // A negative difference wraps: 0x1000 - 0x1010 = 2^64 - 16 = ~0 - 0xF.
  EXPECT_EQ(DkLocation(1, 0x1000).Distance(DkLocation(1, 0x1010)), ~0ull - 0xF);

  // Offset returns a new location in the same zone. 0xFFFFFFF0 + 0x20 = 0x100000010.
  DkLocation b = DkLocation(4, 0xFFFFFFF0ull).Offset(0x20);
  EXPECT_EQ(b.GetZone(), 4);
  EXPECT_EQ(b.GetAddress(), 0x100000010ull);

  // A negative zone and an address above 32 bits come back unchanged after the trip through the
  // record.
  DkLocationRecord r = DkLocation(-2, 0x123456789ull).ToRecord();
  EXPECT_EQ(r.zone, -2);
  EXPECT_EQ(r.address, 0x123456789ull);
  DkLocation back(r);
  EXPECT_EQ(back.GetZone(), -2);
  EXPECT_EQ(back.GetAddress(), 0x123456789ull);
}

class DkLocationKernelTest : public ZonesTest {};

TEST_F(DkLocationKernelTest, ComparisonsAskTheKernelInTheRightOrder) {
  // The kernel orders by address only; record which pairs it was asked about.
  std::vector<std::pair<uint64_t, uint64_t>> asked;
  kernel_.On<KernelEntry::IsLocationLess>([&](const DkLocationRecord* a, const DkLocationRecord* b) {
    asked.emplace_back(a->address, b->address);
    return DkBool(a->address < b->address);
  });
  kernel_.On<KernelEntry::AreLocationsEqual>(
      [](const DkLocationRecord* a, const DkLocationRecord* b) { return DkBool(a->address == b->address); });
  DkLocation lo(1, 10), hi(1, 20);
  struct Case {
    bool result;
    bool expected;
    std::pair<uint64_t, uint64_t> question;
  };
  // The cases are evaluated in this order while the array is built, so asked lines up with the
  // cases. < asks (a,b), > asks (b,a), <= asks !(b<a), and >= asks !(a<b).
  const Case cases[] = {
      {lo < hi, true, {10, 20}},  {lo > hi, false, {20, 10}}, {lo <= hi, true, {20, 10}},
      {lo >= hi, false, {10, 20}}, {hi <= hi, true, {20, 20}}, {hi >= lo, true, {20, 10}},
  };
  ASSERT_EQ(asked.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(cases[i].result, cases[i].expected) << i;
    EXPECT_EQ(asked[i], cases[i].question) << i;
  }
  // Equality goes to AreLocationsEqual, which here compares addresses only, so zones 1 and 2 at
  // address 10 count as equal.
  EXPECT_TRUE(lo == DkLocation(2, 10));
  EXPECT_TRUE(lo != hi);
}

TEST_F(DkLocationKernelTest, ToZoneOnlyWritesOnSuccess) {
  kernel_.On<KernelEntry::ConvertLocationToZone>(
      [](const DkLocationRecord* in, int32_t zone, DkLocationRecord* out) {
        if (zone != 8) return DkBool(0);
        *out = DkLocationRecord{zone, 0, in->address + 1};
        return DkBool(1);
      });
  DkLocation out(77, 0x77);
  EXPECT_FALSE(DkLocation(1, 0x10).ToZone(3, out));
  // On failure out keeps its zone 77 and address 0x77.
  EXPECT_EQ(out.GetZone(), 77);
  EXPECT_EQ(out.GetAddress(), 0x77u);
  EXPECT_TRUE(DkLocation(1, 0x10).ToZone(8, out));
  EXPECT_EQ(out.GetZone(), 8);
  // On success out takes the converted record: zone 8 and 0x10 + 1.
  EXPECT_EQ(out.GetAddress(), 0x11u);
}

TEST_F(DkLocationKernelTest, InContextReplacesOnlyOnSuccess) {
  kernel_.On<KernelEntry::ConvertLocationInContext>(
      [](DkHandle ctx, const DkLocationRecord* in, DkLocationRecord* out) {
        if (ctx != 42) return DkBool(0);
        *out = DkLocationRecord{6, 0, in->address * 2};
        return DkBool(1);
      });
  DkLocation loc(1, 0x10);
  EXPECT_FALSE(loc.InContextHandle(41));
  // A refused context leaves the location as it was.
  EXPECT_EQ(loc.GetAddress(), 0x10u);
  EXPECT_TRUE(loc.InContextHandle(42));
  // On success the location itself is replaced: zone 6 and 0x10 * 2.
  EXPECT_EQ(loc.GetZone(), 6);
  EXPECT_EQ(loc.GetAddress(), 0x20u);
}

TEST_F(DkLocationKernelTest, TextValidityAndDefaultZoneOfAddress) {
  kernel_.On<KernelEntry::LocationToText>([](const DkLocationRecord* r, uint32_t size, char* buffer) {
    // The kernel writes the text into the caller's buffer, bounded by size.
    snprintf(buffer, size, "Z%d:%llx", r->zone, static_cast<unsigned long long>(r->address));
    return DkBool(1);
  });
  kernel_.On<KernelEntry::IsLocationValid>([](const DkLocationRecord* r) { return DkBool(r->address != 0); });
  kernel_.On<KernelEntry::GetDefaultZoneOfLocation>([](DkLocationRecord* r, uint8_t for_code) {
    r->zone = for_code ? 1 : 2;
    return DkBool(1);
  });
  EXPECT_EQ(DkLocation(3, 0xab).ToText(), "Z3:ab");
  EXPECT_TRUE(DkLocation(3, 1).IsValid());
  EXPECT_FALSE(DkLocation(3, 0).IsValid());
  EXPECT_EQ(DkLocation::DefaultZoneOfAddress(true, 0x100), 1);
  EXPECT_EQ(DkLocation::DefaultZoneOfAddress(false, 0x100), 2);
  auto calls = kernel_.CallsTo(KernelEntry::GetDefaultZoneOfLocation);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args[1].value, 1u);
  // The bool for_code reaches the kernel as the byte 1 or 0.
  EXPECT_EQ(calls[1].args[1].value, 0u);
}

}  // namespace
