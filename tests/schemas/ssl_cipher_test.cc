// Cipher-suite tables: the accepted suites with their ratings, and the full
// list numbered by TLS cipher-suite value with its names and descriptions.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "options.pb.h"
#include "schema_test_support.h"
#include "ssl_cipher_enums.pb.h"
#include "ssl_cipher_list.pb.h"

namespace {

using namespace kuv::testing::schema;
using google::protobuf::FieldDescriptorProto;
using google::protobuf::FileDescriptorProto;

// Looks an enum value up by number and hands back its options. The function returns a reference,
// so it cannot use ASSERT, which needs a void function. A missing number is therefore recorded as
// a failure and the shared default options are returned, so callers can keep reading extensions
// without a null check and see defaults.
const EnumValueOptions& Opts(const EnumDescriptor* e, int number) {
  const auto* v = e->FindValueByNumber(number);
  EXPECT_NE(v, nullptr) << e->name() << " " << number;
  return v ? v->options() : EnumValueOptions::default_instance();
}

// Takes its argument by value, so the edit touches a private copy and the caller's descriptor name
// stays as it was. "TLS_RSA_WITH_RC4_128_SHA" becomes "TLS RSA WITH RC4 128 SHA".
std::string Blanks(std::string s) {
  for (char& c : s) {
    if (c == '_') c = ' ';
  }
  return s;
}

TEST(CipherFiles, EachIsOneEnumImportingOptionsAlone) {
  for (const char* name : {"ssl_cipher_enums.proto", "ssl_cipher_list.proto"}) {
    SCOPED_TRACE(name);
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(name);
    // ASSERT rather than EXPECT, because the next lines dereference the pointer. A fatal failure
    // here leaves the whole test, so the second file name is then not checked.
    ASSERT_NE(file, nullptr);
    // The count has to hold before dependency(0) is read; exactly one import also rules out a
    // second one next to options.proto.
    ASSERT_EQ(file->dependency_count(), 1);
    EXPECT_EQ(file->dependency(0)->name(), "options.proto");
    EXPECT_EQ(file->message_type_count(), 0);
    EXPECT_EQ(file->service_count(), 0);
    EXPECT_EQ(file->extension_count(), 0);
    EXPECT_EQ(file->enum_type_count(), 1);
  }
  // The loop only proves that each file holds one enum. These two lines tie each generated enum to
  // the file it is expected in, so swapped contents would be noticed.
  EXPECT_EQ(AcceptedCipherEnums_descriptor()->file()->name(), "ssl_cipher_enums.proto");
  EXPECT_EQ(AllCipherEnums_descriptor()->file()->name(), "ssl_cipher_list.proto");
}

// ---- AcceptedCipherEnums ----------------------------------------------------

TEST(AcceptedCiphers, TwentyValuesNumberedOneToTwenty) {
  const auto* e = AcceptedCipherEnums_descriptor();
  ASSERT_EQ(e->value_count(), 20);
  // value(i) indexes by declaration order, so this checks the order as well as the numbers: index
  // 0 must hold 1 and index 19 must hold 20.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(e->value(i)->number(), i + 1);
  // 0 and 21 are the neighbours just outside the range 1 to 20.
  EXPECT_FALSE(AcceptedCipherEnums_IsValid(0));
  EXPECT_FALSE(AcceptedCipherEnums_IsValid(21));
  EXPECT_EQ(AcceptedCipherEnums_Name(TLS_RSA_WITH_RC4_128_SHA), "TLS_RSA_WITH_RC4_128_SHA");
  EXPECT_EQ(TLS_RSA_WITH_RC4_128_SHA, 20);
  EXPECT_EQ(TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384, 8);
  EXPECT_EQ(TLS_RSA_WITH_3DES_EDE_CBC_SHA, 19);
}

TEST(AcceptedCiphers, RatingsAndVersionsOfSampleRows) {
  struct Row {
    int number;
    const char* text;
    const char* performance;
    const char* compatibility;
    const char* security;
    double score;
    bool tls_1_0, tls_1_1, tls_1_2;
  };
  const Row rows[] = {
      {1, "ECDHE-ECDSA-AES128-GCM-SHA256", "SSL_SCORE_EXCELLENT", "SSL_SCORE_BAD",
       "SSL_SCORE_EXCELLENT", 100.0, false, false, true},
      {2, "ECDHE-ECDSA-AES256-GCM-SHA384", "SSL_SCORE_EXCELLENT", "SSL_SCORE_VERY_BAD",
       "SSL_SCORE_EXCELLENT", 100.0, false, false, true},
      {7, "ECDHE-RSA-AES128-SHA256", "SSL_SCORE_BAD", "SSL_SCORE_GOOD", "SSL_SCORE_EXCELLENT", 100.0,
       false, false, true},
      {10, "AES256-GCM-SHA384", "SSL_SCORE_GOOD", "SSL_SCORE_VERY_BAD", "SSL_SCORE_GOOD", 80.0,
       false, false, true},
      {12, "AES256-SHA256", "SSL_SCORE_BAD", "SSL_SCORE_GOOD", "SSL_SCORE_GOOD", 80.0, false, false,
       true},
      {15, "ECDHE-RSA-AES128-SHA", "SSL_SCORE_AVERAGE", "SSL_SCORE_EXCELLENT", "SSL_SCORE_EXCELLENT",
       100.0, true, true, false},
      {16, "ECDHE-RSA-AES256-SHA", "SSL_SCORE_BAD", "SSL_SCORE_EXCELLENT", "SSL_SCORE_EXCELLENT",
       100.0, true, true, false},
      {19, "DES-CBC3-SHA", "SSL_SCORE_VERY_BAD", "SSL_SCORE_EXCELLENT", "SSL_SCORE_GOOD", 80.0, true,
       true, false},
      {20, "RC4-SHA", "SSL_SCORE_AVERAGE", "SSL_SCORE_EXCELLENT", "SSL_SCORE_NOT_SECURE", 80.0, true,
       true, false},
  };
  // The member names in Row match some option extensions, but they are only reachable through r.
  // The bare names passed to GetExtension still mean the extensions.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.number);
    const auto& o = Opts(AcceptedCipherEnums_descriptor(), r.number);
    EXPECT_EQ(o.GetExtension(text), r.text);
    EXPECT_EQ(o.GetExtension(ssl_performance), r.performance);
    EXPECT_EQ(o.GetExtension(ssl_compatibility), r.compatibility);
    EXPECT_EQ(o.GetExtension(ssl_security), r.security);
    // Exact comparison of doubles works here because 80 and 100 are both represented without
    // rounding.
    EXPECT_EQ(o.GetExtension(ssl_security_score), r.score);
    EXPECT_EQ(o.GetExtension(ssl_tls_1_0), r.tls_1_0);
    EXPECT_EQ(o.GetExtension(ssl_tls_1_1), r.tls_1_1);
    EXPECT_EQ(o.GetExtension(ssl_tls_1_2), r.tls_1_2);
  }
}

TEST(AcceptedCiphers, EveryValueCarriesTheNineOptionsConsistently) {
  // The full set of rating strings accepted for performance, compatibility and security. The
  // options hold plain strings, so a misspelt rating would only show up by being absent from this
  // set.
  const std::set<std::string> scale = {"SSL_SCORE_NOT_SECURE", "SSL_SCORE_VERY_BAD",
                                       "SSL_SCORE_BAD",        "SSL_SCORE_AVERAGE",
                                       "SSL_SCORE_GOOD",       "SSL_SCORE_EXCELLENT"};
  const auto* e = AcceptedCipherEnums_descriptor();
  for (int i = 0; i < e->value_count(); ++i) {
    const auto* v = e->value(i);
    SCOPED_TRACE(v->name());
    const auto& o = v->options();
    EXPECT_TRUE(o.HasExtension(e_description));
    EXPECT_TRUE(o.HasExtension(text));
    EXPECT_TRUE(o.HasExtension(ssl_performance));
    EXPECT_TRUE(o.HasExtension(ssl_compatibility));
    EXPECT_TRUE(o.HasExtension(ssl_security));
    EXPECT_TRUE(o.HasExtension(ssl_security_score));
    // Presence is tested apart from the value: an unset bool also reads as false, so the
    // comparisons further down could not tell a missing version flag from one explicitly set to
    // false.
    EXPECT_TRUE(o.HasExtension(ssl_tls_1_0));
    EXPECT_TRUE(o.HasExtension(ssl_tls_1_1));
    EXPECT_TRUE(o.HasExtension(ssl_tls_1_2));
    // An option that the linked extensions do not recognise would be kept as an unknown field, so
    // zero means nothing was left undecoded.
    EXPECT_EQ(o.unknown_fields().field_count(), 0);

    // The description is the name with blanks, but for value 1's "SHA 256".
    const std::string expected_description =
        v->number() == 1 ? "TLS ECDHE ECDSA WITH AES 128 GCM SHA 256" : Blanks(v->name());
    EXPECT_EQ(o.GetExtension(e_description), expected_description);

    EXPECT_TRUE(scale.count(o.GetExtension(ssl_performance)));
    EXPECT_TRUE(scale.count(o.GetExtension(ssl_compatibility)));
    EXPECT_TRUE(scale.count(o.GetExtension(ssl_security)));
    // The score follows the security rating; the RC4 suite is not secure and
    // still scores 80.
    const std::string security = o.GetExtension(ssl_security);
    const double score = o.GetExtension(ssl_security_score);
    if (security == "SSL_SCORE_EXCELLENT") {
      EXPECT_EQ(score, 100.0);
    } else {
      EXPECT_EQ(score, 80.0);
      // Below the top rating only "SSL_SCORE_GOOD" passes, with value 20 let through whatever its
      // rating. The rating of 20 is therefore pinned separately after the loop.
      EXPECT_TRUE(security == "SSL_SCORE_GOOD" || v->number() == 20) << security;
    }
    // Values 1 to 12 are TLS 1.2 only; 13 to 20 are TLS 1.0 and 1.1 only.
    const bool old_versions = v->number() >= 13;
    EXPECT_EQ(o.GetExtension(ssl_tls_1_0), old_versions);
    EXPECT_EQ(o.GetExtension(ssl_tls_1_1), old_versions);
    EXPECT_EQ(o.GetExtension(ssl_tls_1_2), !old_versions);
  }
  const auto& rc4 = Opts(e, TLS_RSA_WITH_RC4_128_SHA);
  EXPECT_EQ(rc4.GetExtension(ssl_security), "SSL_SCORE_NOT_SECURE");
  EXPECT_EQ(rc4.GetExtension(ssl_security_score), 80.0);
}

// ---- AllCipherEnums ---------------------------------------------------------

struct SuiteRun {
  // Both ends are inclusive, so {22016, 22016} stands for a single value and {0, 27} for 28
  // values.
  int first;
  int last;
};
// The runs of consecutive cipher-suite values the enum declares.
const SuiteRun kRuns[] = {{0, 27},         {30, 70},       {96, 109},      {128, 141},
                     {150, 167},      {186, 191},     {22016, 22016}, {49153, 49211},
                     {49266, 49273},  {49300, 49327}, {52243, 52245}, {65280, 65281}};

TEST(AllCiphers, ValidityIsExactlyTheRunsOfSuiteValues) {
  std::set<int> expected;
  for (const SuiteRun& r : kRuns) {
    for (int n = r.first; n <= r.last; ++n) expected.insert(n);
  }
  // Checks the table itself before it is used as the reference. The set merges duplicates, so
  // overlapping runs would bring the size below the sum of the run lengths, 28 + 41 + 14 + 14 + 18
  // + 6 + 1 + 59 + 8 + 28 + 3 + 2 = 222.
  ASSERT_EQ(expected.size(), 222u);

  const auto* e = AllCipherEnums_descriptor();
  // value_count also counts aliases. Together with the 222 distinct valid numbers found below, it
  // leaves no room for a second name on one number or for a value outside the scanned range.
  EXPECT_EQ(e->value_count(), 222);
  std::set<int> valid;
  // The scan starts below zero and runs past 65535, the largest 16-bit suite value, so stray
  // numbers on either side would be found too.
  for (int n = -1; n <= 70000; ++n) {
    if (AllCipherEnums_IsValid(n)) valid.insert(n);
  }
  EXPECT_EQ(valid, expected);

  // Apart from 255, which lies in the wide gap between 191 and 22016, these sit directly behind
  // the end of a run; 28 and 29 fill the gap before 30.
  for (int n : {255, 28, 29, 71, 110, 168, 192, 49212, 65282}) {
    EXPECT_FALSE(AllCipherEnums_IsValid(n)) << n;
  }
  for (int n : {22016, 0, 27, 30, 96, 109, 128, 191, 49153, 49327, 52245, 65281}) {
    EXPECT_TRUE(AllCipherEnums_IsValid(n)) << n;
  }
  // Declared in increasing order of number.
  for (int i = 1; i < e->value_count(); ++i) EXPECT_LT(e->value(i - 1)->number(), e->value(i)->number());
}

TEST(AllCiphers, NamesOfTellingValues) {
  struct Case {
    int number;
    const char* name;
  };
  const Case cases[] = {
      {0, "KUV_TLS_NULL_WITH_NULL_NULL"},
      {10, "KUV_TLS_RSA_WITH_3DES_EDE_CBC_SHA"},
      {24, "KUV_TLS_DH_anon_WITH_RC4_128_MD5"},
      {27, "KUV_TLS_DH_anon_WITH_3DES_EDE_CBC_SHA"},
      {30, "KUV_TLS_KRB5_WITH_DES_CBC_SHA"},
      {47, "KUV_TLS_RSA_WITH_AES_128_CBC_SHA"},
      {70, "KUV_TLS_DH_anon_WITH_CAMELLIA_128_CBC_SHA"},
      {102, "KUV_TLS_DHE_DSS_WITH_RC4_128_SHA"},
      {128, "KUV_TLS_GOSTR341094_WITH_28147_CNT_IMIT"},
      {191, "KUV_TLS_DH_anon_WITH_CAMELLIA_128_CBC_SHA256"},
      {22016, "KUV_TLS_EMPTY_RENEGOTIATION_INFO_SCSV"},
      {49173, "KUV_TLS_ECDH_anon_WITH_NULL_SHA"},
      {49195, "KUV_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
      {49211, "KUV_TLS_ECDHE_PSK_WITH_NULL_SHA384"},
      {49266, "KUV_TLS_ECDHE_ECDSA_WITH_CAMELLIA_128_CBC_SHA256"},
      {49322, "KUV_TLS_PSK_DHE_WITH_AES_128_CCM_8"},
      {49327, "KUV_TLS_ECDHE_ECDSA_WITH_AES_256_CCM_8"},
      {52243, "KUV_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256_OLD"},
      {52245, "KUV_TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256_OLD"},
      {65281, "KUV_TLS_RSA_WITH_28147_CNT_GOST94"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllCipherEnums_Name(static_cast<AllCipherEnums>(c.number)), c.name) << c.number;
    AllCipherEnums parsed;
    // Parsing the name must lead back to the same number. ASSERT is used because parsed has no
    // initial value and is read on the next line.
    ASSERT_TRUE(AllCipherEnums_Parse(c.name, &parsed)) << c.name;
    EXPECT_EQ(parsed, c.number);
  }
  AllCipherEnums parsed;
  // Name lookup is case-sensitive: value 24 is declared with "anon" in lower case, so the
  // upper-case spelling must not parse.
  EXPECT_FALSE(AllCipherEnums_Parse("KUV_TLS_DH_ANON_WITH_RC4_128_MD5", &parsed));
  EXPECT_EQ(KUV_TLS_EMPTY_RENEGOTIATION_INFO_SCSV, 22016);
}

TEST(AllCiphers, DescriptionsOfWorkedExamples) {
  struct Case {
    int number;
    const char* e_description;
  };
  const Case cases[] = {
      {0, "TLS NULL WITH NULL NULL (0x00)"},
      {10, "TLS RSA WITH 3DES EDE CBC SHA (0x0a)"},
      {22016, "TLS EMPTY RENEGOTIATION INFO SCSV (0x5600)"},
      {49195, "TLS ECDHE ECDSA WITH AES 128 GCM SHA256 (0xc02b)"},
      {49210, "TLS ECDHE PSK WITH NULL SHA256 (0xc03A)"},
      {49211, "TLS ECDHE PSK WITH NULL SHA384 (0xc03B)"},
      {49306, "TLS ECDHE PSK WITH CAMELLIA 128 CBC SHA256 (0xc09A)"},
      {49307, "TLS ECDHE PSK WITH CAMELLIA 256 CBC SHA384 (0xc09B)"},
      {65280, "TLS GOSTR341094 RSA WITH 28147 CNT MD5 (0xff00)"},
  };
  for (const Case& c : cases) {
    // The bare e_description is the option extension, while c.e_description is the expected string
    // of the row.
    EXPECT_EQ(Opts(AllCipherEnums_descriptor(), c.number).GetExtension(e_description),
              c.e_description)
        << c.number;
  }
}

TEST(AllCiphers, EveryValueFollowsTheTextAndDescriptionRule) {
  // Values whose description ends in an upper-case hex digit, such as "0xc03A" for 49210. The
  // other values use lower case throughout, as in "0xc02b" for 49195.
  const std::set<int> upper_hex = {49210, 49211, 49306, 49307};
  const auto* e = AllCipherEnums_descriptor();
  int upper_seen = 0;
  for (int i = 0; i < e->value_count(); ++i) {
    const auto* v = e->value(i);
    SCOPED_TRACE(v->name());
    const auto& o = v->options();
    // rfind with position 0 can only match at the start, which makes it a prefix test. It must
    // hold before substr(4) drops "KUV_" and keeps "TLS_".
    ASSERT_EQ(v->name().rfind("KUV_TLS_", 0), 0u);
    const std::string expected_text = v->name().substr(4);
    EXPECT_EQ(o.GetExtension(text), expected_text);

    char hex[8];
    // Values below 256 get two digits and the rest four: 10 gives "0a" and 22016 gives "5600". The
    // largest declared value, 65281, gives "ff01", so the buffer has room for the digits and the
    // terminator.
    std::snprintf(hex, sizeof hex, v->number() < 256 ? "%02x" : "%04x", v->number());
    std::string digits = hex;
    if (upper_hex.count(v->number())) {
      // Only the last character changes, so "c09b" becomes "c09B" and the leading "c" stays lower
      // case.
      digits.back() = static_cast<char>(std::toupper(static_cast<unsigned char>(digits.back())));
      ++upper_seen;
    }
    EXPECT_EQ(o.GetExtension(e_description), Blanks(expected_text) + " (0x" + digits + ")");

    // e_description and text, nothing else.
    std::vector<const google::protobuf::FieldDescriptor*> set;
    // ListFields reports the fields that are set, extensions included, ordered by field number.
    // That order, not the order in the .proto source, is why text is expected before
    // e_description.
    o.GetReflection()->ListFields(o, &set);
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0]->name(), "text");
    EXPECT_EQ(set[1]->name(), "e_description");
  }
  // Confirms that each exception in upper_hex was really met; a listed number that the enum lacks
  // would otherwise go unnoticed.
  EXPECT_EQ(upper_seen, 4);
}

// A repeated field of the enum type, as the application log declares one, in
// a pool stacked on the generated pool.
class CipherListField : public ::testing::Test {
 protected:
  // Builds the message type at run time. The dependency must be named for the enum to resolve, and
  // the leading dot in the type name marks it as fully qualified. A failed ASSERT here keeps the
  // test body from running with a null prototype_.
  void SetUp() override {
    FileDescriptorProto file;
    file.set_name("cipher_list_holder.proto");
    file.add_dependency("ssl_cipher_list.proto");
    auto* msg = file.add_message_type();
    msg->set_name("CipherListHolder");
    auto* field = msg->add_field();
    field->set_name("identified_ciphers");
    field->set_number(1);
    field->set_label(FieldDescriptorProto::LABEL_REPEATED);
    field->set_type(FieldDescriptorProto::TYPE_ENUM);
    field->set_type_name(".AllCipherEnums");
    ASSERT_NE(pool_.BuildFile(file), nullptr);
    prototype_ = factory_.GetPrototype(pool_.FindMessageTypeByName("CipherListHolder"));
    ASSERT_NE(prototype_, nullptr);
  }

  // Member order matters: factory_ takes the address of pool_, so pool_ is declared first and
  // destroyed last. The generated pool serves as the underlay in which the import is found.
  DescriptorPool pool_{DescriptorPool::generated_pool()};
  google::protobuf::DynamicMessageFactory factory_{&pool_};
  // Owned by factory_, so it is not deleted here. Messages created from it must be gone before the
  // factory is, which holds for the test's local unique_ptrs.
  const google::protobuf::Message* prototype_ = nullptr;
};

TEST_F(CipherListField, KnownSuiteValuesParseAndOthersStayUnknown) {
  std::unique_ptr<google::protobuf::Message> m(prototype_->New());
  const auto* field = m->GetDescriptor()->field(0);
  // Pointer equality shows that the stacked pool reuses the generated enum descriptor instead of
  // building a copy.
  EXPECT_EQ(field->enum_type(), AllCipherEnums_descriptor());

  // 47 and 22016 are suites; 71 is not.
  const std::string wire = Bytes({0x08, 0x2F, 0x08, 0x47, 0x08, 0x80, 0xAC, 0x01});
  // Each 0x08 is the tag of field 1 as a varint. 0x2F is 47 and 0x47 is 71; 0x80 0xAC 0x01 carries
  // the groups 0, 44 and 1, so 44 * 128 + 16384 = 22016.
  ASSERT_TRUE(m->ParseFromString(wire));
  const auto* refl = m->GetReflection();
  // Three elements were sent but two count, since 71 is diverted to the unknown fields. The later
  // element 22016 therefore moves up to index 1.
  ASSERT_EQ(refl->FieldSize(*m, field), 2);
  EXPECT_EQ(refl->GetRepeatedEnumValue(*m, field, 0), KUV_TLS_RSA_WITH_AES_128_CBC_SHA);
  EXPECT_EQ(refl->GetRepeatedEnum(*m, field, 0)->name(), "KUV_TLS_RSA_WITH_AES_128_CBC_SHA");
  EXPECT_EQ(refl->GetRepeatedEnumValue(*m, field, 1), KUV_TLS_EMPTY_RENEGOTIATION_INFO_SCSV);
  const auto& unknown = refl->GetUnknownFields(*m);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 1);
  EXPECT_EQ(unknown.field(0).varint(), 71u);

  // Known values are written first, the kept unknown number after them.
  EXPECT_EQ(m->SerializeAsString(), Bytes({0x08, 0x2F, 0x08, 0x80, 0xAC, 0x01, 0x08, 0x47}));

  // The packed form is read as well.
  std::unique_ptr<google::protobuf::Message> packed(prototype_->New());
  // 0x0A is the tag of field 1 as length-delimited and 0x04 the payload length. The payload holds
  // 0, then 0xFF 0x01 as 127 + 128 = 255, then 0x0A, this time the value 10.
  ASSERT_TRUE(packed->ParseFromString(Bytes({0x0A, 0x04, 0x00, 0xFF, 0x01, 0x0A})));
  // refl and field came from the first message but fit this one too, as both were created from the
  // same prototype.
  ASSERT_EQ(refl->FieldSize(*packed, field), 2);
  EXPECT_EQ(refl->GetRepeatedEnumValue(*packed, field, 0), KUV_TLS_NULL_WITH_NULL_NULL);
  EXPECT_EQ(refl->GetRepeatedEnumValue(*packed, field, 1), KUV_TLS_RSA_WITH_3DES_EDE_CBC_SHA);
  EXPECT_EQ(refl->GetUnknownFields(*packed).field(0).varint(), 255u);  // not a value
}

}  // namespace
