// ComputeRefs over a fully populated virtual service and over an RPC response
// carrying one object of each resource kind, against the same-run baseline of
// a plain reflective walk that visits every set field of the same messages
// and reads every string. "per_ref" is the time per reference found.

#include <benchmark/benchmark.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "protobuf-ext/ref.h"
#include "protobuf-ext/registry.h"
#include "rpc_common.pb.h"
#include "rpc_response.pb.h"
#include "vs.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Sets every string field (two elements when repeated) and every message
// field (one or two elements when repeated) down to `depth` levels; oneof
// members are left alone, as a walk never enters them.
void Fill(Message* m, int depth, int* counter) {
  const Descriptor* d = m->GetDescriptor();
  const Reflection* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->containing_oneof() != nullptr) continue;
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      const int n = f->is_repeated() ? 2 : 1;
      for (int k = 0; k < n; ++k) {
        std::string v = "3f0c2a8e-6a0b-4b7e-9a55-" + std::to_string(100000000000 + (*counter)++);
        if (f->is_repeated()) {
          r->AddString(m, f, std::move(v));
        } else {
          r->SetString(m, f, std::move(v));
        }
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && depth > 0) {
      if (f->is_repeated()) {
        for (int k = 0; k < 2; ++k) Fill(r->AddMessage(m, f), depth - 1, counter);
      } else {
        Fill(r->MutableMessage(m, f), depth - 1, counter);
      }
    }
  }
}

VirtualService FullVirtualService() {
  VirtualService vs;
  int counter = 0;
  Fill(&vs, 4, &counter);
  return vs;
}

// One object in each message field of the resource (one element of each
// repeated one), each object filled three levels deep.
RPCResponse ResponseOfEachKind() {
  RPCResponse rsp;
  RPCResponseResource* res = rsp.mutable_resource();
  const Descriptor* d = res->GetDescriptor();
  const Reflection* r = res->GetReflection();
  int counter = 0;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || f->containing_oneof() != nullptr) continue;
    Fill(f->is_repeated() ? r->AddMessage(res, f) : r->MutableMessage(res, f), 3, &counter);
  }
  return rsp;
}

// The baseline: every set field, strings read, messages entered.
size_t PlainWalk(const Message& m) {
  size_t seen = 0;
  const Reflection* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  std::string scratch;
  for (const FieldDescriptor* f : fields) {
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) seen += r->GetRepeatedStringReference(m, f, i, &scratch).size();
      } else {
        seen += r->GetStringReference(m, f, &scratch).size();
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) seen += PlainWalk(r->GetRepeatedMessage(m, f, i));
      } else {
        seen += PlainWalk(r->GetMessage(m, f));
      }
    }
  }
  return seen;
}

void RunRefs(benchmark::State& state, const Message& m, const kuv::utils::StringSet& kinds) {
  size_t n = 0;
  for (auto _ : state) {
    auto refs = kuv::ext::ComputeRefs(&m, kinds);
    n = refs.size();
    benchmark::DoNotOptimize(refs);
  }
  state.counters["refs"] = static_cast<double>(n);
  state.counters["per_ref"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void RunPlain(benchmark::State& state, const Message& m) {
  for (auto _ : state) benchmark::DoNotOptimize(PlainWalk(m));
}

void BM_VsPlainWalk(benchmark::State& state) { RunPlain(state, FullVirtualService()); }
BENCHMARK(BM_VsPlainWalk);

void BM_VsComputeRefsAll(benchmark::State& state) { RunRefs(state, FullVirtualService(), kuv::ext::AllRefTypes()); }
BENCHMARK(BM_VsComputeRefsAll);

void BM_VsComputeRefsNoSe(benchmark::State& state) { RunRefs(state, FullVirtualService(), kuv::ext::NoSeRefTypes()); }
BENCHMARK(BM_VsComputeRefsNoSe);

void BM_RpcResponsePlainWalk(benchmark::State& state) { RunPlain(state, ResponseOfEachKind()); }
BENCHMARK(BM_RpcResponsePlainWalk);

void BM_RpcResponseComputeRefsAll(benchmark::State& state) {
  RunRefs(state, ResponseOfEachKind(), kuv::ext::AllRefTypes());
}
BENCHMARK(BM_RpcResponseComputeRefsAll);

void BM_RpcResponseComputeRefsNoSe(benchmark::State& state) {
  RunRefs(state, ResponseOfEachKind(), kuv::ext::NoSeRefTypes());
}
BENCHMARK(BM_RpcResponseComputeRefsNoSe);

}  // namespace

int main(int argc, char** argv) {
  kuv::ext::Init();
  return kuv::bench::RunWithRatios(argc, argv,
                                   {{"BM_VsComputeRefsAll", "BM_VsPlainWalk"},
                                    {"BM_VsComputeRefsNoSe", "BM_VsPlainWalk"},
                                    {"BM_RpcResponseComputeRefsAll", "BM_RpcResponsePlainWalk"},
                                    {"BM_RpcResponseComputeRefsNoSe", "BM_RpcResponsePlainWalk"}});
}
