// The worker's own micro-segmentation schema: registered in the generated
// pool beside libkuvmsg's files, counted in the type-to-file table only, and
// compiled into the worker rather than into the library.

#include <dlfcn.h>
#include <elf.h>
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "micro_segmentation3.pb.h"
#include "options.pb.h"
#include "protobuf/pb_message_options.h"
#include "protobuf/pb_service_options.h"
#include "protobuf/pb_type_to_file.h"
#include "schema_manifest.h"
#include "tests/schemas/schema_test_support.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using kuv::testing::schema::Bytes;
using kuv::testing::schema::Hex;

constexpr const char* kTypeNames[] = {"GlobalSrcMatchTarget",
                                      "GlobalDstMatchTarget",
                                      "GlobalMicroSegPolicyRule",
                                      "GlobalMicroSegPolicy",
                                      "MicroSegConfiguration",
                                      "AppSelfMatchTarget",
                                      "AppSrcMatchTarget",
                                      "AppMicroSegIncomingPolicyRule",
                                      "AppMicroSegIncomingPolicy",
                                      "AppDstMatchTarget",
                                      "AppMicroSegOutgoingPolicyRule",
                                      "AppMicroSegOutgoingPolicy",
                                      "MicroSegPolicyActionType",
                                      "MicroSegPolicyType"};

TEST(MicroSegSchema, RegistersUnderItsBareName) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const EnumDescriptor* type = pool->FindEnumTypeByName("MicroSegPolicyType");
  ASSERT_NE(type, nullptr);
  ASSERT_EQ(type->value_count(), 2);  // no field uses it; it is there all the same
  EXPECT_EQ(type->value(0)->name(), "MICRO_SEG_POLICY_TYPE_GLOBAL");
  EXPECT_EQ(type->value(0)->number(), 1);
  EXPECT_EQ(type->value(1)->name(), "MICRO_SEG_POLICY_TYPE_LOCAL");
  EXPECT_EQ(type->value(1)->number(), 2);

  const FileDescriptor* file = type->file();
  EXPECT_EQ(file->name(), "micro_segmentation3.proto");
  EXPECT_EQ(pool->FindFileByName("micro_segmentation3.proto"), file);
  EXPECT_EQ(pool->FindFileByName("protobuf/micro_segmentation3.proto"), nullptr);
  EXPECT_EQ(file->package(), "");
  ASSERT_EQ(file->dependency_count(), 3);
  EXPECT_EQ(file->dependency(0)->name(), "options.proto");
  EXPECT_EQ(file->dependency(1)->name(), "match.proto");
  EXPECT_EQ(file->dependency(2)->name(), "se_group.proto");
  // Its imports are the library's own files, not copies.
  EXPECT_EQ(file->dependency(2), IptableRuleProtocol_descriptor()->file());
  EXPECT_TRUE(file->options().java_generic_services());
  EXPECT_FALSE(file->options().cc_generic_services());
  EXPECT_EQ(file->service_count(), 0);

  // Twelve messages with 71 fields, none required, and two enums, in order.
  std::vector<std::string> names;
  int fields = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    names.push_back(d->name());
    fields += d->field_count();
    for (int j = 0; j < d->field_count(); ++j)
      EXPECT_FALSE(d->field(j)->is_required()) << d->field(j)->full_name();
  }
  for (int i = 0; i < file->enum_type_count(); ++i) names.push_back(file->enum_type(i)->name());
  EXPECT_EQ(names, std::vector<std::string>(std::begin(kTypeNames), std::end(kTypeNames)));
  EXPECT_EQ(fields, 71);

  // The schema is not part of the library's list of files.
  for (const auto& f : kuv::schemas::kSchemaFiles) EXPECT_NE(f.name, "micro_segmentation3.proto");
}

TEST(MicroSegSchema, LookupTables) {
  EXPECT_EQ(kuv::schema::GetTypeToFile("MicroSegPolicyType"), "micro_segmentation3.proto");
  for (const char* name : kTypeNames) {
    EXPECT_EQ(kuv::schema::GetTypeToFile(name), "micro_segmentation3.proto") << name;
  }
  size_t entries = 0;
  for (const auto& [type, file] : kuv::schema::PbTypeFileMap())
    entries += file == "micro_segmentation3.proto";
  EXPECT_EQ(entries, std::size(kTypeNames));
  // No entry in the message-options table, although five messages set options.
  for (const char* name : kTypeNames)
    EXPECT_FALSE(kuv::schema::PbMessageOptionsMap().contains(name)) << name;
  EXPECT_FALSE(kuv::schema::HasMessageOption("GlobalMicroSegPolicyRule", "key"));
  EXPECT_FALSE(kuv::schema::HasMessageOption("GlobalMicroSegPolicy", "m_aci_schema_tag"));
  EXPECT_EQ(GlobalMicroSegPolicyRule::descriptor()->options().GetExtension(key), "index");
}

TEST(MicroSegSchema, DefaultsOfAFreshRule) {
  GlobalMicroSegPolicyRule rule;
  EXPECT_TRUE(rule.include_vip());
  EXPECT_EQ(rule.action(), 1);
  EXPECT_EQ(rule.action(), MICRO_SEG_POLICY_ACTION_TYPE_ALLOW);
  EXPECT_FALSE(rule.log());
  EXPECT_FALSE(rule.include_src_servers());
  EXPECT_FALSE(rule.include_dst_servers());
  EXPECT_EQ(rule.index(), 0u);
  EXPECT_EQ(rule.proto_size(), 0);
  EXPECT_FALSE(rule.has_include_vip() || rule.has_action());
  EXPECT_EQ(rule.SerializeAsString(), "");
  // include_vip and the bools declare their defaults; action declares none.
  EXPECT_TRUE(rule.GetDescriptor()->FindFieldByName("include_vip")->has_default_value());
  EXPECT_TRUE(rule.GetDescriptor()->FindFieldByName("log")->has_default_value());
  EXPECT_FALSE(rule.GetDescriptor()->FindFieldByName("action")->has_default_value());

  MicroSegConfiguration config;
  EXPECT_TRUE(config.enforce_kms_wl());
  config.set_enforce_kms_wl(false);
  EXPECT_EQ(Hex(config.SerializeAsString()), "08 00");
  EXPECT_TRUE(AppMicroSegIncomingPolicyRule().include_vip());
  EXPECT_EQ(AppMicroSegOutgoingPolicyRule().action(), MICRO_SEG_POLICY_ACTION_TYPE_ALLOW);
}

// The outgoing rule declares src_match (6) before dst_match (5); the wire
// writes by number.
TEST(MicroSegSchema, OutgoingRuleFieldOrder) {
  const Descriptor* d = AppMicroSegOutgoingPolicyRule::descriptor();
  std::vector<std::pair<std::string, int>> declared;
  for (int i = 0; i < d->field_count(); ++i)
    declared.emplace_back(d->field(i)->name(), d->field(i)->number());
  EXPECT_THAT(
      declared,
      ::testing::ElementsAre(
          std::pair<std::string, int>{"name", 2}, std::pair<std::string, int>{"index", 3},
          std::pair<std::string, int>{"enable", 4}, std::pair<std::string, int>{"src_match", 6},
          std::pair<std::string, int>{"dst_match", 5}, std::pair<std::string, int>{"proto", 7},
          std::pair<std::string, int>{"action", 8}, std::pair<std::string, int>{"log", 9}));
  EXPECT_EQ(d->FindFieldByName("src_match")->message_type(), AppSelfMatchTarget::descriptor());
  EXPECT_EQ(d->FindFieldByName("dst_match")->message_type(), AppDstMatchTarget::descriptor());

  AppMicroSegOutgoingPolicyRule rule;
  rule.mutable_src_match();
  rule.mutable_dst_match();
  EXPECT_EQ(Hex(rule.SerializeAsString()), "2A 00 32 00");
  // The incoming and global rules keep number order.
  EXPECT_EQ(AppMicroSegIncomingPolicyRule::descriptor()->field(3)->name(), "src_match");
  EXPECT_EQ(AppMicroSegIncomingPolicyRule::descriptor()->field(3)->number(), 5);
}

TEST(MicroSegSchema, ProtocolListsAndImportedRequiredFields) {
  GlobalMicroSegPolicyRule rule;
  rule.add_proto(PROTO_TCP);
  rule.add_proto(PROTO_UDP);
  EXPECT_EQ(Hex(rule.SerializeAsString()), "38 01 38 02");  // one tag per value
  GlobalMicroSegPolicyRule packed;
  ASSERT_TRUE(packed.ParseFromString(Bytes({0x3A, 0x02, 0x01, 0x02})));
  EXPECT_THAT(packed.proto(), ::testing::ElementsAre(PROTO_TCP, PROTO_UDP));

  // A present ports_match without its match_criteria fails the checking
  // parse; the partial parse accepts it.
  const std::string wire = Bytes({0x2A, 0x02, 0x10, 0x50});
  GlobalSrcMatchTarget target;
  EXPECT_FALSE(target.ParseFromString(wire));
  EXPECT_TRUE(target.ParsePartialFromString(wire));
  EXPECT_EQ(target.InitializationErrorString(), "ports_match.match_criteria");
}

TEST(MicroSegSchema, Options) {
  for (const Descriptor* d :
       {GlobalMicroSegPolicy::descriptor(), AppMicroSegIncomingPolicy::descriptor(),
        AppMicroSegOutgoingPolicy::descriptor()}) {
    SCOPED_TRACE(d->name());
    EXPECT_EQ(d->options().GetExtension(m_aci_schema_tag), ACI_MDEVCFG);
    EXPECT_EQ(d->FindFieldByName("rules")->options().GetExtension(ordered_by), "index");
    EXPECT_TRUE(d->FindFieldByName("uuid")->options().GetExtension(f_aci_skip));
    EXPECT_EQ(d->FindFieldByName("tenant_uuid")->options().GetExtension(belongs_to), "Tenant");
    EXPECT_EQ(d->FindFieldByName("tenant_uuid")->number(), 100);
    EXPECT_EQ(d->FindFieldByName("enable")->number(), 97);
  }
  for (const Descriptor* d :
       {GlobalMicroSegPolicyRule::descriptor(), AppMicroSegIncomingPolicyRule::descriptor(),
        AppMicroSegOutgoingPolicyRule::descriptor()}) {
    EXPECT_EQ(d->options().GetExtension(key), "index") << d->name();
    EXPECT_EQ(d->FindFieldByName("proto")->options().GetExtension(f_description),
              "The protocol to apply the rule to. Empty means PROTO_ALL")
        << d->name();
  }
  EXPECT_EQ(MicroSegConfiguration::descriptor()
                ->FindFieldByName("enforce_kms_wl")
                ->options()
                .GetExtension(f_description),
            "Enforce Kuv Microsegmentation Whitelist model. If false, enforce Blacklist model.");
}

// The names of the symbols that a shared object defines in its dynamic symbol
// table, read from its file (only the headers and the two sections).
std::vector<std::string> DynamicSymbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  auto read = [&](uint64_t offset, void* to, size_t size) {
    in.seekg(static_cast<std::streamoff>(offset));
    return static_cast<bool>(in.read(static_cast<char*>(to), static_cast<std::streamsize>(size)));
  };
  std::vector<std::string> names;
  Elf64_Ehdr header;
  if (!read(0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64) {
    return names;
  }
  auto section = [&](size_t i) {
    Elf64_Shdr s{};
    read(header.e_shoff + i * header.e_shentsize, &s, sizeof s);
    return s;
  };
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr dynsym = section(i);
    if (dynsym.sh_type != SHT_DYNSYM) continue;
    const Elf64_Shdr strtab = section(dynsym.sh_link);
    std::vector<Elf64_Sym> symbols(dynsym.sh_size / sizeof(Elf64_Sym));
    std::string strings(strtab.sh_size, '\0');
    if (!read(dynsym.sh_offset, symbols.data(), symbols.size() * sizeof(Elf64_Sym)) ||
        !read(strtab.sh_offset, strings.data(), strings.size())) {
      return names;
    }
    for (const Elf64_Sym& sym : symbols) {
      if (sym.st_shndx == SHN_UNDEF || sym.st_name >= strings.size())
        continue;  // defined ones only
      names.emplace_back(strings.c_str() + sym.st_name);
    }
  }
  return names;
}

TEST(MicroSegSchema, LibraryExportsNoneOfItsSymbols) {
  // The loaded libkuvmsg, wherever the build put it.
  std::string library;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        std::string_view name = info->dlpi_name == nullptr ? "" : info->dlpi_name;
        if (name.find("libkuvmsg.so") == std::string_view::npos) return 0;
        *static_cast<std::string*>(out) = name;
        return 1;
      },
      &library);
  ASSERT_FALSE(library.empty()) << "libkuvmsg.so is not loaded";

  const std::vector<std::string> symbols = DynamicSymbols(library);
  auto exported = [&](std::string_view part) {
    for (const std::string& s : symbols) {
      if (s.find(part) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(exported("6IpAddr")) << "the scan reads the symbol table";
  EXPECT_TRUE(exported("descriptor_table_se_5fgroup_2eproto"));
  EXPECT_FALSE(exported("MicroSegConfiguration"));
  EXPECT_FALSE(exported("micro_5fsegmentation3"));

  // The dynamic linker finds none of them in the library either.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(dlsym(handle, "_ZTV21MicroSegConfiguration"), nullptr);
  EXPECT_EQ(dlsym(handle, "_MicroSegConfiguration_default_instance_"), nullptr);
  dlclose(handle);
}

}  // namespace
