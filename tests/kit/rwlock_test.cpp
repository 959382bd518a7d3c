// Reader-writer lock: writer preference, cross-thread release, continuation
// waiters, exclusion.
#include "tavrin/kit/rwlock.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/patience.hpp"

#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/task.hpp"
#include "tavrin/kit/waitgroup.hpp"

namespace kit = tavrin::kit;
using namespace std::chrono_literals;

namespace {

using tavrin::tests::Eventually;
using tavrin::tests::RecvWithin;

TEST(KitRWLock, WaitingWriterKeepsNewReadersOutUntilItHasReleased) {
  kit::RWLock mu;
  mu.lock_shared();
  mu.lock_shared();  // shared holds do not exclude each other
  ASSERT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();
  mu.unlock_shared();

  // One shared hold; a continuation writer queues behind it.
  const auto self = std::this_thread::get_id();
  std::vector<std::string> log;
  bool writerReleasing = false;
  mu.LockAsync([&] {
    log.push_back("writer");
    EXPECT_EQ(std::this_thread::get_id(), self);
    EXPECT_FALSE(mu.try_lock_shared());  // exclusive hold excludes readers
    writerReleasing = true;
    mu.unlock();
  });
  ASSERT_TRUE(log.empty());  // a shared hold is still out

  // New shared requests now wait behind the writer.
  EXPECT_FALSE(mu.try_lock_shared());
  mu.LockSharedAsync([&] {
    log.push_back("reader");
    EXPECT_TRUE(writerReleasing);
    mu.unlock_shared();
  });
  EXPECT_TRUE(log.empty());

  // Releasing the last old hold grants the writer on this thread; its release
  // lets the queued reader in, also on this thread.
  mu.unlock_shared();
  EXPECT_EQ(log, (std::vector<std::string>{"writer", "reader"}));
  ASSERT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();

  // The same with parked threads. The writer thread is known to be waiting
  // once try_lock_shared starts failing.
  mu.lock_shared();
  std::atomic<bool> writerIn{false}, writerOut{false}, readerIn{false};
  std::thread writer([&] {
    mu.lock();
    writerIn = true;
    EXPECT_FALSE(readerIn.load());
    std::this_thread::sleep_for(10ms);
    writerOut = true;
    mu.unlock();
  });
  EXPECT_TRUE(Eventually([&] {
    if (!mu.try_lock_shared()) return true;
    mu.unlock_shared();
    return false;
  }));
  std::thread reader([&] {
    mu.lock_shared();
    readerIn = true;
    EXPECT_TRUE(writerOut.load()) << "reader got in ahead of a waiting writer";
    mu.unlock_shared();
  });
  std::this_thread::sleep_for(20ms);  // let the reader park (if late, it still must obey)
  EXPECT_FALSE(readerIn.load());
  EXPECT_FALSE(writerIn.load());  // our shared hold is still out
  mu.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_TRUE(writerIn.load());
  EXPECT_TRUE(readerIn.load());
}

TEST(KitRWLock, SharedHoldReleasedByAnotherThreadGrantsTheWriterThere) {
  kit::RWLock mu;
  mu.lock_shared();
  mu.lock_shared();
  auto granted = kit::Channel<std::thread::id>::Make(1);
  mu.LockAsync([&] { ASSERT_TRUE(granted.TrySend(std::this_thread::get_id())); });

  // The first release leaves a hold out: the writer is not granted.
  auto released = kit::Channel<std::thread::id>::Make(2);
  // The tasks own the channel they answer on; they touch `mu` only before
  // they answer.
  kit::Go([&mu, released] {
    mu.unlock_shared();
    (void)released.Send(std::this_thread::get_id());
  });
  ASSERT_TRUE(RecvWithin(released));
  EXPECT_EQ(granted.Len(), 0u);

  // The last release, from a task, grants it on that task's thread.
  kit::Go([&mu, released] {
    auto me = std::this_thread::get_id();
    mu.unlock_shared();
    (void)released.Send(me);
  });
  auto releaser = RecvWithin(released);
  ASSERT_TRUE(releaser);
  auto writer = granted.TryRecv();  // granted before the release returned
  ASSERT_TRUE(writer);
  EXPECT_EQ(*writer, *releaser);
  EXPECT_NE(*writer, std::this_thread::get_id());

  // The exclusive hold is released by yet another thread; a second
  // continuation writer queued meanwhile is granted by that release.
  EXPECT_FALSE(mu.try_lock_shared());
  bool second = false;
  mu.LockAsync([&] { second = true; });
  EXPECT_FALSE(second);
  std::thread([&] { mu.unlock(); }).join();
  EXPECT_TRUE(second);
  EXPECT_FALSE(mu.try_lock_shared());
  mu.unlock();
  EXPECT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();
}

TEST(KitRWLock, ExcludesUnderStress) {
  constexpr int kWriters = 3, kReaders = 3, kIters = 3000;
  kit::RWLock mu;
  long a = 0, b = 0;  // plain: the lock alone protects them
  std::atomic<int> insideShared{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIters; ++i) {
        std::unique_lock lock(mu);
        EXPECT_EQ(insideShared.load(), 0);
        ++a;
        ++b;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < kIters; ++i) {
        if ((i + r) % 4 == 0) {
          if (!mu.try_lock_shared()) continue;
        } else {
          mu.lock_shared();
        }
        insideShared.fetch_add(1);
        EXPECT_EQ(a, b);
        insideShared.fetch_sub(1);
        mu.unlock_shared();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(a, long{kWriters} * kIters);
  EXPECT_EQ(b, a);
}

}  // namespace
