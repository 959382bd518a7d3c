// The benchmark rows and the Slow subscriber, shared by the self-check's
// benchmark families and by the perf suite (bench/), so the two always
// measure the same subscribers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/wrappers.hpp"

namespace tavrin {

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

}  // namespace tavrin
