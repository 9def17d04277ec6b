// The service-options table `data`: for every method of every task-queue
// (generic) service of libkuvmsg, what the task-queue RPC needs at run time,
// keyed service -> method -> key:
//   "input_type", "output_type": request and reply message names;
//   "q_name": method_q_name, else service_q_name, else "None";
//   "rpc_timeout": method_rpc_timeout, else service_rpc_timeout, in decimal
//                  seconds; absent when neither is set (callers then wait 10 s);
//   "method_async": "true" when method_async is set true; else absent.
//
// Derived once, at first use, from the services of the schema files compiled
// with cc_generic_services (the gRPC services have no rows); immutable
// afterwards, so any number of threads may read it without a lock. All
// lookups match exactly, case included.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"

namespace kuv::schema {

using MethodOptionEntries = absl::flat_hash_map<std::string, std::string>;
using ServiceMethods = absl::flat_hash_map<std::string, MethodOptionEntries>;
using ServiceOptionsMap = absl::flat_hash_map<std::string, ServiceMethods>;

// The table.
const ServiceOptionsMap& ServiceOptionsData();

// Whether the table holds the key for the service's method.
bool HasServiceOption(std::string_view service, std::string_view method, std::string_view key);

// The value of the key for the service's method; "" when the service, the
// method or the key is missing.
std::string GetServiceOption(std::string_view service, std::string_view method,
                             std::string_view key);

// The number of services in the table.
size_t ServiceCount();

// Whether the table holds at least one service.
bool ServiceOptionsMapDidPopulate();

// The distinct "q_name" values of the service's methods, taken unchanged
// ("None" included): the queues a server of the service listens on. Empty for
// a service the table does not hold. Each call returns a new set.
std::set<std::string> GetQueues(std::string_view service_name);

}  // namespace kuv::schema
