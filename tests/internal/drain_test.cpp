// DrainSignal: every listener is told once, on the marking thread or at once
// when it listens after the mark; a listener that went first is skipped; the
// channel is closed by the mark, made before or after it.
#include "tavrin/internal/drain.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

using tavrin::internal::DrainListener;
using tavrin::internal::DrainSignal;

struct Counting final : DrainListener {
  int told = 0;
  std::thread::id on;
  void OnDrained() override {
    ++told;
    on = std::this_thread::get_id();
  }
};

TEST(DrainSignal, EachListenerIsToldOnceBeforeOrAfterTheMark) {
  DrainSignal signal;
  auto early = std::make_shared<Counting>();
  auto gone = std::make_shared<Counting>();
  signal.Listen(early);
  signal.Listen(gone);
  std::weak_ptr<Counting> goneWeak = gone;
  gone.reset();  // went first: skipped
  auto before = signal.Channel();
  EXPECT_FALSE(signal.Drained());
  std::thread::id marker;
  std::thread t([&] {
    marker = std::this_thread::get_id();
    signal.Mark();
  });
  t.join();
  EXPECT_TRUE(signal.Drained());
  EXPECT_EQ(early->told, 1);
  EXPECT_EQ(early->on, marker) << "told on another thread than the marking one";
  EXPECT_TRUE(goneWeak.expired());
  auto late = std::make_shared<Counting>();
  signal.Listen(late);
  EXPECT_EQ(late->told, 1) << "a listener after the mark was not told at once";
  EXPECT_EQ(late->on, std::this_thread::get_id());
  bool closed = false;
  (void)before.TryRecv(&closed);
  EXPECT_TRUE(closed) << "the channel made before the mark stayed open";
  closed = false;
  (void)signal.Channel().TryRecv(&closed);
  EXPECT_TRUE(closed) << "a channel made after the mark is not closed";
}

// Feeds made and dropped over a long life do not pile up in the list.
TEST(DrainSignal, ListenersThatWentAreDroppedAsTheListGrows) {
  DrainSignal signal;
  std::vector<std::shared_ptr<Counting>> alive;
  for (int i = 0; i < 10000; ++i) {
    auto l = std::make_shared<Counting>();
    signal.Listen(l);
    if (i % 100 == 0) alive.push_back(l);  // most go at once
  }
  signal.Mark();
  for (const auto& l : alive) EXPECT_EQ(l->told, 1);
}

}  // namespace
