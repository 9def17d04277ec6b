// A run of a worker frozen (SIGSTOP) on its host past its lease while a
// successor of the same uuid starts there on the same ports, and how the
// frozen run then ends: resumed, killed while frozen (an operator ending a
// hung process), or resumed and killed later. Header-only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <ostream>
#include <string>

#include "infra/redis_client.h"
#include "tests/support/frozen.h"
#include "tests/support/wait.h"

namespace kuv::testing {

enum class FrozenRunEnd { kResumed, kKilled, kResumedThenKilled };

struct FrozenRunCase {
  const char* name;
  FrozenRunEnd end;
};

inline constexpr FrozenRunCase kFrozenRunCases[] = {
    {"resumed", FrozenRunEnd::kResumed},
    {"killed while frozen", FrozenRunEnd::kKilled},
    {"resumed, then killed", FrozenRunEnd::kResumedThenKilled},
};

// How a failure names the case.
inline void PrintTo(const FrozenRunCase& c, std::ostream* os) { *os << c.name; }

// The case's name as a test's name has it ("ResumedThenKilled").
inline std::string FrozenRunCaseName(const FrozenRunCase& c) {
  switch (c.end) {
    case FrozenRunEnd::kResumed:
      return "Resumed";
    case FrozenRunEnd::kKilled:
      return "KilledWhileFrozen";
    case FrozenRunEnd::kResumedThenKilled:
      return "ResumedThenKilled";
  }
  return "Unknown";
}

// How long the first run stays frozen at the least: past its lease (5 s),
// so that a successor could take it.
inline constexpr std::chrono::seconds kFrozenFor{7};

// The run that holds `node`'s lease on the redis server on 127.0.0.1:`port`;
// "" for none, or when the server does not answer.
inline std::string LeaseHolder(int port, const std::string& node) {
  infra::RedisClient store("127.0.0.1", port);
  auto r = store.Do({"GET", "qlease:" + node});
  return r.ok() && r->kind == infra::RedisReply::Kind::kString ? r->str : "";
}

// Waits until `done` holds, keeping the process frozen meanwhile: a
// SIGCONT that reaches it from elsewhere (another test's signal to a pid
// that is this process's now) is undone at once, and counted in *thawed.
// False when `done` does not hold within `limit`.
template <typename Done>
bool WaitFrozen(pid_t pid, Done&& done, std::chrono::milliseconds limit, int* thawed) {
  return WaitFor(
      [&] {
        if (!AllThreadsStopped(pid)) {
          ++*thawed;
          Freeze(pid);
        }
        return done();
      },
      limit);
}

}  // namespace kuv::testing
