// The SE resource manager as the cloud connector's benchmarks meet it:
// another controller process, so a task queue of its own (its own node and
// module identity, loops and threads) on the role's shard. It takes the
// attach statuses sent to "se_res_mgr", hands each to `on_status` on its
// loop's thread the moment it is taken, and acknowledges them on threads
// of its own meanwhile. A receiver served by the role's own task queue
// would take the role's run slots for every status, which the manager's
// statuses never do in a cluster: the role's calls would wait behind them.
// Lives for the process, as the benchmarks' roles do.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "bench/bench_stack.h"
#include "infra/envelope.h"
#include "infra/taskqueue.h"
#include "rpc/kuvrpc.h"
#include "se_res_mgr_rpc.pb.h"
#include "taskqueue.pb.h"
#include "utils/strand.h"

namespace kuv::bench {

class SeResMgrPeer {
 public:
  using OnStatus = std::function<void(const ::SeVmAttachIpStatus&)>;

  static SeResMgrPeer* Start(const std::string& node, int script_store_port, int shard_port, OnStatus on_status) {
    auto* peer = new SeResMgrPeer;
    peer->on_status_ = std::move(on_status);
    const std::string module = "se_res_mgr_bench";
    peer->tq_ = MakeTaskqueue(node, module, kAckThreads + 4, script_store_port, shard_port);
    const std::string group = rpc::kDefaultGroup;
    if (absl::Status s = peer->tq_->CreateQueue("se_res_mgr", group + "-" + module, false); !s.ok()) {
      Fail("the SE resource manager's queue: " + s.ToString());
    }
    peer->tq_->BrpopTask(group, [peer](infra::ServerSideTaskHandler h) { peer->Take(std::move(h)); });
    return peer;
  }

  // Ends the loop before the servers go at the process's exit.
  void StopServing() { bench::StopServing(*tq_); }

 private:
  static constexpr int kAckThreads = 16;

  void Take(infra::ServerSideTaskHandler handler) {
    const ::TaskBase* task = handler.GetTask();
    ::SeVmAttachIpStatus status;
    if (task != nullptr && task->request().method_name() == "NotifySeVmAttachIpStatus" &&
        infra::ProtobufParse(task->request().request_data(), &status).ok()) {
      on_status_(status);
    }
    auto taken = std::make_shared<infra::ServerSideTaskHandler>(std::move(handler));
    if (!acks_.Submit([taken] { taken->DropTask(); })) Fail("the SE resource manager cannot acknowledge a status");
  }

  OnStatus on_status_;
  std::unique_ptr<infra::Taskqueue> tq_;
  utils::ElasticPool acks_{std::chrono::seconds(30), kAckThreads, "se-res-mgr-ack"};
};

}  // namespace kuv::bench
