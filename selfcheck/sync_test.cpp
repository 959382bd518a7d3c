// Cases of the synchronous topic.
#include <cstdint>
#include <vector>

#include "selfcheck/selfcheck.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/task.hpp"
#include "tavrin/kit/waitgroup.hpp"
#include "tavrin/sync.hpp"
#include "testing/check.hpp"
#include "testing/defer.hpp"

namespace tavrin {

using testing::Defer;

void TestSyncTopic_SinglePublisherSingleSubscriber(testing::T t) {
  auto topic = NewSyncTopic<int64_t>();
  std::vector<int64_t> feedback;

  // The subscriber runs inside Publish on this thread: no guard needed.
  Error err = topic->Subscribe([&feedback](int64_t msg) {
    feedback.push_back(msg);
    return true;
  });
  testing::require::NoError(t, err);

  // Each call returns after its delivery, so the length can be checked right after the loop with
  // no wait or timer.
  for (int64_t i = 0; i < 10; ++i) testing::require::NoError(t, topic->Publish(i));

  testing::check::Len(t, feedback, 10, "missing some feedback values");
}

void TestSyncTopic_MultiPublishersMultiSubscribers(testing::T t) {
  auto topic = NewSyncTopic<int64_t>();
  // Deliberately unguarded: every subscriber runs under the topic's mutex.
  int64_t feedbackCounter = 0;

  for (int i = 0; i < 10; ++i) {
    Error err = topic->Subscribe([&feedbackCounter](int64_t) {
      ++feedbackCounter;
      return true;
    });
    testing::require::NoError(t, err);
  }

  // Room for all 1,000 values, so they can be queued before any publisher reads; closing then ends
  // the publishers' loops once it is empty.
  auto toDeliver = kit::Channel<int64_t>::Make(1000);
  for (int64_t i = 0; i < 1000; ++i) (void)toDeliver.Send(i);
  (void)toDeliver.Close();

  kit::WaitGroup wg;
  wg.Add(10);
  for (int i = 0; i < 10; ++i) {
    // The tasks borrow `topic` and `wg` from this frame, so the Wait below must come before the
    // case returns.
    kit::Go([t, toDeliver, &topic, &wg] {
      Defer done([&wg] { wg.Done(); });
      for (int64_t msg : toDeliver) testing::require::NoError(t, topic->Publish(msg));
    });
  }
  wg.Wait();

  // 1,000 messages, each published once, times ten subscribers. The plain read is sound because
  // every publisher, and with it every delivery, has finished by now.
  testing::check::Equal(t, int64_t{10000}, feedbackCounter);
}

}  // namespace tavrin
