// kuv-event-relay (tests/event_relay_main.cc) run as a child of the test: a
// relay on this host between an event sender and its listener, in a
// process of its own, as port forwards and published container ports are.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "tests/support/servers.h"

namespace kuv::testing {

class EventRelay {
 public:
  enum class Mode {
    kThreads,  // the listening process serves every connection
    kFork,     // a child process serves each connection
  };
  EventRelay() = default;
  ~EventRelay();  // Stop()
  EventRelay(const EventRelay&) = delete;
  EventRelay& operator=(const EventRelay&) = delete;

  // Starts `program` listening on listen_host:listen_port (0: a free port)
  // and passing on to to_host:to_port; returns once it listens, with its
  // port, or 0 with *error set.
  int Start(const std::string& program, const std::string& listen_host, int listen_port, const std::string& to_host,
            int to_port, Mode mode, std::string* error);
  // Kills it with the children serving its connections.
  void Stop();
  pid_t pid() const { return process_.pid(); }

 private:
  ServerProcess process_;
  std::filesystem::path dir_;
};

}  // namespace kuv::testing
