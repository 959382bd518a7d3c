// tavrin::asio::On: a lane whose task runs on an io_context, or a strand of
// one, run by one thread or several: every call runs there, in the topic's
// order, and no two calls overlap.
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/asio/support.hpp"
#include "tests/patience.hpp"

#include "tavrin/asio.hpp"
#include "tavrin/async.hpp"
#include "tavrin/kit/context.hpp"

namespace {

namespace kit = tavrin::kit;
using tavrin::tests::LoopThreads;

// Runs the same load through each kind of executor. The callback only tallies violations in shared
// counters, and the test thread checks them once delivery is over.
TEST(AsioOn, ALaneOnALoopOrAStrandRunsThereInOrderNeverOverlapping) {
  enum class Where { kContext, kExecutor, kStrand };
  struct Case {
    const char* name;
    Where where;
    int threads;
  };
  const Case cases[] = {
      {"io_context, one thread", Where::kContext, 1},
      {"io_context's executor, three threads", Where::kExecutor, 3},
      {"strand, three threads", Where::kStrand, 3},
  };
  constexpr int64_t kMessages = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::asio::io_context io;
    auto strand = ::asio::make_strand(io);
    LoopThreads loop(io, c.threads);
    tavrin::Executor ex;
    switch (c.where) {
      case Where::kContext:
        ex = tavrin::asio::On(io);
        break;
      case Where::kExecutor:
        ex = tavrin::asio::On(io.get_executor());
        break;
      case Where::kStrand:
        ex = tavrin::asio::On(strand);
        break;
    }
    struct Seen {
      std::atomic<int> inside{0};
      std::atomic<int> overlaps{0};
      std::atomic<int> misplaced{0};
      std::atomic<int> outOfOrder{0};
      std::atomic<int64_t> count{0};
      // A plain integer is enough even with three threads, because it relies on the very property
      // under test: calls run one after another.
      int64_t next = 0;  // only in calls, which never overlap
    };
    // The callback holds a share of the counters, while onLoop refers to the loop and strand by
    // reference, so those must outlive the last call.
    auto seen = std::make_shared<Seen>();
    auto topic = tavrin::NewAsyncTopic<int64_t>(kit::Background());
    auto onLoop = [&io, &strand, &loop, where = c.where] {
      // Being on one of the io_context's threads would not prove this case, since all three run
      // the loop; only the strand's own check does.
      if (where == Where::kStrand) return strand.running_in_this_thread();
      return io.get_executor().running_in_this_thread() && loop.Runs(std::this_thread::get_id());
    };
    ASSERT_FALSE(topic->Subscribe(
        [seen, onLoop](int64_t v) {
          // fetch_add returns the earlier value, so a call entering while another is inside sees 1
          // and counts an overlap.
          if (seen->inside.fetch_add(1) != 0) ++seen->overlaps;
          if (!onLoop()) ++seen->misplaced;
          // next advances even on a mismatch: receiving 0, 2, 1, 3 counts two errors, for the 2
          // and the 1.
          if (v != seen->next++) ++seen->outOfOrder;
          seen->inside.fetch_sub(1);
          seen->count.fetch_add(1);
          return true;
        },
        tavrin::WithLane(64, tavrin::Overflow::kWait).On(ex)));
    for (int64_t v = 0; v < kMessages; ++v) ASSERT_FALSE(topic->Publish(v));
    // Draining comes before Join because the lane's calls need the loop's threads to run.
    ASSERT_TRUE(tavrin::tests::CloseAndDrain(topic)) << "the lane did not deliver everything";
    loop.Join();
    EXPECT_EQ(seen->count.load(), kMessages);
    EXPECT_EQ(seen->overlaps.load(), 0);
    EXPECT_EQ(seen->misplaced.load(), 0);
    EXPECT_EQ(seen->outOfOrder.load(), 0);
  }
}

}  // namespace
