// What a run of a worker knows of its lease on the worker's uuid (see
// infra/taskqueue.h), as the acts it guards ask it: a database write, an EC2
// change, a push, a job's start, a call's begin.
//
// The lease fails closed: it is held only as the lease stores answered a
// moment ago. A store that stalls, or that this process cannot reach, gives
// no answer, and no answer is no yes: the act waits for one within its own
// deadline, and is not made while the lease is not known.
#pragma once

#include <chrono>
#include <functional>

namespace kuv::infra {

enum class LeaseState {
  kHeld,      // every lease store answered lately that this run holds it
  kNotKnown,  // no such answer (yet): the act waits, or is not made
  kLost,      // another run of the uuid took it over: for good
};

// Asks the lease, waiting for an answer until `until` (a time already past:
// only what is known now).
using LeaseAsk = std::function<LeaseState(std::chrono::steady_clock::time_point until)>;

}  // namespace kuv::infra
