// Controller management schemas: the CLI records (cli_internal), the file
// service requests (fileservice) and the tech-support records (tech_support),
// and the frames of the user model, version and core-manager schemas.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli_internal.pb.h"
#include "cluster_version.pb.h"
#include "django_internal.pb.h"
#include "fileservice.pb.h"
#include "log_core_manager_grpc.pb.h"
#include "options.pb.h"
#include "schema_test_support.h"
#include "tech_support.pb.h"

namespace {

using namespace kuv::testing::schema;

const FrameRules kPlain{.proto2 = true,
                        .no_file_options = true,
                        .no_nested_enums = true,
                        .no_oneofs = true,
                        .fields_in_number_order = true};

TEST(ControllerMgmtFiles, Frames) {
  ExpectFileFrame(FileFrame{"cli_internal.proto",
                            {"options.proto"},
                            {"TerminalSettings", "DebugShowSe", "DebugShowVirtualService", "SwitchToTenant",
                             "SwitchToCloud", "TechSupportGenericFilter", "TechSupportFilter",
                             "CloudConnectorUserTestParams", "SSLKeyAndCertificateDisplayFilter", "UploadTechSupport"},
                            {"TerminalLength", "TerminalMode", "TerminalOutput", "LinuxCommandLineOutput"}},
                  kPlain);
  ExpectFileFrame(FileFrame{"fileservice.proto",
                            {"options.proto", "gslb.proto"},
                            {"FileServiceRequest", "FileServiceCopy", "ExportConfiguration", "ExportVirtualService",
                             "ImportConfiguration", "ShowConfiguration", "ShowRunningConfig",
                             "GenerateKuvConfigFromBigIP", "ExportSeOVA", "FileServiceUpload",
                             "GslbGeoFileServiceUpload", "ShowPcap", "ShowStackTrace", "ShowCore", "AdminKey"},
                            {}},
                  kPlain);
  ExpectFileFrame(FileFrame{"tech_support.proto",
                            {"options.proto"},
                            {"TechSupportVirtualService", "TechSupportServiceEngine", "TechSupportGslb",
                             "TechSupportStatus"},
                            {}},
                  kPlain);
  for (const char* file : {"cli_internal.proto", "fileservice.proto", "tech_support.proto"}) {
    const FileDescriptor* f = File(file);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < f->message_type_count(); ++i) {
      const google::protobuf::Descriptor* d = f->message_type(i);
      EXPECT_EQ(d->options().ByteSizeLong(), 0u) << d->name();
      for (int j = 0; j < d->field_count(); ++j) {
        EXPECT_NE(d->field(j)->type(), google::protobuf::FieldDescriptor::TYPE_MESSAGE) << d->field(j)->full_name();
      }
    }
  }
  // ShowCore repeats ShowStackTrace field for field, options included.
  google::protobuf::DescriptorProto core, stack;
  Type("ShowCore")->CopyTo(&core);
  Type("ShowStackTrace")->CopyTo(&stack);
  stack.set_name("ShowCore");
  EXPECT_EQ(core.SerializeAsString(), stack.SerializeAsString());
}

TEST(ControllerMgmtFiles, DeclaredDefaults) {
  EXPECT_EQ(DeclaredDefaults("cli_internal.proto"),
            (std::map<std::string, std::string>{{"TerminalSettings.session_timeout", "15"},
                                                {"TerminalSettings.command_timeout", "300"}}));
  EXPECT_EQ(DeclaredDefaults("fileservice.proto"),
            (std::map<std::string, std::string>{{"ExportConfiguration.full_system", "false"},
                                                {"ExportConfiguration.recurse", "false"},
                                                {"ExportConfiguration.skip_default", "false"},
                                                {"ExportVirtualService.include_certs", "false"},
                                                {"ImportConfiguration.force_mode", "true"},
                                                {"ImportConfiguration.ignore_uuid", "false"}}));
  EXPECT_EQ(DeclaredDefaults("tech_support.proto"), (std::map<std::string, std::string>{}));
}

// Option values the records single out (AllOptions lists them in number order).
TEST(ControllerMgmtFiles, FieldOptions) {
  struct Case {
    const char* message;
    const char* field;
    const char* options;
  };
  const Case cases[] = {
      {"TerminalSettings", "session_timeout", "units=MIN"},
      {"TerminalSettings", "command_timeout", "units=SEC"},
      {"SwitchToTenant", "tenant", "belongs_to=Tenant"},
      {"SwitchToCloud", "cloud", "belongs_to=Cloud"},
      {"TechSupportFilter", "se_group_name", "hyperlink_to=ServiceEngineGroup"},
      {"TechSupportFilter", "cloud_name", "hyperlink_to=Cloud"},
      {"TechSupportFilter", "duration",
       "f_description=filter events based on the duration m=minutes, h/H=hour, d/D=day, w/W=week"},
      {"SSLKeyAndCertificateDisplayFilter", "export_key",
       "f_description=Set export_key to export the private key. By default, the private key is not exported"},
      {"UploadTechSupport", "case_number", "f_description=Case# to which this tech support will be uploaded to."},
      {"ExportConfiguration", "tenant_uuid", "refers_to=Tenant"},
      {"ExportConfiguration", "skip_default", "introduced_in=17.1.9,17.2.3"},
      {"ImportConfiguration", "file", "f_cli_completion=uri_completion"},
      {"ShowRunningConfig", "obj_type", "f_cli_completion=obj_type_completion"},
      {"FileServiceUpload", "filename", "f_cli_completion=uri_completion"},
      {"GslbGeoFileServiceUpload", "filename",
       "f_description=Gslb GeoDb File's name, introduced_in=17.1.1, f_cli_completion=uri_completion"},
      {"GslbGeoFileServiceUpload", "format", "f_description=Gslb GeoDb File's format, introduced_in=17.1.1"},
      {"GenerateKuvConfigFromBigIP", "virtualservername",
       "f_description=Convert virtualserver. Name is of the form /partition/virtualservername e.g. "
       "/Common/WebVS"},
      {"TechSupportGslb", "portal_token", "f_description=Token used to securely connect to Kuv Portal."},
      {"TechSupportStatus", "errors",
       "f_description=Error logged during tech-support collection., introduced_in=17.2.12, 18.1.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    EXPECT_EQ(AllOptions(Type(c.message)->FindFieldByName(c.field)->options()), c.options);
  }
}

// --------------------------------------------------------------------------
// cli_internal

TEST(CliInternal, EnumsAndTheirTexts) {
  EXPECT_EQ(ValidIn(::TerminalLength_IsValid, -1, 4), (std::vector<int>{1, 2}));
  EXPECT_EQ(ValidIn(::TerminalMode_IsValid, -1, 5), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ValidIn(::TerminalOutput_IsValid, -1, 4), (std::vector<int>{1, 2}));
  EXPECT_EQ(ValidIn(::LinuxCommandLineOutput_IsValid, -1, 4), (std::vector<int>{1, 2}));

  struct Value {
    const google::protobuf::EnumDescriptor* type;
    int number;
    const char* name;
    const char* options;
  };
  const Value values[] = {
      {::TerminalLength_descriptor(), 1, "TERMINAL_LENGTH_INFINITE", ""},
      {::TerminalLength_descriptor(), 2, "TERMINAL_LENGTH_AUTO", ""},
      {::TerminalMode_descriptor(), 1, "INTERACTIVE", "text=Interactive , e_description=Terminal Mode Interactive"},
      {::TerminalMode_descriptor(), 2, "SCRIPT", "text=Script, e_description=Terminal Mode Script"},
      {::TerminalMode_descriptor(), 3, "LINUX_COMMAND_LINE",
       "text=Linux Command Line, e_description=Linux Command Line Uses <command> -<parameter> <value> Format"},
      {::TerminalOutput_descriptor(), 1, "BRIEF", "text=Brief, e_description=Brief output with defaults"},
      {::TerminalOutput_descriptor(), 2, "DETAILED", "text=Detailed, e_description=Detailed output including defaults"},
      {::LinuxCommandLineOutput_descriptor(), 1, "SINGLE_LINE", "text=SingleLine, e_description=Single Line Output"},
      {::LinuxCommandLineOutput_descriptor(), 2, "MULTI_LINE", "text=MultiLine, e_description=Multi Line Output"},
  };
  for (const Value& v : values) {
    SCOPED_TRACE(v.name);
    const google::protobuf::EnumValueDescriptor* value = v.type->FindValueByNumber(v.number);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->name(), v.name);
    EXPECT_EQ(value->index(), v.number - 1);
    EXPECT_EQ(AllOptions(value->options()), v.options);
  }
  EXPECT_EQ(::TerminalMode_descriptor()->value(0)->options().GetExtension(text).size(), 12u);
}

TEST(CliInternal, TerminalSettingsDefaultsAndEncoding) {
  auto empty = Parse("TerminalSettings", "");
  const auto& s = dynamic_cast<const ::TerminalSettings&>(*empty);
  EXPECT_EQ(s.length(), ::TERMINAL_LENGTH_INFINITE);
  EXPECT_EQ(s.session_timeout(), 15);
  EXPECT_EQ(s.mode(), ::INTERACTIVE);
  EXPECT_EQ(s.output(), ::BRIEF);
  EXPECT_EQ(s.linux_cmd_output(), ::SINGLE_LINE);
  EXPECT_EQ(s.command_timeout(), 300);
  EXPECT_FALSE(s.has_session_timeout());
  EXPECT_EQ(Wire(s), "");

  ::TerminalSettings t;
  t.set_session_timeout(15);
  EXPECT_EQ(Wire(t), "20 0F");
  t.Clear();
  EXPECT_FALSE(t.has_session_timeout());
  EXPECT_EQ(t.session_timeout(), 15);
  t.set_command_timeout(300);
  t.set_mode(::LINUX_COMMAND_LINE);
  EXPECT_EQ(Wire(t), "30 03 48 AC 02");

  auto unknown = Parse("TerminalSettings", "38 03 30 03");
  const auto& u = dynamic_cast<const ::TerminalSettings&>(*unknown);
  EXPECT_FALSE(u.has_output());
  EXPECT_EQ(u.output(), ::BRIEF);
  EXPECT_EQ(u.mode(), ::LINUX_COMMAND_LINE);
  EXPECT_THAT(UnknownVarints(u, 7), ElementsAre(3u));
  EXPECT_EQ(Wire(u), "30 03 38 03");
}

TEST(CliInternal, RequiredFields) {
  ::DebugShowSe show;
  EXPECT_FALSE(show.ParseFromString(Unhex("10 01")));
  EXPECT_TRUE(show.ParsePartialFromString(Unhex("10 01")));
  EXPECT_FALSE(show.has_name());
  show.set_name("");
  EXPECT_TRUE(show.IsInitialized());
  EXPECT_EQ(Wire(show), "0A 00 10 01");
  EXPECT_FALSE(Make("UploadTechSupport", "portal_token: 't'")->IsInitialized());
  EXPECT_TRUE(Make("UploadTechSupport", "case_number: 'c'")->IsInitialized());
  EXPECT_FALSE(Make("SwitchToTenant", "")->IsInitialized());
  EXPECT_FALSE(Make("SwitchToCloud", "")->IsInitialized());
  EXPECT_TRUE(Make("TechSupportFilter", "")->IsInitialized());
  ::SSLKeyAndCertificateDisplayFilter filter;
  filter.set_export_key(false);
  EXPECT_EQ(Wire(filter), "08 00");
}

// --------------------------------------------------------------------------
// fileservice

TEST(FileService, DefaultsPresenceAndEncodings) {
  auto import = Parse("ImportConfiguration", "0A 01 61");
  const auto& i = dynamic_cast<const ::ImportConfiguration&>(*import);
  EXPECT_TRUE(i.force_mode());
  EXPECT_FALSE(i.ignore_uuid());
  EXPECT_FALSE(i.has_force_mode());
  ::ImportConfiguration off;
  off.set_file("a");
  off.set_force_mode(false);
  EXPECT_EQ(Wire(off), "0A 01 61 10 00");
  off.Clear();
  EXPECT_TRUE(off.force_mode());

  ::GslbGeoFileServiceUpload upload;
  upload.set_filename("g");
  EXPECT_EQ(upload.format(), ::GSLB_GEODB_FILE_FORMAT_KUV);
  upload.set_format(::GSLB_GEODB_FILE_FORMAT_MAXMIND_CITY);
  EXPECT_EQ(Wire(upload), "0A 01 67 10 02");
  for (const char* n : {"00", "03"}) {
    auto bad = Parse("GslbGeoFileServiceUpload", std::string("10 ") + n + " 0A 01 67");
    EXPECT_FALSE(dynamic_cast<const ::GslbGeoFileServiceUpload&>(*bad).has_format());
    EXPECT_EQ(Wire(*bad), std::string("0A 01 67 10 ") + n);
  }

  auto all = Make("ExportConfiguration",
                  "skip_default: true recurse: true tenant_uuid: 't' search: 's' obj_type: 'o' full_system: true "
                  "file: 'f'");
  EXPECT_EQ(Wire(*all), "0A 01 66 10 01 1A 01 6F 22 01 73 2A 01 74 30 01 38 01");

  auto vs = Make("ExportVirtualService", "file: 'f'");
  EXPECT_FALSE(vs->IsInitialized());
  auto vs2 = Make("ExportVirtualService", "file: 'f' name: 'n'");
  EXPECT_EQ(Wire(*vs2), "0A 01 66 12 01 6E");
  EXPECT_FALSE(Make("FileServiceCopy", "source: 's'")->IsInitialized());
  EXPECT_TRUE(Make("GenerateKuvConfigFromBigIP", "bigip_ip_addr: '1.2.3.4'")->IsInitialized());

  auto show = Parse("ShowConfiguration", "08 01");
  EXPECT_TRUE(show->IsInitialized());
  EXPECT_EQ(Wire(*show), "08 01");

  for (const char* type : {"ShowStackTrace", "ShowCore"}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(Make(type, "filename: 'f' portal_token: 'p'")->IsInitialized());
    EXPECT_TRUE(Make(type, "case_number: 'c'")->IsInitialized());
  }
}

// --------------------------------------------------------------------------
// tech_support

TEST(TechSupport, RequestsAndStatus) {
  for (const char* type : {"TechSupportVirtualService", "TechSupportServiceEngine", "TechSupportGslb"}) {
    SCOPED_TRACE(type);
    std::unique_ptr<google::protobuf::Message> m = Make(type, "");
    EXPECT_FALSE(m->ParseFromString(Unhex("0A 01 75 12 01 74")));
    EXPECT_TRUE(m->ParsePartialFromString(Unhex("0A 01 75 12 01 74")));
    EXPECT_FALSE(m->IsInitialized());
    EXPECT_EQ(Wire(*Make(type, "case_number: 'c'")), "1A 01 63");
    EXPECT_EQ(Wire(*Make(type, "case_number: ''")), "1A 00");
  }

  ::TechSupportStatus status;
  EXPECT_TRUE(status.IsInitialized());
  EXPECT_EQ(Wire(status), "");
  status.add_errors("a");
  status.add_errors("b");
  status.set_status("s");
  EXPECT_EQ(Wire(status), "22 01 73 3A 01 61 3A 01 62");

  ::TechSupportStatus target;
  target.add_errors("x");
  target.set_level("l");
  target.set_key("k");
  ::TechSupportStatus source;
  source.add_errors("");
  source.set_level("m");
  target.MergeFrom(source);
  EXPECT_THAT(target.errors(), ElementsAre("x", ""));
  EXPECT_EQ(target.level(), "m");
  EXPECT_EQ(target.key(), "k");
  EXPECT_EQ(Wire(source), "12 01 6D 3A 00");
}

// --------------------------------------------------------------------------
// The user model, version and core-manager schemas

TEST(ControllerMgmtFiles, UserModelVersionAndCoreManagerFrames) {
  const FileDescriptor* django = File("django_internal.proto");
  ASSERT_NE(django, nullptr);
  EXPECT_THAT(Imports(django), ElementsAre("options.proto", "common.proto"));
  EXPECT_THAT(MessageNames(django),
              ElementsAre("Permission", "Role", "UserActivity", "UserRole", "UserAccountProfile", "User"));
  EXPECT_EQ(django->options().ByteSizeLong(), 0u);

  const FileDescriptor* version = File("cluster_version.proto");
  ASSERT_NE(version, nullptr);
  EXPECT_THAT(Imports(version), ElementsAre("options.proto"));
  EXPECT_THAT(MessageNames(version), ElementsAre("ClusterVersion", "ControllerVersion", "SeVersion"));

  // The core manager is a gRPC schema: a service, no generic services.
  const FileDescriptor* core = File("log_core_manager_grpc.proto");
  ASSERT_NE(core, nullptr);
  EXPECT_THAT(Imports(core), ElementsAre("options.proto", "common.proto", "syserr.proto"));
  EXPECT_THAT(MessageNames(core), ElementsAre("StackTraceInfo", "CoreInfo", "CoreStatus", "CoreHistoryInfo",
                                              "CoreHistory", "CorePurgeInfo", "CorePurge"));
  ASSERT_EQ(core->service_count(), 1);
  EXPECT_EQ(core->service(0)->name(), "LogCoreManagerGrpcService");
  EXPECT_FALSE(core->options().cc_generic_services());
}

TEST(ControllerMgmtFiles, StoredUserRecords) {
  const google::protobuf::Descriptor* role = Type("Role");
  EXPECT_EQ(AllOptions(role->options()), "m_must=RoleCheck");
  EXPECT_THAT(kuv::testing::schema::DeclaredNumbers(role), ElementsAre(1, 2, 3, 100));
  EXPECT_EQ(AllOptions(role->FindFieldByName("tenant_uuid")->options()), "belongs_to=Tenant, f_aci_skip=true");
  EXPECT_EQ(role->FindFieldByName("privileges")->message_type()->name(), "Permission");
  EXPECT_FALSE(Make("Role", "uuid: 'u' name: 'n'")->IsInitialized());
  EXPECT_EQ(Wire(*Make("Role", "tenant_uuid: 't' uuid: 'u' name: 'n'")), "0A 01 75 12 01 6E A2 06 01 74");

  EXPECT_EQ(AllOptions(Type("UserActivity")->options()), "m_skip_datastore=true");
  EXPECT_EQ(AllOptions(Type("UserAccountProfile")->options()), "m_skip_datastore=true");
  ::UserActivity activity;
  EXPECT_EQ(activity.failed_login_attempts(), 0u);
  activity.set_last_login_timestamp("2020-01-02 03:04:05");
  activity.set_failed_login_attempts(2);
  EXPECT_EQ(Wire(activity), "20 02 32 13 32 30 32 30 2D 30 31 2D 30 32 20 30 33 3A 30 34 3A 30 35");
  ::UserAccountProfile profile;
  EXPECT_EQ(profile.max_login_failure_count(), 3u);
  EXPECT_EQ(profile.account_lock_timeout(), 30u);
  EXPECT_EQ(Wire(profile), "");
  profile.set_account_lock_timeout(30);
  EXPECT_EQ(Wire(profile), "28 1E");
}

}  // namespace
