// Messages from protobuf text format in tests. Required fields may be left
// out (a sample leaves its uuid, or what a save fills in, to the code under
// test); text that does not parse fails the test where it is used.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kuv::testing {

template <class M>
M Text(const std::string& text) {
  M m;
  google::protobuf::TextFormat::Parser parser;
  parser.AllowPartialMessage(true);
  EXPECT_TRUE(parser.ParseFromString(text, &m)) << text;
  return m;
}

// The same for a generated message named by its full type name; null when
// there is no such type.
inline std::unique_ptr<google::protobuf::Message> TextAs(const std::string& type, const std::string& text) {
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  EXPECT_NE(d, nullptr) << type;
  if (d == nullptr) return nullptr;
  std::unique_ptr<google::protobuf::Message> m(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
  google::protobuf::TextFormat::Parser parser;
  parser.AllowPartialMessage(true);
  EXPECT_TRUE(parser.ParseFromString(text, m.get())) << type << ": " << text;
  return m;
}

}  // namespace kuv::testing
