// The REST JSON form of large objects (a pool of 1,000 servers, a virtual
// service with many services, VIPs, policies and names) written and read,
// against the same-run limit of protobuf's own JSON mapping of the same
// message. Reading includes parsing the text on both sides.

#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/ratio_reporter.h"
#include "sdk/models/object_types.h"
#include "sdk/models/rest_object.h"

namespace {

using kuv::sdk::ExtrasOf;
using kuv::sdk::kRestTypeName;
using kuv::sdk::RestObject;

// Prefix for the object's url and for the *_uuid fields that point at other objects, so those hold
// whole URLs. The object's own uuid, and a server's external_uuid, stay bare.
constexpr char kHost[] = "https://10.10.0.1/api/";

// Every value comes from a constant or the loop index, so each process builds the same pool and
// timings of separate runs measure the same data.
RestObject<::Pool> BigPool() {
  RestObject<::Pool> o;
  ::Pool& p = o.msg;
  p.set_uuid("pool-5c3f8a1e-2b7d-4e0a-9f61-3d2c1b0a9e8f");
  p.set_name("web-frontend-pool");
  p.set_default_server_port(8080);
  p.set_lb_algorithm(::LB_ALGORITHM_LEAST_CONNECTIONS);
  p.set_enabled(true);
  p.set_description("Frontend servers of the shop, east region");
  p.set_tenant_uuid(std::string(kHost) + "tenant/admin");
  p.set_cloud_uuid(std::string(kHost) + "cloud/cloud-1");
  p.set_vrf_uuid(std::string(kHost) + "vrfcontext/vrfcontext-1");
  for (int i = 0; i < 3; ++i) p.add_health_monitor_uuids(std::string(kHost) + "healthmonitor/hm-" + std::to_string(i));
  for (int i = 0; i < 1000; ++i) {
    ::Server* s = p.add_servers();
    s->mutable_ip()->set_addr("10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".10");
    s->mutable_ip()->set_type(::V4);
    s->set_port(8080 + i % 4);
    s->set_hostname("web-" + std::to_string(i) + ".shop.internal");
    // Every 17th server, from index 0 on, is disabled (59 of the 1,000), so both values of the
    // flag occur in the list.
    s->set_enabled(i % 17 != 0);
    s->set_ratio(1 + i % 3);
    s->set_external_uuid("vm-" + std::to_string(100000 + i));
    // Adding 10 keeps both groups at two digits without padding: i / 100 gives 10 to 19 and i % 90
    // gives 10 to 99. Server 999 ends in 19:19.
    s->set_mac_address("00:50:56:aa:" + std::to_string(10 + i / 100) + ":" + std::to_string(10 + i % 90));
    s->mutable_location()->set_latitude(37.7749f);
    s->mutable_location()->set_longitude(-122.4194f);
  }
  // Reads the uuid back from the message, so it must come after set_uuid; p refers to o.msg, and
  // both leave together in o.
  o.url = std::string(kHost) + "pool/" + p.uuid();
  return o;
}

// Fixed data like BigPool, but its bulk is spread over several repeated messages, nested messages
// and string lists instead of one long list.
RestObject<::VirtualService> BigVirtualService() {
  RestObject<::VirtualService> o;
  ::VirtualService& v = o.msg;
  v.set_uuid("virtualservice-9e8d7c6b-5a4f-3e2d-1c0b-a9f8e7d6c5b4");
  v.set_name("shop-vs");
  v.set_fqdn("shop.example.com");
  v.set_enabled(true);
  v.set_type(::VS_TYPE_NORMAL);
  v.set_pool_uuid(std::string(kHost) + "pool/pool-5c3f8a1e");
  v.set_application_profile_uuid(std::string(kHost) + "applicationprofile/System-Secure-HTTP");
  v.set_network_profile_uuid(std::string(kHost) + "networkprofile/System-TCP-Proxy");
  v.set_se_group_uuid(std::string(kHost) + "serviceenginegroup/Default-Group");
  v.set_analytics_profile_uuid(std::string(kHost) + "analyticsprofile/System-Analytics-Profile");
  v.set_tenant_uuid(std::string(kHost) + "tenant/admin");
  v.set_cloud_uuid(std::string(kHost) + "cloud/cloud-1");
  v.set_weight(1);
  v.set_description("Public storefront with SNI children and per-path policies");
  for (int i = 0; i < 64; ++i) {
    ::Service* s = v.add_services();
    // The first service is plain HTTP on port 80; the other 63 use SSL on ports 444 to 506, so no
    // port repeats.
    s->set_port(i == 0 ? 80 : 443 + i);
    s->set_enable_ssl(i != 0);
  }
  for (int i = 0; i < 16; ++i) {
    ::Vip* vip = v.add_vip();
    vip->set_vip_id(std::to_string(i));
    vip->mutable_ip_address()->set_addr("192.0.2." + std::to_string(10 + i));
    vip->mutable_ip_address()->set_type(::V4);
    vip->set_enabled(true);
    vip->set_network_uuid(std::string(kHost) + "network/network-" + std::to_string(i));
  }
  for (int i = 0; i < 32; ++i) {
    ::HTTPPolicies* h = v.add_http_policies();
    h->set_index(11 + i);
    h->set_http_policy_set_uuid(std::string(kHost) + "httppolicyset/httppolicyset-" + std::to_string(i));
  }
  for (int i = 0; i < 8; ++i)
    v.add_ssl_key_and_certificate_uuids(std::string(kHost) + "sslkeyandcertificate/cert-" + std::to_string(i));
  for (int i = 0; i < 200; ++i) v.add_vh_domain_name("shop-" + std::to_string(i) + ".example.com");
  for (int i = 0; i < 4; ++i) {
    ::DnsInfo* d = v.add_dns_info();
    d->set_fqdn("shop-" + std::to_string(i) + ".example.com");
    d->set_ttl(30);
  }
  ::AnalyticsPolicy* a = v.mutable_analytics_policy();
  a->mutable_full_client_logs()->set_enabled(true);
  a->mutable_full_client_logs()->set_duration(30);
  v.mutable_performance_limits()->set_max_concurrent_connections(100000);
  o.url = std::string(kHost) + "virtualservice/" + v.uuid();
  return o;
}

// Declared without a body: a further message type needs its own specialization, or its benchmarks
// won't link.
template <class M>
const RestObject<M>& Sample();
template <>
const RestObject<::Pool>& Sample() {
  // Built on the first call and then shared. The library may call a benchmark function several
  // times to settle its iteration count, and both sides of a ratio read this same message.
  static const RestObject<::Pool> o = BigPool();
  return o;
}
template <>
const RestObject<::VirtualService>& Sample() {
  static const RestObject<::VirtualService> o = BigVirtualService();
  return o;
}

// Keeps field names as the .proto spells them, default_server_port and not defaultServerPort. The
// write and read baselines share these options.
google::protobuf::util::JsonPrintOptions PrintOptions() {
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  return o;
}

// The sample and its extras are fetched before the loop, so only WriteObject is timed.
template <class M>
void BM_RestWrite(benchmark::State& state) {
  const RestObject<M>& o = Sample<M>();
  const auto extras = ExtrasOf(o);
  std::string out;
  for (auto _ : state) {
    absl::Status s = kuv::sdk::models::WriteObject(kRestTypeName<M>, o.msg, extras, false, &out);
    // The message is a string view, which need not end in a null byte, hence the copy before
    // c_str().
    if (!s.ok()) state.SkipWithError(std::string(s.message()).c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

template <class M>
void BM_ProtoJsonWrite(benchmark::State& state) {
  const M& m = Sample<M>().msg;
  const auto options = PrintOptions();
  std::string out;
  for (auto _ : state) {
    // MessageToJsonString appends to its output. Without the clear the text would grow with each
    // pass, and the size used for the byte count below would be wrong. The string's capacity
    // normally survives, so later passes needn't allocate it again.
    out.clear();
    if (!google::protobuf::util::MessageToJsonString(m, &out, options).ok()) state.SkipWithError("print");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

// The text is written once, untimed. A failure there aborts the process, since there would be
// nothing to read.
template <class M>
void BM_RestRead(benchmark::State& state) {
  const RestObject<M>& o = Sample<M>();
  std::string text;
  if (!kuv::sdk::models::WriteObject(kRestTypeName<M>, o.msg, ExtrasOf(o), false, &text).ok()) std::abort();
  RestObject<M> back;
  const auto extras = ExtrasOf(&back);
  for (auto _ : state) {
    // ReadObject takes a parsed value while the protobuf side takes raw text, so the parse has to
    // sit inside the timed loop for the two to be comparable.
    const nlohmann::json value = nlohmann::json::parse(text);
    absl::Status s = kuv::sdk::models::ReadObject(kRestTypeName<M>, value, &back.msg, extras);
    if (!s.ok()) state.SkipWithError(std::string(s.message()).c_str());
    benchmark::DoNotOptimize(&back);
  }
  // Counts this side's own text, whose length need not match the baseline's. The printed ratios
  // compare time, not bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

template <class M>
void BM_ProtoJsonRead(benchmark::State& state) {
  std::string text;
  if (!google::protobuf::util::MessageToJsonString(Sample<M>().msg, &text, PrintOptions()).ok()) std::abort();
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  M back;
  for (auto _ : state) {
    // Empties the message so that no list can carry over from the previous pass. Clear keeps much
    // of the allocated memory, so later passes mostly reuse it.
    back.Clear();
    if (!google::protobuf::util::JsonStringToMessage(text, &back, options).ok()) state.SkipWithError("parse");
    benchmark::DoNotOptimize(&back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Each REST side right after its limit, so that drift hits both.
BENCHMARK(BM_ProtoJsonWrite<::Pool>)->Name("BM_ProtoJsonWrite/Pool1000");
// Name replaces the name derived from the template, and the pairs in main must match it exactly.
// With no Arg or UseRealTime here, no suffix is added to it.
BENCHMARK(BM_RestWrite<::Pool>)->Name("BM_RestWrite/Pool1000");
BENCHMARK(BM_ProtoJsonRead<::Pool>)->Name("BM_ProtoJsonRead/Pool1000");
BENCHMARK(BM_RestRead<::Pool>)->Name("BM_RestRead/Pool1000");
BENCHMARK(BM_ProtoJsonWrite<::VirtualService>)->Name("BM_ProtoJsonWrite/VirtualService");
BENCHMARK(BM_RestWrite<::VirtualService>)->Name("BM_RestWrite/VirtualService");
BENCHMARK(BM_ProtoJsonRead<::VirtualService>)->Name("BM_ProtoJsonRead/VirtualService");
BENCHMARK(BM_RestRead<::VirtualService>)->Name("BM_RestRead/VirtualService");

}  // namespace

int main(int argc, char** argv) {
  // The measured side comes first, its baseline second: 3 ms against 2 ms prints 1.50, so above 1
  // the REST form is slower. A pair with either name absent from the results, for example under a
  // benchmark filter, prints no ratio.
  return kuv::bench::RunWithRatios(argc, argv,
                                   {{"BM_RestWrite/Pool1000", "BM_ProtoJsonWrite/Pool1000"},
                                    {"BM_RestRead/Pool1000", "BM_ProtoJsonRead/Pool1000"},
                                    {"BM_RestWrite/VirtualService", "BM_ProtoJsonWrite/VirtualService"},
                                    {"BM_RestRead/VirtualService", "BM_ProtoJsonRead/VirtualService"}});
}
