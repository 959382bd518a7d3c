// OwnCounter: counts by one writer at a time (one thread, or threads taking
// turns under a lock) add up exactly; a reader that sees a count also sees
// what the writer did before it (a plain array here, so ThreadSanitizer
// reports a missing release/acquire as a race); and the snapshot the topics
// take (what was taken, then what was counted) never finds more taken than
// counted.
#include "tavrin/internal/counters.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tavrin::internal::OwnCounter;

TEST(OwnCounter, AddsWhatItsWritersAddWhileOthersRead) {
  // Each case: writers taking turns under a lock, and what each Add adds.
  struct Case {
    int writers;
    uint64_t step;
  };
  for (const Case c : {Case{1, 1}, Case{1, 7}, Case{4, 1}, Case{4, 3}}) {
    constexpr uint64_t kAdds = 20000;
    OwnCounter count;
    std::mutex turn;
    std::atomic<bool> done{false};
    bool decreased = false;
    uint64_t highest = 0;
    std::thread reader([&] {
      uint64_t last = 0;
      while (!done.load(std::memory_order_acquire)) {
        const uint64_t now = count.Load();
        if (now < last) decreased = true;
        last = now;
      }
      highest = last;
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < c.writers; ++w) {
      writers.emplace_back([&] {
        for (uint64_t k = 0; k < kAdds; ++k) {
          std::lock_guard lock(turn);
          count.Add(c.step);
        }
      });
    }
    for (auto& t : writers) t.join();
    done.store(true, std::memory_order_release);
    reader.join();
    const uint64_t total = static_cast<uint64_t>(c.writers) * kAdds * c.step;
    EXPECT_EQ(count.Load(), total) << c.writers << " writers, step " << c.step;
    EXPECT_FALSE(decreased) << "a reader saw the count go down";
    EXPECT_LE(highest, total);
  }
}

TEST(OwnCounter, AReaderThatSeesACountSeesWhatCameBeforeIt) {
  constexpr uint64_t kItems = 50000;
  std::vector<uint64_t> items(kItems, 0);  // plain: only the counter orders them
  OwnCounter written;
  std::thread writer([&] {
    for (uint64_t k = 0; k < kItems; ++k) {
      items[k] = k + 1;
      written.Add();
    }
  });
  bool stale = false;
  for (uint64_t seen = 0; seen < kItems && !stale;) {
    const uint64_t n = written.Load();
    for (; seen < n; ++seen) {
      if (items[seen] != seen + 1) stale = true;
    }
  }
  writer.join();
  EXPECT_FALSE(stale) << "an item counted before it was visible";
}

TEST(OwnCounter, ASnapshotNeverFindsMoreTakenThanCounted) {
  // A publisher counts a message before it hands it off; a loop counts what
  // it took; a third thread reads taken, then published, as a topic's
  // snapshot does.
  constexpr uint64_t kMessages = 100000;
  OwnCounter published;
  OwnCounter taken;
  std::atomic<uint64_t> handedOff{0};
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    for (uint64_t k = 1; k <= kMessages; ++k) {
      published.Add();
      handedOff.store(k, std::memory_order_release);
    }
  });
  std::thread loop([&] {
    uint64_t took = 0;
    while (took < kMessages) {
      const uint64_t there = handedOff.load(std::memory_order_acquire);
      if (there > took) {
        taken.Add(there - took);
        took = there;
      }
    }
  });
  bool ahead = false;
  std::thread snapshots([&] {
    while (!done.load(std::memory_order_acquire)) {
      const uint64_t t = taken.Load();
      const uint64_t p = published.Load();
      if (t > p) ahead = true;
    }
  });
  publisher.join();
  loop.join();
  done.store(true, std::memory_order_release);
  snapshots.join();
  EXPECT_FALSE(ahead) << "a snapshot found more taken than published";
  EXPECT_EQ(taken.Load(), kMessages);
  EXPECT_EQ(published.Load(), kMessages);
}

}  // namespace
