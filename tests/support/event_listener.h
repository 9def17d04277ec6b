// A stand-in for the controller's event listener: accepts TCP connections on
// loopback and reads length-prefixed frames (4-byte big-endian length, then
// the payload), keeping every payload it receives. It reads one frame at a
// time, exactly its bytes, so what its sockets show read is what it kept (or
// is reading now). It can be told to misbehave as listeners do: close a
// connection whose next frame is too long, close one right after a given
// payload, or stop reading for a while.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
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

  // Listens on 127.0.0.1:port and returns the port; 0 draws a free one of
  // its own, reserved for this process while it lives (FreeLoopbackPort).
  int Start(int port = 0);
  // Closes the listening socket and every accepted connection, as a
  // listener that is killed does: what was read so far is kept, and what
  // its sockets hold unread is gone.
  void Stop();

  // Closes a connection, having read its next frame's length, when that
  // length is over max (0: none is).
  void CloseOnFramesOver(size_t max) { max_payload_ = max; }
  // Closes a connection right after reading a payload for which `end`
  // answers true (kept like any other). Set before Start.
  void EndAfter(std::function<bool(const std::string&)> end) { end_after_ = std::move(end); }
  // Writes `bytes` to every connection it accepts, before reading. Set
  // before Start.
  void WriteOnAccept(std::string bytes) { on_accept_ = std::move(bytes); }
  // Writes `bytes` back after every payload it reads. Set before Start.
  void WriteAfterEachFrame(std::string bytes) { after_frame_ = std::move(bytes); }
  // Shuts the sending side of every connection it accepts (after what
  // WriteOnAccept writes) and reads on. Set before Start.
  void HalfCloseOnAccept() { half_close_ = true; }
  // Stops reading (the connections stay open) until Resume.
  void Pause() { paused_ = true; }
  void Resume() { paused_ = false; }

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
  std::atomic<size_t> max_payload_{0};
  std::atomic<bool> paused_{false};
  std::function<bool(const std::string&)> end_after_;
  std::string on_accept_;
  std::string after_frame_;
  bool half_close_ = false;
  std::vector<std::jthread> readers_;  // one per connection, under mu_
  std::vector<std::jthread> threads_;  // the accept loop
};

}  // namespace kuv::testing
