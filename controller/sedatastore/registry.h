// The object kinds the SE datastore keeps, keyed by model name (the message
// type name in small letters, "vsdatascriptset" for the data-script set):
// a constructor for each of the 39 kinds and, for the 36 that travel to
// service engines on their own, a wrapper into SeDatastoreObject. The three
// virtual-service kinds reach engines only through their placement view and
// have no wrapper.
//
// Filled once on first use; read-only afterwards, so any thread may read.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "se_datastore.pb.h"

namespace kuv::controller::sedatastore {

// Makes a new message of the kind with no field set.
using Constructor = std::function<std::unique_ptr<google::protobuf::Message>()>;
// Puts a copy of a message of the kind into a new SeDatastoreObject.
using Wrapper = std::function<std::unique_ptr<SeDatastoreObject>(const google::protobuf::Message&)>;

// Null when the model has no constructor (names compare exactly).
const Constructor* FindConstructor(std::string_view model);
bool HasConstructor(std::string_view model);
// Every model with a constructor, once each, in no promised order.
const std::vector<std::string>& ConstructorModels();
// Null when the model has no wrapper.
const Wrapper* FindWrapper(std::string_view model);
size_t WrapperCount();

inline constexpr char kVirtualService[] = "virtualservice";
inline constexpr char kVirtualServiceRuntime[] = "virtualserviceruntime";
inline constexpr char kDebugVirtualService[] = "debugvirtualservice";
inline constexpr char kVirtualServiceSe[] = "virtualservicese";
inline constexpr char kRuntimeSuffix[] = "runtime";

// The three models of the virtual-service family.
bool IsVsFamily(std::string_view model);

}  // namespace kuv::controller::sedatastore
