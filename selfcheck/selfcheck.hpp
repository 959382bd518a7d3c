// The self-check program's cases, benchmark families and the data they share.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <vector>

#include "selfcheck/bench_data.hpp"
#include "tavrin/kit/timer.hpp"
#include "testing/case.hpp"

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

// Benchmark families.
void BenchmarkAsyncTopic_Publish(testing::B b);
void BenchmarkSyncDeliveryOld(testing::B b);
void BenchmarkSyncDeliveryNew(testing::B b);
void BenchmarkSyncTopic_Publish(testing::B b);

}  // namespace tavrin
