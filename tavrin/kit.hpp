// The concurrency kit tavrin is built on, in namespace tavrin::kit: channels
// with close and a random-choice multi-way wait, cancellation contexts, a
// reader-writer lock whose shared hold another thread may release, wait
// groups, one-shot timers, tasks on an elastic worker pool, and error values
// with wrapping. Each header documents its guarantees.
#pragma once

#include "tavrin/kit/channel.hpp"
#include "tavrin/kit/context.hpp"
#include "tavrin/kit/error.hpp"
#include "tavrin/kit/rwlock.hpp"
#include "tavrin/kit/task.hpp"
#include "tavrin/kit/timer.hpp"
#include "tavrin/kit/waitgroup.hpp"
