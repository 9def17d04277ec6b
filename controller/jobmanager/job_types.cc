/*
 * Holds the per-type facts of jobs (period, worker count, whether a second run does harm) and
 * builds the SQL conditions that select entries by the types of their subjobs. PeriodOf and
 * PeriodTableTypes read one table, so they cannot disagree; DueCondition and ForcedCondition share
 * one pattern builder. The lists are built on first use and never freed, so the references handed
 * out stay valid for the life of the process.
 */
#include "controller/jobmanager/job_types.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "controller_properties.pb.h"

namespace kuv::controller::jobmanager {
namespace {

// The JSON text of the subjobs holds each type by its enum name.
constexpr char kTerm[] = "CAST(json_data -> 'subjobs' AS text) LIKE ";

// Holds the getter, not a value, so a period is read from whichever properties the caller passes
// at that moment.
struct Period {
  JobType type;
  uint32_t (ControllerProperties::*field)() const;
};

const std::vector<Period>& Periods() {
  static const auto* periods = new std::vector<Period>{
      {JOB_TYPE_CONSISTENCY_CHECK, &ControllerProperties::consistency_check_timeout_period},
      {JOB_TYPE_PKI_PROFILE, &ControllerProperties::process_pki_profile_timeout_period},
      {JOB_TYPE_VS_ROTATE_KEYS, &ControllerProperties::vs_key_rotate_period},
      {JOB_TYPE_POOL_DNS, &ControllerProperties::dns_refresh_period},
      {JOB_TYPE_GSLB_SERVICE, &ControllerProperties::dns_refresh_period},
      {JOB_TYPE_APP_PERSISTENCE, &ControllerProperties::persistence_key_rotate_period},
      {JOB_TYPE_PROCESS_LOCKED_USER_ACCOUNTS, &ControllerProperties::process_locked_useraccounts_timeout_period},
      {JOB_TYPE_SESSION, &ControllerProperties::cleanup_sessions_timeout_period},
      {JOB_TYPE_CLUSTER, &ControllerProperties::cluster_ip_gratuitous_arp_period},
      {JOB_TYPE_SE_SECURE_CHANNEL_CLEANUP, &ControllerProperties::secure_channel_cleanup_timeout},
  };
  return *periods;
}

// The pattern of one type: the subjob's type member as the models' JSON
// writer puts it ("type":"JOB_TYPE_SESSION", no blanks), between "%" signs,
// each "_" escaped (PostgreSQL's LIKE escapes with "\\" by default) so that
// it matches only itself. A type name inside other text of the subjobs (a
// rule name in the metadata) has its quotes escaped there and never matches.
std::string Pattern(JobType type) {
  // JOB_TYPE_SESSION gives %"type":"JOB\_TYPE\_SESSION"%. The closing quote keeps a type from
  // matching a longer name that begins with it.
  return absl::StrCat("%\"type\":\"", absl::StrReplaceAll(JobTypeText(type), {{"_", "\\_"}}), "\"%");
}

}  // namespace

// A type not listed counts as harmless, so a new type whose effects must not be made twice needs a
// case here.
bool SecondRunHarmless(JobType type) {
  switch (type) {
    case JOB_TYPE_SSL_CERT:
    case JOB_TYPE_NSP_RULE:
    case JOB_TYPE_DEBUGVS_PKT_CAPTURE:
      return false;
    default:
      return true;
  }
}

const std::vector<JobType>& AllJobTypes() {
  static const auto* all = [] {
    auto* v = new std::vector<JobType>;
    for (int i = JobType_MIN; i <= JobType_MAX; ++i) {
      // Enum numbers may have gaps; without this test they would enter the list as types that do
      // not exist.
      if (JobType_IsValid(i)) v->push_back(static_cast<JobType>(i));
    }
    return v;
  }();
  return *all;
}

const std::vector<JobType>& VsJobTypes() {
  static const auto* vs = new std::vector<JobType>{JOB_TYPE_VS_FULL_LOGS, JOB_TYPE_VS_METRICS_RT, JOB_TYPE_VS_UDF,
                                                    JOB_TYPE_VS_ROTATE_KEYS, JOB_TYPE_DEBUGVS_PKT_CAPTURE};
  return *vs;
}

bool ContainsJob(const std::vector<JobType>& types, JobType type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

bool SubjobTypeIsVsJob(JobType type) { return ContainsJob(VsJobTypes(), type); }

// An unset type reads as JOB_TYPE_VS_FULL_LOGS, so IsVsJob is true for an entry holding such a
// subjob.
JobType SubjobType(const SubJob& subjob) { return subjob.has_type() ? subjob.type() : JOB_TYPE_VS_FULL_LOGS; }

bool IsVsJob(const JobEntry& entry) {
  for (const SubJob& s : entry.subjobs()) {
    if (SubjobTypeIsVsJob(SubjobType(s))) return true;
  }
  return false;
}

// A number the enum does not know has an empty name and is written in decimal, so the text is
// never empty.
std::string JobTypeText(JobType type) {
  const std::string& name = JobType_Name(type);
  return name.empty() ? std::to_string(static_cast<int>(type)) : name;
}

int WorkersFor(JobType type) {
  switch (type) {
    case JOB_TYPE_SESSION:
    case JOB_TYPE_AUTHTOKEN:
    case JOB_TYPE_CLUSTER:
    case JOB_TYPE_SE_SECURE_CHANNEL_CLEANUP:
    case JOB_TYPE_TECHSUPPORT:
    case JOB_TYPE_CONSISTENCY_CHECK:
    case JOB_TYPE_PROCESS_LOCKED_USER_ACCOUNTS:
      return 1;
    default:
      return 16;
  }
}

const std::vector<JobType>& PeriodTableTypes() {
  static const auto* types = [] {
    auto* v = new std::vector<JobType>;
    for (const Period& p : Periods()) v->push_back(p.type);
    return v;
  }();
  return *types;
}

// Null props give the defaults of the message definition. Nullopt means the type has no row in the
// table, which is not the same as a period of 0.
std::optional<uint32_t> PeriodOf(JobType type, const ControllerProperties* props) {
  const ControllerProperties& p = props != nullptr ? *props : ControllerProperties::default_instance();
  for (const Period& period : Periods()) {
    if (period.type == type) return (p.*period.field)();
  }
  return std::nullopt;
}

// The patterns take $1 to $n and the time comes last: two types give $1 and $2, and the guard
// reads expires_at < $3. The guard keeps that number, so it must be used with the full params. The
// comparison is strict: an entry expiring exactly at now_text is not due yet.
Condition DueCondition(const std::vector<JobType>& types, const std::string& now_text) {
  Condition c;
  std::vector<std::string> terms, shown;
  for (JobType t : types) {
    c.params.push_back(Pattern(t));
    terms.push_back(absl::StrCat(kTerm, "$", c.params.size()));
    shown.push_back(absl::StrCat(kTerm, "'", Pattern(t), "'"));
  }
  c.params.push_back(now_text);
  // No type left: the condition selects nothing, as an empty OR would.
  const std::string any = terms.empty() ? "FALSE" : absl::StrJoin(terms, " OR ");
  const std::string any_shown = shown.empty() ? "FALSE" : absl::StrJoin(shown, " OR ");
  c.guard = absl::StrCat("expires_at < $", c.params.size());
  // AND binds tighter than OR, so without the parentheses the time test would apply to the last
  // type alone.
  c.sql = absl::StrCat("(", any, ") AND ", c.guard);
  c.text = absl::StrCat("(", any_shown, ") AND expires_at < '", now_text, "'");
  return c;
}

Condition ForcedCondition(const std::vector<JobType>& types) {
  Condition c;
  std::vector<std::string> terms, shown;
  for (JobType t : types) {
    c.params.push_back(Pattern(t));
    terms.push_back(absl::StrCat(kTerm, "$", c.params.size()));
    shown.push_back(absl::StrCat(kTerm, "'", Pattern(t), "'"));
  }
  // A bare OR list with no time test: a caller that joins it with AND must put it in parentheses
  // first.
  c.sql = terms.empty() ? "FALSE" : absl::StrJoin(terms, " OR ");
  c.text = absl::StrJoin(shown, " OR ");
  return c;
}

}  // namespace kuv::controller::jobmanager
