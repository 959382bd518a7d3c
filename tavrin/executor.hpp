// Executor: somewhere to run a callable later: an event loop, a strand, a GUI
// loop. Anything that can post a callable adapts to it in one line:
//
//   tavrin::Executor onLoop = [&io](std::function<void()> f) { asio::post(io, std::move(f)); };
//   topic->Subscribe(fn, tavrin::WithLane().On(onLoop));   // fn's calls run on the loop
//   auto m = co_await feed.Next().ResumeOn(onLoop);       // the coroutine resumes there
//
// Contract for whoever writes one: the callable is run exactly once, later
// (never inside the call that posts it), on any thread the executor
// chooses, and what the posting thread did before the post is visible to it
// (a mutex or a queue with release/acquire gives that). The library keeps
// its own order on top: a lane posts one run at a time, so its calls never
// overlap, whether the executor runs callables one at a time or in
// parallel. An empty Executor means "no executor": the library's own choice
// (the worker pool, or the thread that completes the wait) applies.
//
// A callable posted to an executor that is stopped and never runs it is
// lost; what that costs is said where an Executor is taken.
#pragma once

#include <functional>

namespace tavrin {

using Executor = std::function<void(std::function<void()>)>;

}  // namespace tavrin
