// The budgets of a plain AsyncTopic: the size of its core, and the heap it
// takes while idle. A topic with no options and no subscribers holds only its
// core and the users' control block; a feature added to every topic shows
// here first. The heap is counted as glibc's malloc counts it (the chunk of
// each allocation: the request and its 8-byte header, rounded up to 16, at
// least 32), through a counting operator new of this program's own.
#include "tavrin/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "tavrin/kit/context.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> counted{0};

std::size_t chunk(std::size_t n) {
  const std::size_t c = (n + 8 + 15) & ~std::size_t{15};
  return c < 32 ? 32 : c;
}

void* allocate(std::size_t n, std::size_t align) {
  if (counting.load(std::memory_order_relaxed)) {
    counted.fetch_add(chunk(n) + (align > 16 ? align : 0), std::memory_order_relaxed);
  }
  void* p = align > alignof(std::max_align_t)
                ? std::aligned_alloc(align, (n + align - 1) / align * align)
                : std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n, alignof(std::max_align_t)); }
void* operator new[](std::size_t n) { return allocate(n, alignof(std::max_align_t)); }
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

namespace kit = tavrin::kit;

// The core: the gate, the state word, the hand-off parts' head, the
// subscription order, the list, the counters Stats needs, the close watch
// and the pointer to the extras.
constexpr std::size_t kCoreBytes = 144;
// Heap per idle topic: on a context that never ends, and on one that can.
constexpr std::size_t kIdleHeap = 192;
constexpr std::size_t kIdleHeapCancellable = 256;

static_assert(sizeof(tavrin::AsyncTopic<int64_t>) <= kCoreBytes,
              "the core of a plain topic grew: move what only some topics use to the extras");

// The heap that making `n` topics on `ctx` took, per topic.
std::size_t heapPerTopic(const kit::Context& ctx, std::size_t n) {
  std::vector<std::shared_ptr<tavrin::AsyncTopic<int64_t>>> topics(n);
  counted.store(0);
  counting.store(true);
  for (auto& t : topics) t = tavrin::NewAsyncTopic<int64_t>(ctx);
  counting.store(false);
  return counted.load() / n;
}

TEST(TopicBudget, IdleTopicHeap) {
  struct Row {
    const char* what;
    bool cancellable;
    std::size_t budget;
  };
  auto [ctx, cancel] = kit::WithCancel(kit::Background());
  for (const Row& r :
       {Row{"never ends", false, kIdleHeap}, Row{"cancellable", true, kIdleHeapCancellable}}) {
    const std::size_t bytes = heapPerTopic(r.cancellable ? ctx : kit::Background(), 1000);
    EXPECT_GT(bytes, sizeof(tavrin::AsyncTopic<int64_t>)) << r.what << ": nothing was counted";
    EXPECT_LE(bytes, r.budget) << r.what;
  }
  cancel();
}

// Options and features make the extras; a topic that uses none never does.
TEST(TopicBudget, FeaturesPayForThemselves) {
  std::vector<std::shared_ptr<tavrin::AsyncTopic<int64_t>>> plain(100), hooked(100);
  counted.store(0);
  counting.store(true);
  for (auto& t : plain) t = tavrin::NewAsyncTopic<int64_t>(kit::Background());
  const std::size_t plainBytes = counted.exchange(0);
  for (auto& t : hooked) {
    t = tavrin::NewAsyncTopic<int64_t>(kit::Background(), tavrin::WithOnClose([] {}));
  }
  const std::size_t hookedBytes = counted.exchange(0);
  counting.store(false);
  EXPECT_GT(hookedBytes, plainBytes);
  for (auto& t : plain) (void)t->Subscribe([](int64_t) { return true; });
  for (auto& t : plain) t->Close();
  for (auto& t : plain) EXPECT_FALSE(t->WaitDrained(kit::Background()));
}

}  // namespace
