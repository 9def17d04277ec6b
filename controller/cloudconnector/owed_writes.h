// OwedEc2Writes: the EC2 writes an act of several writes still owes after
// the fence refused one of them halfway (the lease not known): the rest of
// the act or its undo (a release of an elastic IP allocated for nothing,
// say). Each is made once the lease answers: its own fence asks at the
// write, as for any write. A write refused again while the lease is not
// known, or failed at EC2 with an error worth another try, stays owed and
// is tried again later (backing off, one line per try); one refused because
// another run took the lease over is left to that run, which finds what it
// concerns by the resource's mark (or the objects store) as its reconcile
// looks; one that EC2
// refuses for good (the resource is gone, say) is dropped with a line. A
// write held back by what it looks at (HeldBack: a state it waits to see
// change) stays owed and is tried again, backing off, without a line per
// try: the write says itself when its wait has lasted.
//
// Process-wide; thread-safe. The writes are made one at a time on a thread
// of their own, started with the first one owed; Stop ends it (owed writes
// left are logged, with how many of them a successor finds recorded).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "absl/status/status.h"

namespace kuv::controller::cloudconnector {

class OwedEc2Writes {
 public:
  using Write = std::function<absl::Status()>;
  // `what` names the write and its resource for the log ("release of
  // elastic IP 198.51.100.1 (eipalloc-1)"), its identifiers as EC2 gave
  // them: escaped in every line that prints it.
  // `recorded`: the owe is also recorded where any later run of the role
  // finds it (a mark on the resource, the objects store); the lines of a
  // stop and a take-over say which. One recorded nowhere yet is recorded
  // by `record` before each of its tries until that succeeds, so that what
  // a stop leaves is found by the next run as soon as a store answered.
  void Owe(std::string cloud, std::string what, Write write, bool recorded = true, Write record = nullptr);
  // Writes still owed, the one being made included.
  size_t Owed();
  // Ends the thread; writes owed later start it again.
  void Stop();

  struct State;
};

OwedEc2Writes& GetOwedEc2Writes();

// Whether EC2 may take a write another time: throttling, its own
// unavailability, or a failure to reach it.
bool Ec2WorthAnotherTry(const absl::Status& s);

// A write that made nothing and is to be tried again later, for `why`.
absl::Status HeldBack(const std::string& why);
bool IsHeldBack(const absl::Status& s);

}  // namespace kuv::controller::cloudconnector
