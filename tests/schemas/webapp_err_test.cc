// Weberr: the web and API layer's error table. Numbers, names and the
// declaration order are read by other controller processes; the message
// templates travel only inside the registered descriptor.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "options.pb.h"
#include "tests/schemas/schema_test_support.h"
#include "webapp_err.pb.h"

namespace {

using namespace kuv::testing::schema;

// Looks the value up by number in the descriptor and returns its e_format_str option. An unknown
// number yields a marker such as "<no value 7>" instead of a null dereference, so a missing entry
// shows up as an ordinary text mismatch in the calling test.
std::string Template(int number) {
  const EnumValueDescriptor* v = Weberr_descriptor()->FindValueByNumber(number);
  if (v == nullptr) return "<no value " + std::to_string(number) + ">";
  return v->options().GetExtension(e_format_str);
}

TEST(WeberrFile, RegistersAloneWithItsOneEnum) {
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("webapp_err.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->package(), "");
  // ASSERT rather than EXPECT, because dependency(0) on the next line may only be read when an
  // entry exists. The enum count below guards enum_type(0) in the same way.
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "options.proto");
  EXPECT_EQ(file->message_type_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  ASSERT_EQ(file->enum_type_count(), 1);
  // Descriptors are unique within a pool, so comparing pointers proves that this is the very enum
  // the generated accessor returns, not just one with the same name.
  EXPECT_EQ(file->enum_type(0), Weberr_descriptor());
  EXPECT_EQ(file->enum_type(0)->name(), "Weberr");
  EXPECT_EQ(Weberr_descriptor()->value_count(), 748);
}

TEST(WeberrValues, ValidityFollowsTheBlocksAndTheirGaps) {
  // Block edges and the gaps between and inside blocks.
  const int kValid[] = {0,   91,  96,  100, 102, 175, 200, 226,  300,  599,  600,  711,  726,
                        763, 800, 810, 851, 860, 900, 951, 954,  959,  1001, 1111, 5000, 5001};
  // Numbers just outside a block or inside a gap. For example, 92 and 95 are the two ends of the
  // hole between the valid 91 and 96, and 4999 and 5002 enclose the pair 5000 and 5001.
  const int kInvalid[] = {-1,  92,  95,  101, 115, 116, 119, 123,  144,  145,  166,  173,
                          176, 199, 227, 299, 493, 554, 555, 628,  642,  712,  725,  731,
                          734, 747, 750, 764, 799, 811, 850, 861,  899,  901,  950,  952,
                          953, 960, 1000, 1080, 1082, 1098, 1109, 1112, 4999, 5002};
  // The generated validity check and the descriptor lookup are separate routes to the same answer,
  // so both are asked about every number.
  for (int n : kValid) {
    EXPECT_TRUE(Weberr_IsValid(n)) << n;
    EXPECT_NE(Weberr_descriptor()->FindValueByNumber(n), nullptr) << n;
  }
  for (int n : kInvalid) {
    EXPECT_FALSE(Weberr_IsValid(n)) << n;
    EXPECT_EQ(Weberr_descriptor()->FindValueByNumber(n), nullptr) << n;
  }
  // The bounds follow the numeric values, not the declaration order: the last declared value is
  // 1111, yet the maximum is 5001.
  EXPECT_EQ(Weberr_MIN, WEBERR_OBJECT_NOT_EXIST);
  EXPECT_EQ(Weberr_MAX, 5001);
}

TEST(WeberrValues, DeclarationOrderKeepsItsThreeExceptions) {
  const auto* e = Weberr_descriptor();
  // value(i) walks the enum in declaration order, so position i in this vector equals the index()
  // of that value's descriptor.
  std::vector<int> order;
  for (int i = 0; i < e->value_count(); ++i) order.push_back(e->value(i)->number());

  // Everywhere else the numbers rise; only these three steps go down.
  std::vector<std::pair<int, int>> falls;
  // Compares each number with its predecessor, hence the start at 1. With 488 followed by 485 the
  // pair {488, 485} is recorded; a rise such as 1078 to 5000 leaves no entry.
  for (size_t i = 1; i < order.size(); ++i) {
    if (order[i] < order[i - 1]) falls.emplace_back(order[i - 1], order[i]);
  }
  EXPECT_EQ(falls, (std::vector<std::pair<int, int>>{{488, 485}, {5001, 1079}, {1089, 1085}}));

  // The declared neighbours around each fall. The list of falls alone would not show which values
  // stand next to them, such as 5000 and 5001 sitting between 1078 and 1079.
  const std::vector<std::vector<int>> kRuns = {
      {483, 484, 488, 485, 486, 487, 489},
      {1077, 1078, 5000, 5001, 1079, 1083},
      {1083, 1084, 1089, 1085, 1086},
  };
  for (const auto& run : kRuns) {
    SCOPED_TRACE(run.front());
    // index() is the position of the run's first number in the declaration, so order[first + k]
    // must be the k-th number of the run.
    const int first = e->FindValueByNumber(run.front())->index();
    for (size_t k = 0; k < run.size(); ++k) {
      // Stops the test before the vector is read past its end, should a run reach beyond the last
      // declared value.
      ASSERT_LT(first + k, order.size());
      EXPECT_EQ(order[first + k], run[k]) << "position " << k;
    }
  }
  EXPECT_EQ(order.front(), 0);
  EXPECT_EQ(order.back(), 1111);
}

TEST(WeberrValues, NamesCarryThePrefix) {
  EXPECT_EQ(Weberr_Name(WEBERR_OBJECT_NOT_EXIST), "WEBERR_OBJECT_NOT_EXIST");
  EXPECT_EQ(Weberr_Name(static_cast<Weberr>(1089)), "WEBERR_CHECK_CUSTOM_SG_TO_DISABLE_SG_MANAGEMENT");
  EXPECT_EQ(Weberr_Name(static_cast<Weberr>(5001)), "WEBERR_CHECK_TCP_FAST_MIRROR_LEAGACY_HA");

  // Parsing matches the declared spelling exactly, so unusual spellings such as MUTLI or DUE_2_SP
  // belong to the name and have to be kept.
  const std::pair<const char*, int> kParsed[] = {
      {"WEBERR_GSLB_SERVICE_KUV_MEMBER_ADD_NOT_ALLOWED_DUE_TO_SP", 690},
      {"WEBERR_CHECK_IPAM_DNS_PROVIDER_PROFILE_INVALID_PARAMS", 488},
      {"WEBERR_WAF_HTTP2_NOT_SUPPORTED_VS", 5000},
      {"WEBERR_CLOUD_CHECK_BLOCK_MUTLI_VCENTER", 15},
      {"WEBERR_GSLB_SITE_PASSIVE_TRANSITION_DISALLOWED_DUE_2_SP", 696},
  };
  for (const auto& [name, number] : kParsed) {
    Weberr v;
    // The parse writes v only on success, so a failed one must end the test before v is read.
    ASSERT_TRUE(Weberr_Parse(name, &v)) << name;
    EXPECT_EQ(v, number) << name;
  }
  Weberr v;
  // Neither a name without the prefix nor one in lower case is accepted; the lookup is exact and
  // case-sensitive.
  EXPECT_FALSE(Weberr_Parse("OBJECT_NOT_EXIST", &v));
  EXPECT_FALSE(Weberr_Parse("weberr_object_not_exist", &v));
}

TEST(WeberrTemplates, RecordedWordingIsKeptByteForByte) {
  const std::pair<int, const char*> kTemplates[] = {
      {0, "{obj_type} object not found!"},
      {1, "{obj_type} {obj_name} not found!"},
      {2, "User {username} is not allowed to access tenant {tenant_name}"},
      {3,
       "User {username} is not authorized to {access_type} on resource category {category} in "
       "tenant {tenant_name}"},
      {53, "{cloud_name} {suggestion}"},
      {54, "{cloud_name} {suggestion}"},
      {55, "{cloud_name} {suggestion}"},
      {56, "{cloud_name} {suggestion}"},
      {109,
       "Services have duplicated port range {port}-{port_range_end} and protocol type (TCP or "
       "UDP)"},
      {128, "Weight has to be 1, 2, 4 or 8"},
      {155,
       "VirtualService cannot use HTTP Policy index {index}, indexes less than 11 are reserved "
       "for internal use"},
      {406, "If specifying multiple certificates for the Kuv portal, their algorithms must be unique"},
      {417, "Memory configuration for a Service Engine should be in multiples of 1024 MB"},
      {418, "Minimum memory for a Service Engine should be 1024 MB"},
      {435, "{kuv_objects} points to the Network {network}. Cannot change tenant VRF context"},
      {446, "Max and min cpu usage have to be separated by at least 30%"},
      {460, "{cloud_name}: {suggestion}"},
      {461,
       "Status Code range specified is outside the allowed range of 400-599 for server "
       "reselects"},
      {524, "{error_msg}"},
      {533, "{vs_name} {suggestion}"},
      {535, "{vs_name} {suggestion}"},
      {624, "Sender {x} is not a part of this group {y}"},
      {700,
       R"(Domain name "{dn_name}" has invalid length {dn_len}, domain names cannot exceed 253 bytes in length)"},
      {703, R"(Domain name "{dn_name}" has label "{label}" with invalid length {label_len} )"},
      {726, "IP address missing for A record"},
      {727, "Service locator information missing for SRV record"},
      {728, "Canonical name missing for CNAME record"},
      {729, R"(Duplicate FQDN "{fqdn}" entry not allowed.)"},
      {730, R"(Duplicate IPs "{ip}" entry not allowed for fqdn "{fqdn}".)"},
      {735, "DNS record {type} not supported"},
      {743, "Length of match or replace string for content rewrite response exceeds 256 characters"},
      {745, "NS name missing for NS record"},
      {756, "VS {name} cannot have more than 5 VIPs"},
      {951,
       "Community string is invalid. Valid values are internet, local-AS, no-advertise, "
       "no-export and AS:Val(1<= AS,Val <=65535)."},
      {1005,
       "se_name_prefix should be less than 55 characters in length and can contain only "
       "alpha-numeric characters and '-'(hyphen)."},
      {1035, "Kuv management network cannot be IPv6 only network"},
      {1085, "Maximum 5 Ports supported for the VirtualService."},
      {5000,
       "HTTP2 and WAF are not supported together. Application profile attached to virtual "
       "service has HTTP2 enabled"},
  };
  // Template returns a std::string, so this compares characters, not pointers. A number missing
  // from the enum is reported through the marker text and the loop goes on.
  for (const auto& [number, text] : kTemplates) {
    EXPECT_EQ(Template(number), text) << number;
  }
  // The trailing blank of 703 is part of the template.
  EXPECT_EQ(Template(703).back(), ' ');
}

// A brace that is not part of a "{name}" placeholder would break the layer's
// substitution, so check the syntax of every template, and that each value
// carries exactly this one option.
TEST(WeberrTemplates, EveryValueHasOneWellFormedTemplate) {
  const FieldDescriptor* option =
      DescriptorPool::generated_pool()->FindExtensionByName("e_format_str");
  ASSERT_NE(option, nullptr);
  const auto* e = Weberr_descriptor();
  for (int i = 0; i < e->value_count(); ++i) {
    const EnumValueDescriptor* v = e->value(i);
    SCOPED_TRACE(v->name());
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins with
    // WEBERR_".
    EXPECT_EQ(v->name().rfind("WEBERR_", 0), 0u);

    std::vector<const FieldDescriptor*> set;
    // ListFields reports just the fields that are set, extensions included. One entry equal to
    // option therefore rules out any other known option on the value.
    v->options().GetReflection()->ListFields(v->options(), &set);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0], option);
    // Options this binary has no definition for would land here, where ListFields does not show
    // them.
    EXPECT_TRUE(v->options().unknown_fields().empty());

    const std::string& t = v->options().GetExtension(e_format_str);
    EXPECT_FALSE(t.empty());
    // Outside a placeholder p moves one character at a time. In "{vs_name} {suggestion}" it meets
    // a brace at 0, jumps to 8, passes the blank at 9, meets the next brace at 10 and jumps to 21.
    for (size_t p = 0; p < t.size(); ++p) {
      ASSERT_NE(t[p], '}') << "stray closing brace at " << p;
      if (t[p] != '{') continue;
      const size_t close = t.find('}', p + 1);
      // Must stop the test: with close at npos, the assignment to p below would wrap to 0 on the
      // next increment and the scan would start over.
      ASSERT_NE(close, std::string::npos) << "unclosed brace at " << p;
      ASSERT_GT(close, p + 1) << "empty placeholder at " << p;
      for (size_t q = p + 1; q < close; ++q) {
        // The character functions are undefined for negative values, which a plain char may hold
        // for bytes above 0x7F.
        const unsigned char c = t[q];
        EXPECT_TRUE(std::islower(c) || std::isdigit(c) || c == '_') << "bad placeholder char at " << q;
      }
      // Resumes on the closing brace, which the loop increment then skips. Otherwise the check at
      // the top would report it as stray.
      p = close;
    }
  }
}

}  // namespace
