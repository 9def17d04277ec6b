// Envelope serialize and parse against the plain protobuf calls on the same
// message: the envelope should cost little beyond the description's bytes.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/ratio_reporter.h"
#include "infra/envelope.h"
#include "taskqueue.pb.h"

namespace {

// Builds the one message that all four benchmarks use, so a pair differs only in the calls it
// times. The request data make up 200 of its 284 bytes of string values.
TaskBase SampleTask() {
  TaskBase task;
  task.set_uuid("3f0c2a8e-6a0b-4b7e-9a55-0d3c4f5e6a7b");
  task.set_sender_node_uuid("worker-1");
  task.set_type(TASK_TYPE_REQUEST);
  TaskRequestBase* req = task.mutable_request();
  req->set_method(0);
  req->set_method_name("Ping");
  req->set_callback_queue("rsp_kuv_worker:default-worker-1-5d1e");
  req->set_request_data(std::string(200, 'r'));
  return task;
}

void BM_PlainSerialize(benchmark::State& state) {
  const TaskBase task = SampleTask();
  // Kept outside the loop so its buffer is reused; after the first pass the string need not grow
  // again.
  std::string out;
  for (auto _ : state) {
    out.clear();
    task.SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PlainSerialize);

void BM_EnvelopeSerialize(benchmark::State& state) {
  const TaskBase task = SampleTask();
  for (auto _ : state) {
    // The result is built and destroyed on every pass, so that cost is part of the envelope's
    // figure.
    auto out = kuv::infra::ProtobufSerialize(&task);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EnvelopeSerialize);

void BM_PlainParse(benchmark::State& state) {
  const std::string bytes = SampleTask().SerializeAsString();
  // Parsing clears the message but can reuse its memory, so later passes allocate less than the
  // first.
  TaskBase task;
  for (auto _ : state) {
    task.ParseFromString(bytes);
    benchmark::DoNotOptimize(task);
  }
}
BENCHMARK(BM_PlainParse);

void BM_EnvelopeParse(benchmark::State& state) {
  const TaskBase sample = SampleTask();
  // Serialized once before the loop, so only parsing is timed.
  const std::string bytes = *kuv::infra::ProtobufSerialize(&sample);
  TaskBase task;
  for (auto _ : state) {
    auto st = kuv::infra::ProtobufParse(bytes, &task);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_EnvelopeParse);

}  // namespace

int main(int argc, char** argv) {
  // The names are plain strings that must match the registered benchmarks; rename both together.
  return kuv::bench::RunWithRatios(argc, argv,
                                   {{"BM_EnvelopeSerialize", "BM_PlainSerialize"},
                                    {"BM_EnvelopeParse", "BM_PlainParse"}});
}
