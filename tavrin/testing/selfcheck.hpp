// The self-check program's cases, benchmark families and the data they share.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <vector>

#include "tavrin/kit/timer.hpp"
#include "tavrin/testing/case.hpp"
#include "tavrin/wrappers.hpp"

namespace tavrin {

// Cases of the asynchronous topic.
void TestAsyncTopic_SinglePublisherSingleSubscriber(testing::T t);
void TestAsyncTopic_MultiPublishersMultiSubscribers(testing::T t);
void TestAsyncTopic_WithOnClose(testing::T t);
void TestAsyncTopic_WithOnSubscribe(testing::T t);
void TestAsyncTopic_ClosedTopicError(testing::T t);
void TestAsyncTopic_AllPublishedBeforeClosedAreDeliveredAfterClosed(testing::T t);
void TestAsyncTopic_Feed(testing::T t);

// Cases of the synchronous topic.
void TestSyncTopic_SinglePublisherSingleSubscriber(testing::T t);
void TestSyncTopic_MultiPublishersMultiSubscribers(testing::T t);

// testTimer returns a one-shot timer firing after `d`, stopped when the case
// or benchmark of `t` ends. Failures inside it name its caller.
kit::Timer testTimer(const testing::TB& t, kit::Clock::duration d,
                     std::source_location loc = std::source_location::current());

// One row of a benchmark table: make `Count` subscriptions (or list entries)
// of `Subscriber`.
struct benchSubscriberSetup {
  std::string Name;
  int64_t Count;
  tavrin::Subscriber<int64_t> Subscriber;
};

// The rows of the two publish families and of the two delivery families.
extern const std::vector<benchSubscriberSetup> publishCases;
extern const std::vector<benchSubscriberSetup> deliveryCases;

// Slow ignores its message, counts to 1,000 (work the optimiser must keep)
// and stays subscribed.
bool Slow(int64_t msg);

// Benchmark families.
void BenchmarkAsyncTopic_Publish(testing::B b);
void BenchmarkSyncDeliveryOld(testing::B b);
void BenchmarkSyncDeliveryNew(testing::B b);
void BenchmarkSyncTopic_Publish(testing::B b);

}  // namespace tavrin
