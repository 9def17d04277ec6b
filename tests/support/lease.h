// A task queue's run lease taken over from a test, as another run of its
// worker uuid would take it: in this process no run can be paused past its
// lease, so the other run's name is written where the lease is kept.
#pragma once

#include <chrono>
#include <string>

#include "infra/taskqueue.h"
#include "tests/support/wait.h"

namespace kuv::testing {

// Names another run as the holder of tq's lease on every store tq uses,
// for a minute, and waits until tq has found its lease taken over; false
// when it has not within `limit` (or a store refused the write).
inline bool TakeLeaseOver(infra::Taskqueue& tq, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  for (const auto& [label, client] : tq.clients()) {
    if (!client->Do({"SET", "qlease:" + tq.GetNodeUuid(), "another-run-of-" + tq.GetNodeUuid(), "PX", "60000"}).ok()) {
      return false;
    }
  }
  return WaitFor([&] { return tq.LeaseLost(); }, limit);
}

}  // namespace kuv::testing
