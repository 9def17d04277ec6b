// The cloud connector's events, and the hooks its callers read: how an
// event is raised (EventGenerator, by default LogEvent, which sends it to
// the event listener of this node) and how the cluster uuid is found
// (ClusterUuid, by default the worker runtime's). Start-up, or a test, may
// replace a hook; callers always go through the functions below.
//
// Thread-safe: hooks may be replaced while others call them; a call that
// has begun finishes with the hook it found.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common.pb.h"
#include "events.pb.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kuv::controller::cloudconnector {

// Raises one event of the cloud connector: queues an EventLog of module
// CLOUD_CONNECTOR, stamped now, to the event listener of this node and
// returns. `details` become the record's cloud IP or AWS access details
// when they are a CloudIpChange or an AWSSetup; other details (or none)
// leave the record's details empty.
void LogEvent(::EventId event, const google::protobuf::Message* details, const std::string& obj_name,
              const std::string& obj_uuid, const std::string& tenant_uuid, ::KuvObjectType obj_type,
              const std::vector<std::string>& related_uuids);

using EventGeneratorFn = std::function<void(::EventId, const google::protobuf::Message*, const std::string&,
                                            const std::string&, const std::string&, ::KuvObjectType,
                                            const std::vector<std::string>&)>;
using ClusterUuidFn = std::function<std::string()>;

// Raises an event through the current hook.
void EventGenerator(::EventId event, const google::protobuf::Message* details, const std::string& obj_name,
                    const std::string& obj_uuid, const std::string& tenant_uuid, ::KuvObjectType obj_type,
                    const std::vector<std::string>& related_uuids);
// Replaces the hook; an empty function restores LogEvent.
void SetEventGenerator(EventGeneratorFn hook);

// The cluster uuid through the current hook.
std::string ClusterUuid();
// Replaces the hook; an empty function restores the worker runtime's.
void SetClusterUuid(ClusterUuidFn hook);

}  // namespace kuv::controller::cloudconnector
