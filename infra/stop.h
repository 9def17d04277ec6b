// The plain stop of a worker process: SIGTERM, SIGINT or SIGHUP.
//
// The first signal logs "stopping (signal N)" and starts the stop on a
// thread of its own: every stop hook runs at once, each on its own thread,
// and gets the same deadline (now + the grace); the process then flushes its
// log and exits 0. A second signal within a second of the first is the same
// stop (supervisors signal a process and then its group); a later one ends
// the process at once (status 128 + N).
//
// What each part of the process does in its hook: the task queue stops
// taking tasks, lets the tasks it holds finish until the deadline, then
// answers the unfinished calls with an error and hands unfinished one-way
// tasks back to their queues; gRPC servers stop accepting calls and end the
// rest at the deadline; role loops end. A hook returns by the deadline.
//
// Thread-safe. InstallStopSignals is called once by main, early.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace kuv::infra {

using StopClock = std::chrono::steady_clock;
using StopHook = std::function<void(StopClock::time_point deadline)>;

// Catches SIGTERM, SIGINT and SIGHUP for the life of the process; `grace` is how
// long the hooks may take.
void InstallStopSignals(std::chrono::milliseconds grace);

// Adds a hook that runs when the process stops; `name` is logged when the
// hook does not return by its deadline. A hook added once the stop has begun
// runs at once (on the caller's thread) with the stop's deadline.
void AddStopHook(std::string name, StopHook hook);

// Adds a step that runs once every hook has returned (or overran its
// deadline), right before the exit: what must outlast all of them, such as
// the task queue's lease. Not run when added after the stop began.
void AddLastStopHook(std::function<void()> fn);

// Set once the stop has begun: loops that want to end early wait on it.
std::stop_token ProcessStopToken();
bool ProcessStopping();

// Begins the stop as a first signal would (tests, roles that end by
// themselves); later calls do nothing.
void RequestProcessStop(int signal);

// Ends the process through the stop: its hooks run with `deadline`, and
// once they are done the process logs `line` (instead of "stopped") and
// exits with `status`. For a process that must go though nobody stopped it
// (its run was taken over), so that a supervisor sees it end. When a stop
// is under way already, it keeps its deadline and ends with this status and
// line.
void EndProcessThroughStop(int status, std::string line, StopClock::time_point deadline);

// Ends the process because a thread it needs could not start (`why`, the
// system's text): as a plain stop does, at once, since the threads its
// calls would run on are not there (what the run took and has not begun
// goes back, as the stop hands it back); then it logs one line saying so
// and exits with status 255. Returns at once: the stop runs on a thread of
// its own, or, without one to be had, on this one, which it ends.
void EndForWantOfThreads(std::string_view why);

}  // namespace kuv::infra
