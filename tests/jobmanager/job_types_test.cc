/*
 * Checks the lookups keyed by job type and the SQL conditions built from lists of types. The
 * lookups give the worker count, whether a type or entry belongs to a virtual service, and the
 * period, which comes from the controller properties or a default. The conditions return SQL text
 * with numbered placeholders next to their parameters, so the tests check that both line up.
 */
#include "controller/jobmanager/job_types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller_properties.pb.h"

namespace kuv::controller::jobmanager {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(JobTypes, PoolsPerType) {
  EXPECT_EQ(AllJobTypes().size(), 20u);
  // The order is part of the check, not just the set.
  EXPECT_THAT(VsJobTypes(), ElementsAre(JOB_TYPE_VS_FULL_LOGS, JOB_TYPE_VS_METRICS_RT, JOB_TYPE_VS_UDF,
                                        JOB_TYPE_VS_ROTATE_KEYS, JOB_TYPE_DEBUGVS_PKT_CAPTURE));
  int single = 0;
  for (JobType t : AllJobTypes()) {
    // The VS types are left out of the count, so the 7 below is among the other 15 types.
    if (SubjobTypeIsVsJob(t)) continue;
    if (WorkersFor(t) == 1) ++single;
  }
  EXPECT_EQ(single, 7);
  EXPECT_EQ(WorkersFor(JOB_TYPE_TECHSUPPORT), 1);
  EXPECT_EQ(WorkersFor(JOB_TYPE_POSTGRES_STATUS), 16);
  EXPECT_EQ(WorkersFor(JOB_TYPE_SSL_CERT), 16);
}

TEST(JobTypes, VsEntryWhateverItsFirstSubjob) {
  JobEntry e;
  e.add_subjobs()->set_type(JOB_TYPE_SSL_CERT);
  EXPECT_FALSE(IsVsJob(e));
  e.add_subjobs()->set_type(JOB_TYPE_VS_ROTATE_KEYS);
  // The VS subjob is second, so the answer cannot rest on the first subjob alone.
  EXPECT_TRUE(IsVsJob(e));
  // A subjob without a type counts as the first VS type.
  JobEntry unset;
  unset.add_subjobs()->set_expires_at("2026-01-01 00:00:00");
  EXPECT_EQ(SubjobType(unset.subjobs(0)), JOB_TYPE_VS_FULL_LOGS);
  EXPECT_TRUE(IsVsJob(unset));
}

// A period of 0 and no period are different answers: 0 is a table value, nullopt means the type
// has no row.
TEST(JobTypes, PeriodsAndTheirDefaults) {
  EXPECT_EQ(PeriodTableTypes().size(), 10u);
  EXPECT_EQ(PeriodOf(JOB_TYPE_APP_PERSISTENCE, nullptr), 0u);
  EXPECT_EQ(PeriodOf(JOB_TYPE_POOL_DNS, nullptr), 60u);
  EXPECT_EQ(PeriodOf(JOB_TYPE_GSLB_SERVICE, nullptr), 60u);
  EXPECT_EQ(PeriodOf(JOB_TYPE_PKI_PROFILE, nullptr), 1440u);
  EXPECT_EQ(PeriodOf(JOB_TYPE_VS_ROTATE_KEYS, nullptr), 360u);
  EXPECT_EQ(PeriodOf(JOB_TYPE_PROCESS_LOCKED_USER_ACCOUNTS, nullptr), 1u);
  // The auth-token job is not in the table: never switched off or forced.
  EXPECT_EQ(PeriodOf(JOB_TYPE_AUTHTOKEN, nullptr), std::nullopt);
  ControllerProperties p;
  p.set_cleanup_sessions_timeout_period(30);
  p.set_dns_refresh_period(0);
  EXPECT_EQ(PeriodOf(JOB_TYPE_SESSION, &p), 30u);
  // A zero that was set explicitly is kept and does not fall back to the default of 60.
  EXPECT_EQ(PeriodOf(JOB_TYPE_POOL_DNS, &p), 0u);
  // Properties are given but this one is unset, so the default applies.
  EXPECT_EQ(PeriodOf(JOB_TYPE_CLUSTER, &p), 60u);
}

TEST(JobTypes, ConditionsBindEveryValue) {
  std::vector<JobType> all = AllJobTypes();
  all.erase(std::remove(all.begin(), all.end(), JOB_TYPE_APP_PERSISTENCE), all.end());
  const Condition c = DueCondition(all, "2026-03-07 13:05:09");
  // 19 terms and the time, each a parameter; no value in the SQL text.
  ASSERT_EQ(c.params.size(), 20u);
  // The types take $1 to $19, which leaves $20 for the time, so it has to be the last parameter.
  EXPECT_EQ(c.params.back(), "2026-03-07 13:05:09");
  EXPECT_THAT(c.sql, Not(HasSubstr("'%")));
  EXPECT_THAT(c.sql, Not(HasSubstr("2026")));
  EXPECT_THAT(c.sql, HasSubstr("CAST(json_data -> 'subjobs' AS text) LIKE $1 OR "));
  // The closing parenthesis matters: AND binds tighter than OR, so without the group the time
  // limit would apply to the last type only.
  EXPECT_THAT(c.sql, HasSubstr(") AND expires_at < $20"));
  EXPECT_THAT(c.params, Not(::testing::Contains(HasSubstr("APP\\_PERSISTENCE"))));
  // "_" matches only itself.
  EXPECT_EQ(c.params.front(), "%\"type\":\"JOB\\_TYPE\\_VS\\_FULL\\_LOGS\"%");

  // Forced jobs are picked by type alone, with no time limit and no parameter for one.
  const Condition f = ForcedCondition({JOB_TYPE_SESSION, JOB_TYPE_CLUSTER});
  EXPECT_EQ(f.sql, "CAST(json_data -> 'subjobs' AS text) LIKE $1 OR CAST(json_data -> 'subjobs' AS text) LIKE $2");
  EXPECT_THAT(f.params,
              ElementsAre("%\"type\":\"JOB\\_TYPE\\_SESSION\"%", "%\"type\":\"JOB\\_TYPE\\_CLUSTER\"%"));

  // No type left selects nothing.
  EXPECT_THAT(DueCondition({}, "t").sql, HasSubstr("(FALSE)"));
}

}  // namespace
}  // namespace kuv::controller::jobmanager
