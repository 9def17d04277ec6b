// How a job's change of the subjobs it read lands on an entry that another
// writer changed since.
#include "controller/jobmanager/job_merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kuv::controller::jobmanager {
namespace {

// One subjob of a table row, short enough to list inline. Rows that leave out the metadata get a
// subjob with that field unset.
struct Sub {
  JobType type;
  std::string expires;
  std::string metadata = "";
};

// Every entry built here has the same name, key, tenant and entry-level expiry, so two of them
// differ only in their subjobs. The entry's expiry stays fixed whatever the subjobs say.
JobEntry Entry(const std::vector<Sub>& subs) {
  JobEntry e;
  e.set_uuid("job-1");
  e.set_name("job-1");
  e.set_obj_key("vs-1");
  e.set_tenant_uuid("admin");
  e.set_expires_at("2026-06-01 11:59:00");
  for (const Sub& s : subs) {
    SubJob* sub = e.add_subjobs();
    sub->set_type(s.type);
    sub->set_expires_at(s.expires);
    // Setting an empty string would still mark the field as present, and Shown would then print a
    // bare "#".
    if (!s.metadata.empty()) sub->set_metadata(s.metadata);
  }
  return e;
}

// Keeps the order of the subjobs, so a comparison of two lists checks order as well as content.
// Fields of the entry itself do not appear and need their own checks.
std::vector<std::string> Shown(const JobEntry& e) {
  std::vector<std::string> out;
  for (const SubJob& s : e.subjobs()) {
    out.push_back(JobType_Name(s.type()) + "@" + s.expires_at() + (s.has_metadata() ? "#" + s.metadata() : ""));
  }
  return out;
}

// In the rows, kDue is mostly what the job read, kNext its re-arm and kLater a time that fits
// neither, which tells the writers apart.
constexpr char kDue[] = "2026-06-01 11:59:00";
constexpr char kNext[] = "2026-06-01 13:00:00";
constexpr char kLater[] = "2026-06-01 12:10:00";

// Each row is a three-way merge: as_read is the common base, result is the job's side and stored
// is the other writer's side.
TEST(JobMergeTest, OnlyTheJobsChangeOfWhatItReadLands) {
  struct Case {
    const char* name;
    std::vector<Sub> as_read;
    // An empty list is not the same as none: it is an entry the job kept but left without subjobs,
    // and it reaches the merge as a pointer to an entry rather than null.
    std::optional<std::vector<Sub>> result;  // none: the delete
    std::vector<Sub> stored;
    std::vector<std::string> want;
    // These count changes, not subjobs. In the row where a subjob was removed by another writer,
    // dropping the full logs applies and re-arming the key rotation is superseded, giving 1 and 1.
    // Subjobs kept as read count in neither.
    int applied, superseded;
    // Tells apart two rows with the same counts of 0 and 1: stored at kNext equals the job's own
    // result, while stored at kLater is somebody else's value.
    bool already;
  };
  // The wanted subjobs follow the order of stored, not of result: the last row's result names the
  // packet capture first, yet it comes out second. That row's 3 applied changes are one removal
  // and two rewrites.
  const Case cases[] = {
      {"nobody else wrote: the re-arm as the job gave it",
       {{JOB_TYPE_SESSION, kDue}}, std::vector<Sub>{{JOB_TYPE_SESSION, kNext}}, {{JOB_TYPE_SESSION, kDue}},
       {"JOB_TYPE_SESSION@2026-06-01 13:00:00"}, 1, 0, false},
      {"a subjob added meanwhile stays when the job's own goes",
       {{JOB_TYPE_VS_FULL_LOGS, kDue}}, std::vector<Sub>{},
       {{JOB_TYPE_VS_FULL_LOGS, kDue}, {JOB_TYPE_VS_METRICS_RT, kLater}},
       {"JOB_TYPE_VS_METRICS_RT@2026-06-01 12:10:00"}, 1, 0, false},
      {"the delete removes what the job read, not what was added",
       {{JOB_TYPE_SEGROUP_METRICS_RT, kDue}}, std::nullopt,
       {{JOB_TYPE_SEGROUP_METRICS_RT, kDue}, {JOB_TYPE_SEGROUP_METRICS_RT, kLater}},
       {"JOB_TYPE_SEGROUP_METRICS_RT@2026-06-01 12:10:00"}, 1, 0, false},
      {"a subjob another writer rewrote is left as it wrote it",
       {{JOB_TYPE_SESSION, kDue}}, std::vector<Sub>{{JOB_TYPE_SESSION, kNext}}, {{JOB_TYPE_SESSION, kLater}},
       {"JOB_TYPE_SESSION@2026-06-01 12:10:00"}, 0, 1, false},
      {"a subjob another writer removed is not brought back",
       {{JOB_TYPE_VS_ROTATE_KEYS, kDue}, {JOB_TYPE_VS_FULL_LOGS, kDue}},
       std::vector<Sub>{{JOB_TYPE_VS_ROTATE_KEYS, kNext}}, {{JOB_TYPE_VS_FULL_LOGS, kDue}}, {}, 1, 1, false},
      {"a write that landed already finds its change stored",
       {{JOB_TYPE_SESSION, kDue}}, std::vector<Sub>{{JOB_TYPE_SESSION, kNext}}, {{JOB_TYPE_SESSION, kNext}},
       {"JOB_TYPE_SESSION@2026-06-01 13:00:00"}, 0, 1, true},
      {"subjobs kept as read stay whatever the other writer did to them",
       {{JOB_TYPE_NSP_RULE, kDue, "a"}, {JOB_TYPE_NSP_RULE, kLater, "b"}},
       std::vector<Sub>{{JOB_TYPE_NSP_RULE, kLater, "b"}},
       {{JOB_TYPE_NSP_RULE, kLater, "b2"}, {JOB_TYPE_NSP_RULE, kDue, "a"}, {JOB_TYPE_NSP_RULE, kLater, "c"}},
       {"JOB_TYPE_NSP_RULE@2026-06-01 12:10:00#b2", "JOB_TYPE_NSP_RULE@2026-06-01 12:10:00#c"}, 1, 0, false},
      {"two equal subjobs read, one removed: one of the two stored goes",
       {{JOB_TYPE_NSP_RULE, kDue, "a"}, {JOB_TYPE_NSP_RULE, kDue, "a"}},
       std::vector<Sub>{{JOB_TYPE_NSP_RULE, kDue, "a"}},
       {{JOB_TYPE_NSP_RULE, kDue, "a"}, {JOB_TYPE_NSP_RULE, kDue, "a"}},
       {"JOB_TYPE_NSP_RULE@2026-06-01 11:59:00#a"}, 1, 0, false},
      {"a rewrite is matched by type, whatever the order of the result",
       {{JOB_TYPE_VS_FULL_LOGS, kDue}, {JOB_TYPE_VS_ROTATE_KEYS, kDue}, {JOB_TYPE_DEBUGVS_PKT_CAPTURE, kDue}},
       std::vector<Sub>{{JOB_TYPE_DEBUGVS_PKT_CAPTURE, kLater}, {JOB_TYPE_VS_ROTATE_KEYS, kNext}},
       {{JOB_TYPE_VS_FULL_LOGS, kDue}, {JOB_TYPE_VS_ROTATE_KEYS, kDue}, {JOB_TYPE_DEBUGVS_PKT_CAPTURE, kDue}},
       {"JOB_TYPE_VS_ROTATE_KEYS@2026-06-01 13:00:00", "JOB_TYPE_DEBUGVS_PKT_CAPTURE@2026-06-01 12:10:00"}, 3, 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JobEntry as_read = Entry(c.as_read);
    std::optional<JobEntry> result;
    if (c.result.has_value()) result = Entry(*c.result);
    JobEntry stored = Entry(c.stored);
    // Both as_read and result still carry "job-1", so finding this name in the merged entry shows
    // that it was taken from stored.
    stored.set_name("renamed by the other writer");
    const MergedEntry m = MergeJobChange(as_read, result.has_value() ? &*result : nullptr, stored);
    EXPECT_EQ(Shown(m.entry), c.want);
    EXPECT_EQ(m.entry.name(), "renamed by the other writer");
    EXPECT_EQ(m.applied, c.applied);
    EXPECT_EQ(m.superseded, c.superseded);
    EXPECT_EQ(m.already_stored, c.already);
    // Superseded changes alone leave nothing to write, even when the job did change something.
    EXPECT_EQ(m.changed, c.applied > 0);
  }
}

// The same entry serves as what was read and as the result, so the job's own difference is empty.
TEST(JobMergeTest, AJobThatChangedNothingHasNothingToWrite) {
  const JobEntry e = Entry({{JOB_TYPE_VS_ROTATE_KEYS, kDue}, {JOB_TYPE_VS_UDF, kLater, "3"}});
  JobEntry stored = e;
  // Makes stored differ from what was read, so no_change has to come from comparing the job's two
  // sides and not from stored.
  stored.add_subjobs()->set_type(JOB_TYPE_VS_METRICS_RT);
  const MergedEntry m = MergeJobChange(e, &e, stored);
  EXPECT_TRUE(m.no_change);
  EXPECT_FALSE(m.changed);
  // The two subjobs that were read plus the one added meanwhile.
  EXPECT_EQ(m.entry.subjobs_size(), 3);
}

}  // namespace
}  // namespace kuv::controller::jobmanager
