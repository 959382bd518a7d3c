// Cases of the asynchronous topic, and the timer they wait with.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "selfcheck/selfcheck.hpp"
#include "tavrin/async.hpp"
#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"
#include "tavrin/kit/task.hpp"
#include "tavrin/kit/timer.hpp"
#include "tavrin/kit/waitgroup.hpp"
#include "testing/check.hpp"
#include "testing/defer.hpp"

namespace tavrin {

using namespace std::chrono_literals;
using kit::Channel;
using kit::Empty;
using testing::Defer;

// The cleanup holds its own copy of the timer handle, so the timer is stopped at the end of the
// case even if the caller has dropped the returned one.
kit::Timer testTimer(const testing::TB& t, kit::Clock::duration d, std::source_location loc) {
  auto helper = t.Helper(loc);
  kit::Timer timer = kit::NewTimer(d);
  t.Cleanup([timer] { timer.Stop(); });
  return timer;
}

namespace {

// Receives `want` items from `feedback`, handing the n-th to `onItem(n,
// item)`, and fails the case at once if they have not all come within a
// second.
template <class V, class F>
void awaitFeedback(const testing::T& t, const Channel<V>& feedback, int want, F onItem) {
  // One timer covers the whole loop: the second is the budget for all `want` items together, not
  // for each.
  kit::Timer timeout = testTimer(t, 1s);
  int count = 0;
  while (count < want) {
    kit::Select(kit::OnRecv(feedback,
                            [&](std::optional<V> item) {
                              // Counted before the call, so `onItem` sees 1 for the first item and
                              // `want` for the last.
                              ++count;
                              // The callers close `feedback` only when their scope ends, after
                              // this loop, so `item` holds a value here and they may dereference
                              // it.
                              onItem(count, item);
                            }),
                kit::OnRecv(timeout.C(), [&](auto) {
                  // Nothing else leaves the loop on a timeout, so this relies on Fatalf to end the
                  // case.
                  t.Fatalf("expected %d feedback items by now but only got %d", want, count);
                }));
  }
}

}  // namespace

void TestAsyncTopic_SinglePublisherSingleSubscriber(testing::T t) {
  // The one buffered slot lets the hook send before the case has reached its Recv, without holding
  // up the topic.
  auto subscriberReady = Channel<Empty>::Make(1);
  Defer closeReady([&] { (void)subscriberReady.Close(); });

  auto topic = NewAsyncTopic<int64_t>(
      kit::Background(),
      WithOnSubscribe([subscriberReady](int64_t) { (void)subscriberReady.Send({}); }));

  // Ten messages to one subscriber make ten sends, so the buffer takes them all and the callback
  // never waits for the case.
  auto feedback = Channel<Empty>::Make(10);
  Defer closeFeedback([&] { (void)feedback.Close(); });

  Error err = topic->Subscribe([feedback](int64_t) {
    (void)feedback.Send({});
    return true;
  });
  testing::require::NoError(t, err);

  (void)subscriberReady.Recv();

  for (int64_t i = 0; i < 10; ++i) testing::require::NoError(t, topic->Publish(i));

  // Only the number of deliveries is checked here, not their values or order.
  awaitFeedback(t, feedback, 10, [](int, auto) {});
}

// Ten publishers share 1,000 messages and ten subscribers each get every message, so 1,000 x 10 =
// 10,000 deliveries are expected.
void TestAsyncTopic_MultiPublishersMultiSubscribers(testing::T t) {
  auto [ctx, cancel] = kit::WithTimeout(kit::Background(), 1s);
  Defer cancelOnExit([cancel = cancel] { cancel(); });

  auto subscribersReady = Channel<Empty>::Make(1);
  Defer closeReady([&] { (void)subscribersReady.Close(); });

  auto topic = NewAsyncTopic<int64_t>(ctx, WithOnSubscribe([subscribersReady](int64_t count) {
                                        // The hook gets the number of subscriptions so far. Only
                                        // the tenth signals, so publishing starts with all ten in
                                        // place; an earlier start could lose deliveries and leave
                                        // the count short of 10,000.
                                        if (count == 10) (void)subscribersReady.Send({});
                                      }));

  const int expFeedbackCount = 10000;
  auto feedback = Channel<int64_t>::Make(expFeedbackCount);
  Defer closeFeedback([&] { (void)feedback.Close(); });

  for (int i = 0; i < 10; ++i) {
    Error err = topic->Subscribe([feedback](int64_t msg) {
      (void)feedback.Send(msg);
      return true;
    });
    testing::require::NoError(t, err);
  }

  // Filled and closed before any publisher starts. Each value is taken by just one of them, and
  // their range loops end once the channel is empty, so there are 1,000 publishes in all, not
  // 1,000 per publisher.
  auto toDeliver = Channel<int64_t>::Make(1000);
  for (int64_t i = 0; i < 1000; ++i) (void)toDeliver.Send(i);
  (void)toDeliver.Close();

  (void)subscribersReady.Recv();

  // Not awaited: they hold the topic, the channel and the case handle.
  for (int i = 0; i < 10; ++i) {
    kit::Go([t, toDeliver, topic] {
      for (int64_t msg : toDeliver) testing::require::NoError(t, topic->Publish(msg));
    });
  }

  awaitFeedback(t, feedback, expFeedbackCount, [](int, auto) {});
}

void TestAsyncTopic_WithOnClose(testing::T t) {
  auto [ctx, cancel] = kit::WithTimeout(kit::Background(), 1s);
  Defer cancelOnExit([cancel = cancel] { cancel(); });

  auto feedback = Channel<Empty>::Make(1);
  Defer closeFeedback([&] { (void)feedback.Close(); });

  (void)NewAsyncTopic<int64_t>(ctx, WithOnClose([feedback] { (void)feedback.Send({}); }));

  cancel();

  // Whichever comes first decides: the timer fails the case, while the hook's signal needs no
  // handler and simply lets the case end.
  kit::Select(
      kit::OnRecv(testTimer(t, 1s).C(), [&](auto) { t.Fatalf("expected feedback by now"); }),
      kit::OnRecv(feedback));
}

void TestAsyncTopic_WithOnSubscribe(testing::T t) {
  auto [ctx, cancel] = kit::WithTimeout(kit::Background(), 1s);
  Defer cancelOnExit([cancel = cancel] { cancel(); });

  // One slot for each of the ten subscriptions below, so the hook never waits although reading
  // starts only after the last Subscribe.
  auto feedback = Channel<int64_t>::Make(10);
  Defer closeFeedback([&] { (void)feedback.Close(); });

  auto topic = NewAsyncTopic<int64_t>(
      ctx, WithOnSubscribe([feedback](int64_t count) { (void)feedback.Send(count); }));

  for (int i = 0; i < 10; ++i) (void)topic->Subscribe([](int64_t) { return true; });

  // The counts must arrive as 1, 2, ... 10, so a skipped, repeated or reordered hook call fails
  // the case.
  awaitFeedback(t, feedback, 10, [&](int n, std::optional<int64_t> c) {
    // The n-th hook call must report n.
    testing::check::Equal(t, int64_t{n}, *c, "expected %d but got %d instead", n,
                          static_cast<int>(*c));
  });
}

// Each row runs as a sub-case on a fresh topic that is closed first, then makes its one call and
// expects an error from it.
void TestAsyncTopic_ClosedTopicError(testing::T t) {
  using Topic = std::shared_ptr<AsyncTopic<int64_t>>;
  struct testCase {
    std::string name;
    std::function<void(const Topic&)> assertFn;
  };
  // Bound to this case's handle, not to the sub-cases'.
  const std::vector<testCase> testCases = {
      {"publishing returns error",
       [t](const Topic& topic) { testing::check::IsError(t, topic->Publish(1)); }},
      {"subscribing returns error",
       [t](const Topic& topic) {
         testing::check::IsError(t, topic->Subscribe([](int64_t) { return true; }));
       }},
  };

  for (const testCase& tc : testCases) {
    t.Run(tc.name, [&tc](testing::T t) {
      auto [ctx, cancel] = kit::WithCancel(kit::Background());
      Defer cancelOnExit([cancel = cancel] { cancel(); });

      auto feedback = Channel<Empty>::Make(1);
      Defer closeFeedback([&] { (void)feedback.Close(); });

      auto topic =
          NewAsyncTopic<int64_t>(ctx, WithOnClose([feedback] { (void)feedback.Send({}); }));

      cancel();

      // Waits for the close hook, so that the assertion runs on a topic that has reported itself
      // closed and not on one whose cancellation is still on its way.
      kit::Select(
          kit::OnRecv(testTimer(t, 1s).C(), [&](auto) { t.Fatalf("expected feedback by now"); }),
          kit::OnRecv(feedback));

      tc.assertFn(topic);
    });
  }
}

// Messages accepted before the cancellation must still reach the subscriber after it.
void TestAsyncTopic_AllPublishedBeforeClosedAreDeliveredAfterClosed(testing::T t) {
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  Defer cancelOnExit([cancel = cancel] { cancel(); });

  auto subscriberReady = Channel<Empty>::Make(1);
  Defer closeReady([&] { (void)subscriberReady.Close(); });

  auto topic = NewAsyncTopic<int64_t>(
      ctx, WithOnSubscribe([subscriberReady](int64_t) { (void)subscriberReady.Send({}); }));

  // Unbuffered: every delivery waits until the case takes its value.
  auto feedback = Channel<int64_t>::Make(0);
  Defer closeFeedback([&] { (void)feedback.Close(); });

  Error err = topic->Subscribe([feedback](int64_t msg) {
    (void)feedback.Send(msg);
    return true;
  });
  testing::require::NoError(t, err);

  (void)subscriberReady.Recv();

  // Nobody reads `feedback` yet, so this loop gets through only because Publish does not wait for
  // delivery. Requiring no error proves that all ten were accepted before the cancel.
  for (int64_t i = 0; i < 10; ++i) testing::require::NoError(t, topic->Publish(i));

  // Before any feedback is read: most messages are still being handed off.
  cancel();

  // A set, so the order does not matter and a message delivered twice counts once: the loop ends
  // only with ten different values.
  std::unordered_set<int64_t> values;
  values.reserve(10);
  kit::Timer timeout = testTimer(t, 1s);
  while (values.size() < 10) {
    kit::Select(kit::OnRecv(feedback, [&](std::optional<int64_t> f) { values.insert(*f); }),
                kit::OnRecv(timeout.C(), [&](auto) {
                  t.Fatalf("expected %d unique feedback values by now but only got %d", 10,
                           static_cast<int>(values.size()));
                }));
  }
}

// Leaves a Feed loop early, while the topic is still open and being published to.
void TestAsyncTopic_Feed(testing::T) {
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  Defer cancelOnExit([cancel = cancel] { cancel(); });

  auto subscriberReady = Channel<Empty>::Make(1);
  Defer closeReady([&] { (void)subscriberReady.Close(); });

  auto topic = NewAsyncTopic<int64_t>(
      ctx, WithOnSubscribe([subscriberReady](int64_t) { (void)subscriberReady.Send({}); }));

  kit::WaitGroup wg;
  // Added before the task starts, so that Wait cannot find a count of zero too soon.
  wg.Add(1);
  kit::Go([&wg, topic] {
    Defer done([&wg] { wg.Done(); });
    std::unordered_set<int64_t> seen;
    for (int64_t v : topic->Feed()) {
      seen.insert(v);
      // Ten values are published and the loop leaves at the ninth distinct one, so it never
      // depends on the topic closing to end.
      if (seen.size() >= 9) break;
    }
  });

  // The Feed subscription is registered now.
  (void)subscriberReady.Recv();

  wg.Add(1);
  kit::Go([&wg, topic] {
    Defer done([&wg] { wg.Done(); });
    for (int64_t i = 0; i < 10; ++i) (void)topic->Publish(i);
  });

  // Both tasks use `wg` by reference, so the case must not return before they finish. There is no
  // time limit: the reader needs its nine values for this to return.
  wg.Wait();
  // The context is cancelled only on exit, so the topic stays open for this second after the
  // reader has left.
  kit::Sleep(1s);
}

}  // namespace tavrin
