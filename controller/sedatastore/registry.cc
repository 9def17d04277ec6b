/*
 * Resolves one constant table into lookup maps of message constructors and wrappers. The first
 * call that goes through Get() matches every row against the linked protobuf descriptors; later
 * calls only search the finished maps. The find functions return pointers into those maps, which
 * stay valid because nothing changes or destroys the maps afterwards. IsVsFamily stands apart: it
 * compares names and never triggers the fill.
 */
#include "controller/sedatastore/registry.h"

#include <glog/logging.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "absl/container/flat_hash_map.h"

namespace kuv::controller::sedatastore {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

struct Row {
  const char* model;
  // Kept apart from model because it can't be derived from it: "vsdatascriptset" maps to
  // "VSRaviZevizoSet". The descriptor lookup takes it as a full, case-sensitive name.
  const char* type;  // message type name
  bool wrapped;      // travels on its own, in the member "<model>_object"
};

// In the order they are filled; the order has no effect on lookups.
constexpr Row kRows[] = {
    {"poolgroup", "PoolGroup", true},
    {"networksecuritypolicy", "NetworkSecurityPolicy", true},
    {"vrfcontext", "VrfContext", true},
    {"virtualservice", "VirtualService", false},
    {"errorpagebody", "ErrorPageBody", true},
    {"errorpageprofile", "ErrorPageProfile", true},
    {"vsdatascriptset", "VSRaviZevizoSet", true},
    {"autoscalelaunchconfig", "AutoScaleLaunchConfig", true},
    {"microservice", "MicroService", true},
    {"authprofile", "AuthProfile", true},
    {"dnspolicy", "DnsPolicy", true},
    {"microservicegroup", "MicroServiceGroup", true},
    {"prioritylabels", "PriorityLabels", true},
    {"analyticsprofile", "AnalyticsProfile", true},
    {"applicationprofile", "ApplicationProfile", true},
    {"gslbgeodbprofile", "GslbGeoDbProfile", true},
    {"l4policyset", "L4PolicySet", true},
    {"virtualserviceruntime", "VirtualServiceRuntime", false},
    {"wafprofile", "WafProfile", true},
    {"tenant", "Tenant", true},
    {"healthmonitor", "HealthMonitor", true},
    {"httppolicyset", "HTTPPolicySet", true},
    {"hardwaresecuritymodulegroup", "HardwareSecurityModuleGroup", true},
    {"sslkeyandcertificate", "SSLKeyAndCertificate", true},
    {"debugvirtualservice", "DebugVirtualService", false},
    {"gslbservice", "GslbService", true},
    {"wafpolicy", "WafPolicy", true},
    {"stringgroup", "StringGroup", true},
    {"networkprofile", "NetworkProfile", true},
    {"pool", "Pool", true},
    {"trafficcloneprofile", "TrafficCloneProfile", true},
    {"serviceenginegroup", "ServiceEngineGroup", true},
    {"ipaddrgroup", "IpAddrGroup", true},
    {"sslprofile", "SSLProfile", true},
    {"pkiprofile", "PKIProfile", true},
    {"serverautoscalepolicy", "ServerAutoScalePolicy", true},
    {"gslb", "Gslb", true},
    {"cloud", "Cloud", true},
    {"applicationpersistenceprofile", "ApplicationPersistenceProfile", true},
};

struct Registries {
  absl::flat_hash_map<std::string, Constructor> constructors;
  absl::flat_hash_map<std::string, Wrapper> wrappers;
  std::vector<std::string> models;
};

// The function-local static makes concurrent first callers wait for a single fill. The object is
// never deleted, so lookups still work while other statics are being destroyed.
const Registries& Get() {
  static const Registries* r = [] {
    auto* out = new Registries;
    const Descriptor* object = SeDatastoreObject::descriptor();
    for (const Row& row : kRows) {
      const Descriptor* type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(row.type);
      // A missing type is a build fault of the message library, not input.
      CHECK(type != nullptr) << "message type " << row.type << " is not linked";
      const Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
      // Capturing the raw prototype is enough: the generated factory owns it for the life of the
      // process. New() returns a message the caller owns.
      out->constructors.emplace(row.model, [prototype] { return std::unique_ptr<Message>(prototype->New()); });
      // A model listed twice in the table would appear twice here, while the maps would keep only
      // its first row.
      out->models.emplace_back(row.model);
      if (!row.wrapped) continue;
      const FieldDescriptor* member = object->FindFieldByName(std::string(row.model) + "_object");
      // For "pool" the member must be "pool_object" with exactly the row's type; otherwise the
      // CopyFrom below would meet two different message types.
      CHECK(member != nullptr && member->message_type() == type) << "no member for " << row.model;
      out->wrappers.emplace(row.model, [member](const Message& m) {
        auto wrapped = std::make_unique<SeDatastoreObject>();
        // MutableMessage marks the member as present, so even a message with no field set arrives
        // as that kind.
        wrapped->GetReflection()->MutableMessage(wrapped.get(), member)->CopyFrom(m);
        return wrapped;
      });
    }
    return out;
  }();
  return *r;
}

}  // namespace

const Constructor* FindConstructor(std::string_view model) {
  const auto& c = Get().constructors;
  auto it = c.find(std::string(model));
  return it == c.end() ? nullptr : &it->second;
}

bool HasConstructor(std::string_view model) { return Get().constructors.contains(std::string(model)); }

const std::vector<std::string>& ConstructorModels() { return Get().models; }

// Null covers unknown models and the virtual-service kinds alike, so a Get for plain
// "virtualservice" ends in the bad-model error.
const Wrapper* FindWrapper(std::string_view model) {
  const auto& w = Get().wrappers;
  auto it = w.find(std::string(model));
  return it == w.end() ? nullptr : &it->second;
}

size_t WrapperCount() { return Get().wrappers.size(); }

// "virtualservicese", the name of the placement view, isn't in the family. TellLocked relies on
// this test to send one notification per service uuid.
bool IsVsFamily(std::string_view model) {
  return model == kVirtualService || model == kVirtualServiceRuntime || model == kDebugVirtualService;
}

}  // namespace kuv::controller::sedatastore
