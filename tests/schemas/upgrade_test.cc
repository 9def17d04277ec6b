// Upgrade records (upgrade): the file frame and declaration order, the five
// enums with their declared numbers, first values read by unset fields,
// declared defaults, required-field paths, worked encodings from the upgrade
// requests, undeclared enum numbers and the field options read by the
// reference and default-filling code.

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "options.pb.h"
#include "schema_test_support.h"
#include "upgrade.pb.h"

namespace {

using namespace kuv::testing::schema;

// --------------------------------------------------------------------------
// File frame

TEST(UpgradeFile, ImportsAndDeclarationOrder) {
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName("upgrade.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "");
  EXPECT_EQ(file->service_count(), 0);
  std::vector<std::string> imports;
  for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
  EXPECT_THAT(imports, ElementsAre("options.proto", "se_group.proto"));

  std::vector<std::string> messages;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    messages.push_back(d->name());
    std::vector<const FieldDescriptor*> set;
    d->options().GetReflection()->ListFields(d->options(), &set);
    EXPECT_THAT(set, IsEmpty()) << d->name();
    EXPECT_EQ(d->oneof_decl_count(), 0) << d->name();
    EXPECT_EQ(d->nested_type_count(), 0) << d->name();
  }
  EXPECT_THAT(messages,
              ElementsAre("UpgradeTask", "ControllerUpgradeState", "SystemUpgradeService",
                          "SystemUpgradeCli", "SystemRollbackCli", "SystemUpgradeState",
                          "SystemUpgradeHistory", "SeTask", "SeGroupStatus", "SeUpgradeErrors",
                          "VsError", "SeUpgradeStatusSummary", "SeUpgradeStatusDetail",
                          "SeUpgradePreview", "SeUpgradeParams", "SeGroupUpgradeResumeParams"));
  std::vector<std::string> enums;
  for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->name());
  EXPECT_THAT(enums, ElementsAre("UpgradeState", "UpgradeTasks", "SeUpgradeState", "SeTaskStatus",
                                 "TrafficStatus"));

  EXPECT_EQ(SeGroupStatus::descriptor()->field_count(), 32);
  EXPECT_EQ(SeTask::descriptor()->field_count(), 16);
  EXPECT_EQ(SeUpgradeStatusSummary::descriptor()->field_count(), 23);
  EXPECT_EQ(SeGroupStatus::descriptor()->FindFieldByName("ha_mode")->enum_type()->full_name(),
            "HaMode");
}

// --------------------------------------------------------------------------
// Enums

TEST(UpgradeEnums, DeclaredNumbers) {
  struct Case {
    const EnumDescriptor* type;
    bool (*is_valid)(int);
    std::vector<int> numbers;
    int min, max;
  };
  const Case cases[] = {
      {UpgradeState_descriptor(), UpgradeState_IsValid, {1, 2, 3, 10, 20, 30, 40},
       UpgradeState_MIN, UpgradeState_MAX},
      {UpgradeTasks_descriptor(), UpgradeTasks_IsValid,
       {5, 10, 15, 20, 25, 26, 27, 28, 29, 30, 35, 40, 50, 60, 65, 70, 75, 77, 80, 90, 200, 280},
       UpgradeTasks_MIN, UpgradeTasks_MAX},
      {SeUpgradeState_descriptor(), SeUpgradeState_IsValid,
       {1,  2,  3,  4,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 19,
        20, 21, 22, 25, 26, 27, 28, 30, 31, 32, 33, 34, 35, 36, 37, 38},
       SeUpgradeState_MIN, SeUpgradeState_MAX},
      {SeTaskStatus_descriptor(), SeTaskStatus_IsValid, {1, 2, 3, 4}, SeTaskStatus_MIN,
       SeTaskStatus_MAX},
      {TrafficStatus_descriptor(), TrafficStatus_IsValid, {1, 2}, TrafficStatus_MIN,
       TrafficStatus_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type->name());
    EXPECT_EQ(ValidIn(c.is_valid, -1, 300), c.numbers);
    std::vector<int> declared;
    for (int i = 0; i < c.type->value_count(); ++i) declared.push_back(c.type->value(i)->number());
    EXPECT_EQ(declared, c.numbers);  // declared in ascending order
    EXPECT_EQ(c.min, c.numbers.front());
    EXPECT_EQ(c.max, c.numbers.back());
  }
  EXPECT_EQ(UpgradeState_Name(UPGRADE_COMPLETED), "UPGRADE_COMPLETED");
  UpgradeTasks task;
  ASSERT_TRUE(UpgradeTasks_Parse("COMMIT_UPGRADE", &task));
  EXPECT_EQ(task, 90);
  EXPECT_FALSE(UpgradeTasks_Parse("commit_upgrade", &task));
  EXPECT_EQ(UpgradeTasks_Name(SET_CONTROLLER_UPGRADE_COMPLETED), "SET_CONTROLLER_UPGRADE_COMPLETED");
  EXPECT_EQ(SeUpgradeState_Name(VS_MIGRATE_BACK_ERROR_RPC_FAILED),
            "VS_MIGRATE_BACK_ERROR_RPC_FAILED");
  EXPECT_EQ(static_cast<int>(VS_SCALEOUT_ERROR_SE_NOT_READY), 28);
  EXPECT_EQ(static_cast<int>(PATCH_CONTROLLER_HEALTH_CHECK), 280);
}

TEST(UpgradeEnums, UnsetFieldsReadTheFirstValue) {
  EXPECT_EQ(UpgradeTask().task(), COPY_AND_VERIFY_IMAGE);
  EXPECT_EQ(ControllerUpgradeState().state(), UPGRADE_STARTED);
  EXPECT_EQ(SeTask().status(), TASK_NOT_STARTED);
  EXPECT_EQ(SeTask().state(), SE_UPGRADE_PREVIEW);
  EXPECT_EQ(SeGroupStatus().traffic_status(), TRAFFIC_DISRUPTED);
  EXPECT_EQ(SeGroupStatus().ha_mode(), HA_MODE_SHARED_PAIR);
  EXPECT_EQ(SeUpgradeErrors().se_group_ha_mode(), HA_MODE_SHARED_PAIR);
  EXPECT_EQ(VsError().se_group_ha_mode(), HA_MODE_SHARED_PAIR);
  // No enum field of the file declares a default.
  const FileDescriptor* file = UpgradeTask::descriptor()->file();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      if (d->field(j)->type() == FieldDescriptor::TYPE_ENUM)
        EXPECT_FALSE(d->field(j)->has_default_value()) << d->field(j)->full_name();
    }
  }
}

TEST(UpgradeEnums, UndeclaredNumbersGoToUnknownFields) {
  UpgradeTask task;
  ASSERT_TRUE(task.ParseFromString(Unhex("08 03 12 01 61")));
  EXPECT_FALSE(task.has_task());
  EXPECT_EQ(task.task(), COPY_AND_VERIFY_IMAGE);
  EXPECT_EQ(Wire(task), "12 01 61 08 03");

  ControllerUpgradeState state;
  EXPECT_FALSE(state.ParseFromString(Unhex("08 01 10 04")));
  ASSERT_TRUE(state.ParsePartialFromString(Unhex("08 01 10 04")));
  EXPECT_EQ(state.InitializationErrorString(), "state");

  // 3 is no TrafficStatus, 18 no SeUpgradeState.
  SeGroupStatus group;
  ASSERT_TRUE(group.ParsePartialFromString(Unhex("30 03 78 12")));
  EXPECT_FALSE(group.has_traffic_status());
  EXPECT_FALSE(group.has_state());
  EXPECT_EQ(group.GetReflection()->GetUnknownFields(group).field_count(), 2);
}

// --------------------------------------------------------------------------
// Defaults and required fields

TEST(UpgradeRecords, DeclaredDefaults) {
  SystemUpgradeService svc;
  EXPECT_EQ(svc.image_path(), "/var/lib/kuv/upgrade_pkgs/controller.pkg");
  EXPECT_FALSE(svc.IsInitialized());
  EXPECT_EQ(svc.InitializationErrorString(), "image_path");
  svc.set_image_path("");
  EXPECT_TRUE(svc.IsInitialized());
  EXPECT_EQ(Wire(svc), "0A 00");
  svc.Clear();
  EXPECT_EQ(svc.image_path(), "/var/lib/kuv/upgrade_pkgs/controller.pkg");

  // The flags of the requests declare false; the plain flags of the command
  // line and of the records declare nothing.
  struct Case {
    const Descriptor* type;
    const char* field;
    bool declared;
  };
  const Case cases[] = {
      {SeUpgradeParams::descriptor(), "force", true},
      {SeUpgradeParams::descriptor(), "test", true},
      {SeUpgradeParams::descriptor(), "skip_suspended", true},
      {SeUpgradeParams::descriptor(), "uuid", false},
      {SeGroupUpgradeResumeParams::descriptor(), "ignore_failure", true},
      {SystemUpgradeCli::descriptor(), "suspend_on_failure", true},
      {SystemUpgradeCli::descriptor(), "patch", true},
      {SystemUpgradeCli::descriptor(), "disruptive", false},
      {SystemUpgradeCli::descriptor(), "force", false},
      {SystemUpgradeState::descriptor(), "is_patch", false},
      {ControllerUpgradeState::descriptor(), "rollback", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.type->FindFieldByName(c.field)->has_default_value(), c.declared)
        << c.type->name() << "." << c.field;
}

TEST(UpgradeRecords, RequiredFieldPaths) {
  ControllerUpgradeState cs;
  EXPECT_EQ(cs.InitializationErrorString(), "in_progress, state");

  SystemUpgradeState st;
  st.set_in_progress(true);
  st.mutable_controller_state()->set_in_progress(false);
  EXPECT_EQ(st.InitializationErrorString(), "controller_state.state");
  st.mutable_controller_state()->set_state(UPGRADE_IN_PROGRESS);
  st.mutable_se_state()->add_se_group_status()->set_se_group_uuid("g");
  EXPECT_EQ(st.InitializationErrorString(), "se_state.se_group_status[0].se_group_name");
  st.mutable_se_state()->mutable_se_group_status(0)->set_se_group_name("Default-Group");
  st.mutable_se_state()->add_se_upgrade_errors();
  EXPECT_EQ(st.InitializationErrorString(), "se_state.se_upgrade_errors[0].task");
  st.mutable_se_state()->mutable_se_upgrade_errors(0)->set_task(VS_MIGRATE_ERROR);
  st.mutable_se_state()->add_vs_errors();
  EXPECT_TRUE(st.IsInitialized());

  SystemUpgradeHistory history;
  history.add_upgrade_events()->set_in_progress(false);
  history.add_upgrade_events();
  EXPECT_EQ(history.InitializationErrorString(), "upgrade_events[1].in_progress");

  SeUpgradeStatusDetail detail;
  detail.add_tasks();
  EXPECT_TRUE(detail.IsInitialized());
  detail.mutable_summary()->add_se_group_status();
  EXPECT_EQ(detail.InitializationErrorString(),
            "summary.se_group_status[0].se_group_uuid, summary.se_group_status[0].se_group_name");

  EXPECT_EQ(SystemUpgradeCli().InitializationErrorString(), "image_path");
  EXPECT_EQ(SystemRollbackCli().InitializationErrorString(), "patch_type");
  EXPECT_TRUE(SeUpgradePreview().IsInitialized());
}

// --------------------------------------------------------------------------
// Encodings

TEST(UpgradeEncoding, WorkedByteStrings) {
  ControllerUpgradeState cs;
  cs.set_in_progress(false);
  cs.set_state(UPGRADE_STARTED);
  EXPECT_EQ(Wire(cs), "08 00 10 01");

  SeUpgradeParams params;
  EXPECT_EQ(Wire(params), "");
  params.set_rollback(false);
  EXPECT_EQ(Wire(params), "28 00");
  SeUpgradeParams back;
  ASSERT_TRUE(back.ParseFromString(Unhex("28 00")));
  EXPECT_TRUE(back.has_rollback());
  EXPECT_FALSE(back.rollback());

  params.Clear();
  params.set_skip_suspended(true);
  params.set_resume_from_suspend(true);
  params.set_patch_rollback(false);
  params.add_se_group_uuids("g1");
  EXPECT_EQ(Wire(params), "42 02 67 31 48 00 50 01 58 01");

  SeGroupUpgradeResumeParams resume;
  resume.set_ignore_failure(true);
  resume.add_se_group_uuids("a");
  resume.add_se_group_uuids("b");
  EXPECT_EQ(Wire(resume), "0A 01 61 0A 01 62 10 01");

  SystemUpgradeState st;
  st.set_patch_type("p");
  st.set_is_patch(true);
  st.set_reason("r");
  st.set_result("s");
  st.set_to_version("v");
  st.set_duration(5);
  st.set_in_progress(true);
  EXPECT_EQ(Wire(st), "08 01 70 05 82 01 01 76 8A 01 01 73 92 01 01 72 98 01 01 A2 01 01 70");

  // Summary: vs_errors (23) between se_upgrade_errors (21) and
  // se_upgrade_suspended (24).
  SeUpgradeStatusSummary sum;
  sum.add_se_upgrade_suspended("s");
  sum.add_vs_errors();
  sum.add_se_upgrade_errors()->set_task(SE_REBOOT);
  EXPECT_EQ(Wire(sum), "AA 01 02 08 09 BA 01 00 C2 01 01 73");
}

// --------------------------------------------------------------------------
// Field options

TEST(UpgradeOptions, ReferencesAndFlags) {
  struct Ref {
    const Descriptor* type;
    const char* field;
    const char* target;
  };
  const Ref refs[] = {
      {SystemUpgradeCli::descriptor(), "se_group_uuids", "ServiceEngineGroup"},
      {SeTask::descriptor(), "vs_uuid", "VirtualService"},
      {SeTask::descriptor(), "to_se_uuid", "ServiceEngine"},
      {SeGroupStatus::descriptor(), "tenant_uuid", "Tenant"},
      {SeGroupStatus::descriptor(), "se_reboot_in_progress_uuid", "ServiceEngine"},
      {SeGroupStatus::descriptor(), "vs_migrate_in_progress_uuid", "VirtualService"},
      {SeUpgradeErrors::descriptor(), "se_group_uuid", "ServiceEngineGroup"},
      {VsError::descriptor(), "tenant_uuid", "Tenant"},
      {SeUpgradeStatusSummary::descriptor(), "se_ip_missing_at_start", "ServiceEngine"},
      {SeUpgradeParams::descriptor(), "se_group_uuids", "ServiceEngineGroup"},
      {SeGroupUpgradeResumeParams::descriptor(), "se_group_uuids", "ServiceEngineGroup"},
  };
  for (const Ref& r : refs)
    EXPECT_EQ(Opts(r.type, r.field).GetExtension(hyperlink_to), r.target)
        << r.type->name() << "." << r.field;
  // Uuids without a link.
  EXPECT_FALSE(Opts(SeUpgradeParams::descriptor(), "uuid").HasExtension(hyperlink_to));
  EXPECT_FALSE(Opts(SeGroupStatus::descriptor(), "se_group_uuid").HasExtension(hyperlink_to));

  EXPECT_TRUE(Opts(SeUpgradeParams::descriptor(), "skip_suspended").GetExtension(f_internal));
  EXPECT_TRUE(Opts(SeUpgradeParams::descriptor(), "resume_from_suspend").GetExtension(f_internal));
  EXPECT_FALSE(
      Opts(SeGroupUpgradeResumeParams::descriptor(), "skip_suspended").HasExtension(f_internal));
  EXPECT_EQ(Opts(SeGroupUpgradeResumeParams::descriptor(), "se_group_uuids")
                .GetExtension(introduced_in),
            "17.1.4");

  for (const char* f : {"image_path", "patch_path"})
    EXPECT_EQ(Opts(SystemUpgradeCli::descriptor(), f).GetExtension(f_cli_completion),
              "uri_completion")
        << f;
  EXPECT_EQ(Opts(SystemRollbackCli::descriptor(), "patch_type").GetExtension(f_description),
            "specify type of rollback like controller, ui, se, full");
  EXPECT_EQ(Opts(SystemUpgradeState::descriptor(), "duration").GetExtension(units), SEC);

  // Shared help texts under other numbers.
  for (const char* f : {"suspend_on_failure", "patch"}) {
    EXPECT_EQ(Opts(SystemUpgradeCli::descriptor(), f).GetExtension(f_description),
              Opts(SeUpgradeParams::descriptor(), f).GetExtension(f_description))
        << f;
  }
  EXPECT_EQ(Opts(SeUpgradeParams::descriptor(), "suspend_on_failure").GetExtension(f_description),
            "When set to true, if there is any failure during the SE upgrade, upgrade will be "
            "suspended for this SE group and manual intervention would be needed to resume the "
            "upgrade.");
  EXPECT_EQ(Opts(SeGroupStatus::descriptor(), "se_upgrade_skip_suspended").GetExtension(f_description),
            "Service Engines that were in suspended state and were skipped upon Service Engine "
            "Group ugprade resumption");
  // Fields without a help text carry no f_description.
  EXPECT_FALSE(Opts(SeTask::descriptor(), "notes").HasExtension(f_description));
  EXPECT_FALSE(Opts(SystemUpgradeCli::descriptor(), "se_group_uuids").HasExtension(f_description));
}

}  // namespace
