// Wait group: Wait and WaitAsync return once every task is done.
#include "tavrin/kit/waitgroup.hpp"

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

namespace kit = tavrin::kit;
using namespace std::chrono_literals;

namespace {

using tavrin::tests::RecvWithin;

TEST(KitWaitGroup, WaitAndWaitAsyncReturnOnceEveryTaskIsDone) {
  kit::WaitGroup wg;
  wg.Wait();  // zero: returns at once
  bool atOnce = false;
  wg.WaitAsync([&] { atOnce = true; });
  EXPECT_TRUE(atOnce);

  for (int round = 0; round < 3; ++round) {  // reusable after reaching zero
    constexpr int kTasks = 16;
    std::vector<int> slots(kTasks, 0);  // plain: published by Done
    wg.Add(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      kit::Go([&, i] {
        slots[i] = i + 1;
        wg.Done();
      });
    }
    wg.Wait();
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(slots[i], i + 1);
  }

  // WaitAsync runs on the thread whose Done brings the count to zero.
  wg.Add(2);
  auto ranOn = kit::Channel<std::thread::id>::Make(1);
  wg.WaitAsync([&] { ASSERT_TRUE(ranOn.TrySend(std::this_thread::get_id())); });
  wg.Done();
  EXPECT_EQ(ranOn.Len(), 0u);  // one still outstanding
  auto doneBy = kit::Channel<std::thread::id>::Make(1);
  kit::Go([&wg, doneBy] {
    auto me = std::this_thread::get_id();
    wg.Done();
    (void)doneBy.Send(me);
  });
  auto last = RecvWithin(doneBy);
  ASSERT_TRUE(last);
  EXPECT_EQ(ranOn.TryRecv(), last);
}

}  // namespace
