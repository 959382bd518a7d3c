// The self-check program: the case table and the benchmark table, handed to
// GoogleTest and Google Benchmark. Runner options pass through; benchmarks
// run only when asked for (--benchmark_filter=...).
#include "selfcheck/selfcheck.hpp"
#include "testing/case.hpp"

namespace {

using tavrin::testing::Benchmark;
using tavrin::testing::Case;

const Case cases[] = {
    {"TestAsyncTopic_SinglePublisherSingleSubscriber",
     tavrin::TestAsyncTopic_SinglePublisherSingleSubscriber},
    {"TestAsyncTopic_MultiPublishersMultiSubscribers",
     tavrin::TestAsyncTopic_MultiPublishersMultiSubscribers},
    {"TestAsyncTopic_WithOnClose", tavrin::TestAsyncTopic_WithOnClose},
    {"TestAsyncTopic_WithOnSubscribe", tavrin::TestAsyncTopic_WithOnSubscribe},
    {"TestAsyncTopic_ClosedTopicError", tavrin::TestAsyncTopic_ClosedTopicError},
    {"TestAsyncTopic_AllPublishedBeforeClosedAreDeliveredAfterClosed",
     tavrin::TestAsyncTopic_AllPublishedBeforeClosedAreDeliveredAfterClosed},
    {"TestAsyncTopic_Feed", tavrin::TestAsyncTopic_Feed},
    {"TestSyncTopic_SinglePublisherSingleSubscriber",
     tavrin::TestSyncTopic_SinglePublisherSingleSubscriber},
    {"TestSyncTopic_MultiPublishersMultiSubscribers",
     tavrin::TestSyncTopic_MultiPublishersMultiSubscribers},
};

const Benchmark benchmarks[] = {
    {"BenchmarkAsyncTopic_Publish", tavrin::BenchmarkAsyncTopic_Publish},
    {"BenchmarkSyncDeliveryOld", tavrin::BenchmarkSyncDeliveryOld},
    {"BenchmarkSyncDeliveryNew", tavrin::BenchmarkSyncDeliveryNew},
    {"BenchmarkSyncTopic_Publish", tavrin::BenchmarkSyncTopic_Publish},
};

// Recorded with the runners before the entry runs.
const bool importPathRecorded = [] {
  tavrin::testing::RecordImportPath("git.tavrin.dev/tavrin/tavrin");
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  (void)importPathRecorded;
  return tavrin::testing::RunMain(argc, argv, cases, benchmarks);
}
