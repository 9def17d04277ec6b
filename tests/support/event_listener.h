// A stand-in for the controller's event listener: accepts TCP connections on
// loopback and reads length-prefixed frames (4-byte big-endian length, then
// the payload), keeping every payload it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kuv::testing {

class EventListenerStub {
 public:
  EventListenerStub() = default;
  ~EventListenerStub();
  EventListenerStub(const EventListenerStub&) = delete;
  EventListenerStub& operator=(const EventListenerStub&) = delete;

  // Listens on 127.0.0.1:port (0 picks a free port) and returns the port.
  int Start(int port = 0);
  // Closes the listening socket and every accepted connection.
  void Stop();

  // Waits until at least n payloads arrived or the timeout passed; returns
  // what arrived so far.
  std::vector<std::string> WaitForFrames(size_t n, std::chrono::milliseconds timeout);
  std::vector<std::string> Frames();
  int connections() const;

 private:
  void AcceptLoop(std::stop_token stop);
  void ReadLoop(std::stop_token stop, int fd);

  int listen_fd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
  std::vector<int> conns_;
  int accepted_ = 0;
  std::vector<std::jthread> readers_;  // one per connection, under mu_
  std::vector<std::jthread> threads_;  // the accept loop
};

}  // namespace kuv::testing
