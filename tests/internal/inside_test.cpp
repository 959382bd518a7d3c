// InsideTopic: the mark of the topic a thread runs for is set for the
// mark's life and restored after it, also when marks nest; other threads
// never see it.
#include "tavrin/internal/inside.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tavrin/internal/options.hpp"

#include <functional>
#include <vector>

namespace {

using tavrin::internal::deliveringTopic;
using tavrin::internal::InsideTopic;

TEST(InsideTopic, MarksNestAndAreThreadLocal) {
  int a = 0, b = 0;
  EXPECT_EQ(deliveringTopic, nullptr);
  {
    InsideTopic outer(&a);
    EXPECT_EQ(deliveringTopic, &a);
    {
      InsideTopic inner(&b);
      EXPECT_EQ(deliveringTopic, &b);
      const void* seen = &a;
      std::thread([&] { seen = deliveringTopic; }).join();
      EXPECT_EQ(seen, nullptr) << "another thread saw this thread's mark";
    }
    EXPECT_EQ(deliveringTopic, &a);
  }
  EXPECT_EQ(deliveringTopic, nullptr);
}

// applyOptions: in order, a later option overriding an earlier one; an
// empty option does nothing.
TEST(ApplyOptions, AppliesInOrderAndSkipsEmptyOnes) {
  struct Opts {
    int n = 0;
    int calls = 0;
  };
  using Opt = std::function<void(Opts*)>;
  Opts o;
  tavrin::internal::applyOptions(o, std::vector<Opt>{[](Opts* p) { p->n = 1, ++p->calls; }, Opt(),
                                                     [](Opts* p) { p->n = 2, ++p->calls; }});
  EXPECT_EQ(o.n, 2);
  EXPECT_EQ(o.calls, 2);
}

}  // namespace
