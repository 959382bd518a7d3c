// The lanes' entry header: everything a topic uses of its lanes. Not API
// (the options are in tavrin/lane.hpp). One protocol per header:
//   lane/run.hpp      runs: each message stored once for all lanes, and the
//                     writer that stores them (LaneRunWriter, LaneSpot,
//                     kLaneCopies, OpenLaneItem)
//   lane/ring.hpp     a lane's queue: the span ring, the overflow policies
//                     and the state word (LaneRing)
//   lane/lane.hpp     a lane's task, and the lane a topic holds (LaneState)
//   lane/barrier.hpp  the split store-load barrier between the task's calls
//                     and the rare sides that stop it (LaneBarrier)
// Lane headers are a feature's: a topic's core reaches them only through
// this header.
#pragma once

#include "tavrin/internal/lane/barrier.hpp"
#include "tavrin/internal/lane/lane.hpp"
#include "tavrin/internal/lane/ring.hpp"
#include "tavrin/internal/lane/run.hpp"
