/*
 * Checks how a SegmentTable divides a file's bytes into segments and hands them out. A table is
 * filled once by Make or Restore; after that Pick gives an idle segment or, when none is left,
 * halves the assigned segment with the most bytes missing and appends the second half. The tests
 * play the workers themselves by storing state 1 for a segment that is taken and setting written
 * to the bytes it would have saved. Later tests cover readers running during growth, restoring
 * from recorded segments, and clearing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "downlib/scheduler.h"

namespace downlib {
namespace {

// The size of starts is also the expected segment count, and lengths must have as many entries,
// since the loop indexes both by it.
struct MakeCase {
  std::int32_t total;
  std::int32_t n;
  std::vector<std::int32_t> starts;
  std::vector<std::int32_t> lengths;
  std::int32_t capacity;
};

TEST(SegmentTableMake, Table) {
  // The last segment takes what the division leaves over: 100000 / 3 is 33333, so it gets 33334. A
  // count of zero or less gives one segment, and so does an empty file, with length 0.
  const MakeCase cases[] = {
      {100000, 3, {0, 33333, 66666}, {33333, 33333, 33334}, 10},
      {3000, 3, {0}, {3000}, 10},  // below 4096 bytes: one segment
      {4096, 2, {0, 2048}, {2048, 2048}, 10},
      {100000, 0, {0}, {100000}, 10},
      {100000, -4, {0}, {100000}, 10},
      {0, 1, {0}, {0}, 10},
  };
  for (const MakeCase& c : cases) {
    SegmentTable table;
    ASSERT_TRUE(table.Make(c.total, c.n)) << c.total << "/" << c.n;
    // Fatal on a mismatch, because the loop below would otherwise index past the expected vectors.
    ASSERT_EQ(table.Count(), static_cast<std::int32_t>(c.starts.size())) << c.total << "/" << c.n;
    EXPECT_EQ(table.Capacity(), c.capacity);
    EXPECT_EQ(table.TotalSize(), c.total);
    for (std::int32_t i = 0; i < table.Count(); ++i) {
      const Segment& s = table.At(i);
      EXPECT_EQ(s.start.load(), c.starts[i]);
      EXPECT_EQ(s.length.load(), c.lengths[i]);
      EXPECT_EQ(s.state.load(), 0);
      EXPECT_EQ(s.written.load(), 0);
      EXPECT_EQ(s.worker.load(), nullptr);
    }
  }
}

TEST(SegmentTableMake, CapacityIsAMultipleOfTen) {
  // The count is rounded up to the next ten: 11 gives 20, while 20 is already a multiple and
  // stays.
  for (auto [n, capacity] : {std::pair{10, 10}, {11, 20}, {12, 20}, {20, 20}, {21, 30}}) {
    SegmentTable table;
    ASSERT_TRUE(table.Make(1000000, n));
    EXPECT_EQ(table.Count(), n);
    EXPECT_EQ(table.Capacity(), capacity) << n;
  }
}

TEST(SegmentTableMake, OnlyOnce) {
  SegmentTable table;
  ASSERT_TRUE(table.Make(100000, 2));
  // The refused call must also leave the first division as it was, so the count stays 2.
  EXPECT_FALSE(table.Make(50000, 1));
  EXPECT_EQ(table.Count(), 2);
  EXPECT_FALSE(SegmentTable().Make(-1, 1));
}

TEST(SegmentTablePick, EmptyTableGivesNothing) {
  SegmentTable table;
  EXPECT_EQ(table.Pick(), std::nullopt);
  EXPECT_EQ(table.NextIdle(), std::nullopt);
  EXPECT_EQ(table.SumWritten(), 0);
}

TEST(SegmentTablePick, IdleSegmentsFirstInOrder) {
  SegmentTable table;
  ASSERT_TRUE(table.Make(100000, 3));
  table.At(0).state.store(1);  // the probe's segment
  // Pick marks what it returns as assigned, which is why the same call then moves on to segment 2.
  EXPECT_EQ(table.Pick(), 1);
  EXPECT_EQ(table.Pick(), 2);
  EXPECT_EQ(table.At(1).state.load(), 1);
  EXPECT_EQ(table.At(2).state.load(), 1);
}

// The remainder is length minus written. The donor keeps the first part of it and the new segment
// gets half.
struct SplitCase {
  std::int32_t remainder;
  std::optional<std::int32_t> kept;  // none: no split
  std::int32_t half;
};

// One assigned segment whose remainder decides: below 40960 bytes no split.
TEST(SegmentTablePick, SplitsAtTheBoundary) {
  // 40960 is twice 20480, the least either side may be left with. An odd byte stays with the
  // donor: 40961 becomes 20481 and 20480.
  const SplitCase cases[] = {
      {40959, std::nullopt, 0}, {40960, 20480, 20480}, {40961, 20481, 20480}};
  for (const SplitCase& c : cases) {
    // The same remainder must decide alike whatever is already written. With 1000 written and
    // 40961 left, the donor's length becomes 21481 and the new segment runs from there to 41961.
    for (std::int32_t written : {0, 1000}) {
      SegmentTable table;
      ASSERT_TRUE(table.Make(c.remainder + written, 1));
      Segment& donor = table.At(0);
      donor.state.store(1);
      donor.written.store(written);
      const std::optional<std::int32_t> picked = table.Pick();
      if (!c.kept) {
        EXPECT_EQ(picked, std::nullopt) << c.remainder;
        EXPECT_EQ(table.Count(), 1);
        EXPECT_EQ(donor.length.load(), c.remainder + written);
        EXPECT_EQ(donor.split.load(), 0);
        continue;
      }
      ASSERT_EQ(picked, 1) << c.remainder;
      EXPECT_EQ(table.Count(), 2);
      EXPECT_EQ(donor.length.load(), written + *c.kept);
      EXPECT_EQ(donor.split.load(), 1);
      const Segment& fresh = table.At(1);
      EXPECT_EQ(fresh.start.load(), written + *c.kept);
      EXPECT_EQ(fresh.length.load(), c.half);
      EXPECT_EQ(fresh.state.load(), 1);
      EXPECT_EQ(fresh.written.load(), 0);
      EXPECT_EQ(fresh.owner.load(), 0);
      // the two ranges meet exactly at the end of the file
      EXPECT_EQ(fresh.start.load() + fresh.length.load(), c.remainder + written);
    }
  }
}

TEST(SegmentTablePick, DonorIsTheLargestRemainderLowestIndexFirst) {
  SegmentTable table;
  ASSERT_TRUE(table.Make(300000, 3));  // 100000 each
  for (std::int32_t i = 0; i < 3; ++i) table.At(i).state.store(1);
  table.At(0).written.store(50000);
  // segments 1 and 2 tie with 100000 left: segment 1 gives
  ASSERT_EQ(table.Pick(), 3);
  // Segment 1 covers 100000 to 200000, so it is cut at 150000. The new half goes to the end of the
  // table, so index order no longer follows file order.
  EXPECT_EQ(table.At(1).length.load(), 50000);
  EXPECT_EQ(table.At(3).start.load(), 150000);
  EXPECT_EQ(table.At(3).length.load(), 50000);
  EXPECT_EQ(table.At(2).length.load(), 100000);
}

TEST(SegmentTablePick, GrowingFromTenToTwentyKeepsRecordsInPlace) {
  SegmentTable table;
  ASSERT_TRUE(table.Make(10 * 81920, 10));
  std::vector<const Segment*> before;
  for (std::int32_t i = 0; i < 10; ++i) {
    // Takes all ten idle segments, so that the next Pick has to split and needs an eleventh
    // record.
    EXPECT_EQ(table.Pick(), i);
    table.At(i).written.store(i);
    table.At(i).owner.store(100 + i);
    before.push_back(&table.At(i));
  }
  ASSERT_EQ(table.Capacity(), 10);
  ASSERT_EQ(table.Pick(), 10);
  EXPECT_EQ(table.Capacity(), 20);
  EXPECT_EQ(table.Count(), 11);
  for (std::int32_t i = 0; i < 10; ++i) {
    const Segment& s = table.At(i);
    // Growth must add room without moving records, since a worker may still be using one.
    EXPECT_EQ(&s, before[i]);
    EXPECT_EQ(s.start.load(), i * 81920);
    EXPECT_EQ(s.written.load(), i);
    EXPECT_EQ(s.owner.load(), 100 + i);
    EXPECT_EQ(s.state.load(), 1);
  }
  // segment 0 (remainder 81920, the largest, lowest index) gave its second half
  EXPECT_EQ(table.At(0).length.load(), 40960);
  EXPECT_EQ(table.At(10).start.load(), 40960);
  EXPECT_EQ(table.At(10).length.load(), 40960);
}

TEST(SegmentTable, NextIdleSkipsAssignedAndCompleteSegments) {
  SegmentTable table;
  ASSERT_TRUE(table.Make(100000, 4));  // 25000 each
  table.At(0).state.store(1);
  // Still in state 0: being fully written is enough to keep it from being handed out.
  table.At(1).written.store(25000);  // complete
  EXPECT_EQ(table.NextIdle(), 2);
  EXPECT_EQ(table.NextIdle(), 2);  // not marked
  EXPECT_EQ(table.TakeNextIdle(), 2);
  EXPECT_EQ(table.TakeNextIdle(), 3);
  EXPECT_EQ(table.TakeNextIdle(), std::nullopt);
  // A segment given back part way is idle again and keeps its 7 bytes, which count in the sum
  // beside the 25000.
  table.At(0).state.store(0);
  table.At(0).written.store(7);
  EXPECT_EQ(table.NextIdle(), 0);
  EXPECT_EQ(table.SumWritten(), 25007);
}

// Workers read their own records while the Scheduler keeps splitting and
// growing the table; the thread sanitizer build checks that nothing moves
// under them.
TEST(SegmentTable, RecordsStayValidWhileTheTableGrows) {
  constexpr std::int32_t kTotal = 64 * 1024 * 1024;
  SegmentTable table;
  ASSERT_TRUE(table.Make(kTotal, 1));
  // Takes the single idle segment first, so that each later successful Pick is a split.
  ASSERT_EQ(table.Pick(), 0);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // A segment appended after this read is merely missed, which lowers the sum. The bound
        // below needs a split to shorten its donor before the new segment is counted.
        const std::int32_t count = table.Count();
        std::int64_t covered = 0;
        for (std::int32_t i = 0; i < count; ++i) {
          Segment& s = table.At(i);
          covered += s.length.load();
          // Adding 0 is a real atomic write that leaves the value alone.
          s.written.fetch_add(0);
        }
        EXPECT_LE(covered, kTotal);
        (void)table.NextIdle();
      }
    });
  }
  // Halving 64 MiB evenly ends at 32768 bytes, too little to split again: 2048 segments, hence
  // 2047 splits.
  std::int32_t splits = 0;
  while (table.Pick()) ++splits;
  done.store(true);
  for (std::thread& t : readers) t.join();
  // every split leaves at least 20480 bytes on each side
  EXPECT_EQ(splits, 2047);
  EXPECT_EQ(table.Count(), 2048);
  EXPECT_GE(table.Capacity(), table.Count());
  std::int64_t covered = 0;
  for (std::int32_t i = 0; i < table.Count(); ++i) covered += table.At(i).length.load();
  EXPECT_EQ(covered, kTotal);
}

TEST(SegmentTableRestore, GoesOnFromTheRecordedSegments) {
  // Table order as a split leaves it: the third segment lies between the others.
  const std::vector<ControlSegment> recorded = {
      {0, 40000, 40000}, {70000, 30000, 1200}, {40000, 30000, 0}};
  SegmentTable table;
  ASSERT_TRUE(table.Restore(100000, recorded));
  EXPECT_EQ(table.Count(), 3);
  EXPECT_EQ(table.TotalSize(), 100000);
  // Order and written counts come back as recorded, not sorted by start.
  EXPECT_EQ(table.Snapshot(), recorded);
  EXPECT_EQ(table.SumWritten(), 41200);
  // Every segment is idle; the complete one is never handed out.
  EXPECT_EQ(table.TakeNextIdle(), std::optional<std::int32_t>(1));
  EXPECT_EQ(table.TakeNextIdle(), std::optional<std::int32_t>(2));
  EXPECT_EQ(table.TakeNextIdle(), std::nullopt);
  EXPECT_FALSE(table.Restore(100000, recorded)) << "only once, like Make";
}

TEST(SegmentTableRestore, RefusesSegmentsThatDoNotTileTheFile) {
  // In turn: no segments, one byte short of the end, an overlap at 40000, and more written than
  // the segment's length.
  const std::vector<std::vector<ControlSegment>> bad = {
      {}, {{0, 99999, 0}}, {{0, 50000, 0}, {40000, 60000, 0}}, {{0, 100000, 100001}}};
  for (const auto& segments : bad) {
    SegmentTable table;
    EXPECT_FALSE(table.Restore(100000, segments));
    EXPECT_EQ(table.Count(), 0);
    EXPECT_TRUE(table.Make(100000, 2)) << "the table stays unmade";
  }
}

TEST(SegmentTable, ClearLetsTheTableBeMadeAgain) {
  SegmentTable table;
  ASSERT_TRUE(table.Make(100000, 3));
  // Held across Clear and the second Make, which must neither free nor reuse this record.
  downlib::Segment& old = table.At(0);
  old.written.store(500);
  table.Clear();
  EXPECT_EQ(table.Count(), 0);
  EXPECT_EQ(table.Pick(), std::nullopt);
  ASSERT_TRUE(table.Make(5000, 1));
  EXPECT_EQ(table.Count(), 1);
  EXPECT_EQ(table.At(0).length.load(), 5000);
  EXPECT_EQ(table.At(0).written.load(), 0);
  EXPECT_EQ(old.written.load(), 500) << "a record taken before stays readable";
}

}  // namespace
}  // namespace downlib
