// Sample messages for the table-driven model tests, built from descriptors:
// every required field filled, at any depth, so that a message of any stored
// type can be saved without a hand-written fixture per model.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

namespace kuv::models::cases {

struct SampleOptions {
  // Put into a "name" field when the message has one ("" leaves it as the
  // required-field filling left it).
  std::string name;
  // Keep the uuid field empty, as for a first save.
  bool without_uuid = true;
  // The uuid used for a reference field, by the target model of the model's
  // reference table ("Tenant", "Cloud"); a target not listed gets a made-up
  // uuid, which suits the references that feed no column. "Tenant" defaults
  // to "admin".
  std::map<std::string, std::string> ref_uuids;
};

// A new message of the type named `message` (no package), with every
// required field set: text fields to a short text (reference fields to the
// uuid of their target), numbers and enums to their declared default or,
// without one, to 1 and the first value, booleans to true, sub-messages
// filled the same way. `model` names the model whose reference table gives
// the targets; empty: the message's own name. Null for an unknown type.
std::unique_ptr<google::protobuf::Message> Sample(const std::string& message, const SampleOptions& options = {},
                                                  const std::string& model = "");

// The same rules applied to an existing message: fills the required fields
// that are unset, at any depth.
void FillRequired(google::protobuf::Message* msg, const SampleOptions& options, const std::string& model);

// Sets a field given by its path of schema names ("vcenter_configuration.password"),
// creating the sub-messages on the way; for a repeated field, adds one element.
// False when the path names no text field.
bool SetTextAtPath(google::protobuf::Message* msg, const std::string& path, const std::string& value);

}  // namespace kuv::models::cases
