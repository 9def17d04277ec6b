// The schema-defaults operation over messages with nested, repeated, oneof and
// deprecated fields.
#include "protobuf-ext/schema_defaults.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fault_injection.pb.h"
#include "options.pb.h"
#include "tests/support/text_proto.h"

namespace kuv::ext {
namespace {

using google::protobuf::Message;
using testing::TextAs;

// Each row fills one message and compares it with a fully written-out expectation. A field that is
// filled without being listed fails the row just as a missing one does.
TEST(SchemaDefaultsTest, Table) {
  // In the GslbPool row the empty member gets ratio 1, while the other keeps its 5 and gains only
  // enabled. The two rows that hold a glb show the effect of a oneof: inside one, the message
  // keeps nothing but its uuid; as an ordinary field, the same content gains send_interval 15 and
  // the other declared defaults.
  struct Row {
    const char* name;
    const char* type;
    const char* in;
    const char* out;
  } rows[] = {
      {"declared defaults, an empty text included", "IpAddr", "", "addr: '' type: V4"},
      {"a required field without default stays absent", "FiuFilter", "", ""},
      {"present values stay, even when they look unset", "FiuConfig",
       "name: 'a' enable: false probability: 0",
       "name: 'a' enable: false probability: 0 fiu_action: FIU_ACTION_NONE"},
      {"repeated elements and present sub-messages; absent ones are not made", "GslbPool",
       "members {} members { ratio: 5 }",
       "priority: 10 algorithm: GSLB_ALGORITHM_ROUND_ROBIN enabled: true "
       "members { ratio: 1 enabled: true } members { ratio: 5 enabled: true }"},
      {"a oneof member is neither filled nor entered", "GslbSiteOpsObj", "glb { uuid: 'g' }",
       "status: SYSERR_SUCCESS glb { uuid: 'g' }"},
      {"fields marked deprecated_in are filled like any other", "GslbSiteOps",
       "uuid: 'u' glb { uuid: 'g' } gs_del_v2: 'x'",
       "uuid: 'u' glb { uuid: 'g' send_interval: 15 clear_on_max_retries: 20 view_id: 0 "
       "maintenance_mode: false is_federated: true } gs_del_v2: 'x' skip_remote: false"},
      {"a message made of repeated scalars and messages only", "FiuConfigUpdate",
       "fiu_configs { name: 'a' fiu_filters { key: 'k' } }",
       "fiu_configs { name: 'a' enable: true probability: 100 fiu_filters { key: 'k' } "
       "fiu_action: FIU_ACTION_NONE }"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto msg = TextAs(row.type, row.in);
    auto want = TextAs(row.type, row.out);
    // Both texts have to parse. Rows may lack required fields, as the empty FiuFilter does, which
    // is also why the partial serialization is used below.
    ASSERT_TRUE(msg && want);
    ApplySchemaDefaults(*msg);
    // Serialized forms compare presence as well as values.
    EXPECT_EQ(msg->SerializePartialAsString(), want->SerializePartialAsString())
        << "got:  " << msg->ShortDebugString() << "\nwant: " << want->ShortDebugString();
    // A second pass changes nothing.
    const std::string once = msg->SerializePartialAsString();
    ApplySchemaDefaults(*msg);
    EXPECT_EQ(msg->SerializePartialAsString(), once);
  }
}

// Filling concerns ordinary declared fields only. Both halves also check that one such field was
// filled, so the test cannot pass merely because nothing was done.
TEST(SchemaDefaultsTest, ExtensionsAndUnknownFieldsStayAsTheyAre) {
  google::protobuf::MessageOptions options;
  // One extension is set and another is left unset, to show that the first keeps its value and the
  // second is not created from its default.
  options.SetExtension(m_must, "Check");
  ApplySchemaDefaults(options);
  EXPECT_FALSE(options.HasExtension(submode));  // declares the default true
  EXPECT_EQ(options.GetExtension(m_must), "Check");
  EXPECT_TRUE(options.has_deprecated());  // an ordinary field with a default

  FiuModuleExchange exchange;
  // Field number 9 is put straight into the unknown fields, as if it had been parsed from data
  // with a newer schema. It has to survive with its bytes unchanged.
  exchange.mutable_unknown_fields()->AddLengthDelimited(9, "kept");
  ApplySchemaDefaults(exchange);
  ASSERT_EQ(exchange.unknown_fields().field_count(), 1);
  EXPECT_EQ(exchange.unknown_fields().field(0).length_delimited(), "kept");
  // dp was not set above, so this text is the declared default and shows that the message was
  // processed.
  EXPECT_EQ(exchange.dp(), "fiu_mod_dataplane_exchange");
}

}  // namespace
}  // namespace kuv::ext
