// RecordingServices: a stand-in for controller services on the task queue.
// It serves named services of the generated schemas on their queues as
// generic services (through rpc::RegisterService), records every request it
// gets as one JSON line ({"seq":N,"service":S,"method":M,"request":{...}}),
// and answers from a script: per method, the scripted answers in order,
// then the default answer: a reply of the method's type with only its
// required fields set, to their defaults.
//
// Serve before the serving task queue's Run, which creates the registered
// queues. Thread-safe: requests may arrive on any number of threads while a
// test scripts and reads. Tests that use it link kuv_infra.
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"

namespace kuv::testing {

class RecordingServices {
 public:
  // How one request is answered.
  struct Answer {
    enum class Kind { kReply, kFail, kNoReply };
    Kind kind = Kind::kReply;
    // kReply: the reply in protobuf text form; unset required fields get
    // their defaults.
    std::string reply_text;
    std::string error;       // kFail: the handler's failure text
    // Held this long before answering (a slow peer).
    std::chrono::milliseconds delay{0};

    static Answer Reply(std::string text = "") { return {Kind::kReply, std::move(text), "", {}}; }
    static Answer Fail(std::string error) { return {Kind::kFail, "", std::move(error), {}}; }
    static Answer NoReply() { return {Kind::kNoReply, "", "", {}}; }
  };

  // One request as received.
  struct Record {
    uint64_t seq = 0;  // from 1, in arrival order
    std::string service;
    std::string method;
    std::string line;           // the JSON line
    std::string request_bytes;  // the request's wire form (unknown fields kept)
    // Parses the request into `message`; false when it does not parse.
    bool As(google::protobuf::Message* message) const { return message->ParseFromString(request_bytes); }
  };

  // With a path, every JSON line is also appended to that file.
  explicit RecordingServices(std::string log_path = "");
  ~RecordingServices();
  RecordingServices(const RecordingServices&) = delete;
  RecordingServices& operator=(const RecordingServices&) = delete;

  // Serves the service (its name in the generated schemas, e.g.
  // "SeResMgrService") on the given queues. NotFound for a service the
  // schemas do not hold.
  absl::Status Serve(std::string_view service, const std::set<std::string>& queues);

  // Queues an answer for the next request of service/method.
  void Script(std::string_view service, std::string_view method, Answer answer);
  // Called with every record before its answer is given.
  void OnRequest(std::function<void(const Record&)> observer);

  std::vector<Record> Records() const;
  std::vector<Record> Records(std::string_view service, std::string_view method) const;
  std::vector<std::string> Lines() const;
  // Waits until at least n requests arrived; false at the limit.
  bool WaitForCount(size_t n, std::chrono::milliseconds limit) const;
  // Forgets the records and the scripts (seq goes on counting).
  void Clear();

  struct State;  // shared with the served services, which may outlive this

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kuv::testing
