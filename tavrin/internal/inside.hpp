// Which topic this thread runs on behalf of: its delivery loop, a lane's
// task, a hook. Calls a topic gets from there must never wait for that same
// topic (a wait for its drain, for room), so they check this first. Not API.
#pragma once

namespace tavrin::internal {

// The topic this thread runs for, if any.
inline thread_local const void* deliveringTopic = nullptr;

// InsideTopic marks this thread as running on behalf of `topic` for as long
// as it lives, and restores the mark it found (a topic's call may run inside
// another topic's).
struct InsideTopic {
  const void* saved = deliveringTopic;
  explicit InsideTopic(const void* topic) noexcept { deliveringTopic = topic; }
  ~InsideTopic() { deliveringTopic = saved; }
  InsideTopic(const InsideTopic&) = delete;
  InsideTopic& operator=(const InsideTopic&) = delete;
};

}  // namespace tavrin::internal
