// The job type table of the job manager: which types share the VS pool, how
// many workers each pool has, which ControllerProperties period switches a
// type off or forces it, and the selection conditions built from the type
// names. Read-only; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job_db.pb.h"

class ControllerProperties;

namespace kuv::controller::jobmanager {

// Every job type in value order (1 to 20).
const std::vector<JobType>& AllJobTypes();
// The five VS job types, in the order 1, 3, 2, 12, 5.
const std::vector<JobType>& VsJobTypes();

bool SubjobTypeIsVsJob(JobType type);
// Whether any subjob of the entry has a VS type.
bool IsVsJob(const JobEntry& entry);
bool ContainsJob(const std::vector<JobType>& types, JobType type);

// The type of a subjob; an unset type counts as JOB_TYPE_VS_FULL_LOGS.
JobType SubjobType(const SubJob& subjob);
std::string JobTypeText(JobType type);

// Whether a second run of a job of this type for one due time does no harm
// (a run killed between its effects and the mark of its claim runs again):
// a cleanup asked again, an object refreshed or switched off again, keys
// rotated at most once (the rotation notes its key on its claim). Not so
// for a certificate's renewal and its events, a rule expiry (a second
// removes the next rule of the same name) and a capture's merge (a second
// merged file).
bool SecondRunHarmless(JobType type);

// Workers of the pool of a non-VS type (16, or 1 for the seven
// housekeeping types); the queue holds twice as many.
int WorkersFor(JobType type);
inline constexpr int kVsPoolWorkers = 32;
inline constexpr int kVsPoolQueue = 64;

// The period setting (minutes) of a type of the period table, from props or
// its default when props is null; nullopt for a type outside the table.
std::optional<uint32_t> PeriodOf(JobType type, const ControllerProperties* props);
// The ten types of the period table.
const std::vector<JobType>& PeriodTableTypes();

// A selection condition with its bound values ($1, $2, ...), in order.
struct Condition {
  std::string sql;
  std::vector<std::string> params;
  // The condition as the log shows it, values in place.
  std::string text;
  // A part of sql that no row can fail to evaluate (a plain column
  // comparison), so that it can be tested before the rest; "" for none.
  std::string guard;
};
// Due entries of the given types: "(" one LIKE term per type " OR " ")"
// AND expires_at < the time text.
Condition DueCondition(const std::vector<JobType>& types, const std::string& now_text);
// Entries of the given types whatever their expiry.
Condition ForcedCondition(const std::vector<JobType>& types);

}  // namespace kuv::controller::jobmanager
