// The CRL refresh of PKI profiles: each CRL that names a server URL is
// handed to the controller's CRL tool once its interval has passed, and the
// refreshed list takes its place in the profile. The tool runs under the
// profile's row lock, so no other writer of the profile interleaves with a
// refresh. A failed refresh keeps the CRL as it was.
#include <glog/logging.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "common.pb.h"
#include "controller/jobmanager/handlers.h"
#include "controller/jobmanager/job_time.h"
#include "controller/jobmanager/job_types.h"
#include "controller/jobmanager/object_update.h"
#include "controller/jobmanager/rpc_clients.h"
#include "controller/jobmanager/texts.h"
#include "controller_properties.pb.h"
#include "infra/envelope.h"
#include "infra/run_tool.h"
#include "rpc/kuvrpc.h"
#include "rpc_common.pb.h"
#include "rpc_request.pb.h"
#include "ssl.pb.h"
#include "ssl_rpc.pb.h"
#include "utils/log_safe.h"

namespace kuv::controller::jobmanager {

absl::StatusOr<CRL> DecodeCrlToolOutput(std::string_view output, const CRL& asked) {
  CRL refreshed;
  if (absl::Status p = infra::ProtobufParse(output, &refreshed); !p.ok()) {
    return absl::DataLossError(absl::StrFormat(kPkiBadReply, p.message()));
  }
  // Empty output parses as an empty CRL: taking it would lose the
  // configured URL and body.
  if (refreshed.server_url() != asked.server_url()) return absl::DataLossError(kPkiOtherUrl);
  return refreshed;
}

namespace {

// The refreshed CRL, or why there is none. The CRL travels as one raw
// argument, the tool's contract; an argument ends at its first 0x00 byte, so
// such a CRL cannot be handed over whole and is not handed over at all. The
// argument is logged by its length only: a CRL body is no log material.
absl::StatusOr<CRL> RunCrlTool(JobManager& jm, const JobEntry& entry, const CRL& crl) {
  const JobManager::Options& opts = jm.options();
  LOG(INFO) << kPkiCalling;
  absl::StatusOr<std::string> arg = infra::ProtobufSerialize(&crl);
  std::string shown = arg.ok() ? absl::StrFormat(kPkiCrlArgument, arg->size()) : std::string();
  LOG(INFO) << absl::StrFormat(kPkiRunning, opts.crl_interpreter, opts.crl_tool, shown);

  absl::Status failed;
  CRL refreshed;
  if (!arg.ok()) {
    failed = arg.status();
  } else if (arg->find('\0') != std::string::npos) {
    failed = absl::InvalidArgumentError(kPkiZeroByte);
  } else {
    auto run = infra::RunTool(opts.crl_interpreter, {opts.crl_tool, *arg},
                              std::chrono::milliseconds(absl::ToInt64Milliseconds(opts.crl_limit)));
    if (!run.ok()) {
      failed = run.status();
    } else if (run->exit_status != 0) {
      failed = absl::UnknownError(absl::StrFormat(kPkiExitStatus, run->exit_status));
    } else if (absl::StatusOr<CRL> read = DecodeCrlToolOutput(run->output, crl); !read.ok()) {
      failed = read.status();
    } else {
      refreshed = *std::move(read);
    }
  }
  if (!failed.ok()) {
    LOG(ERROR) << absl::StrFormat(kPkiRunError, utils::LogSafe(entry.uuid()), opts.crl_interpreter, opts.crl_tool, shown,
                                  failed.message());
    return failed;
  }
  return refreshed;
}

// Refreshes the due URL-backed CRLs of the profile in list order, records
// when each was last refreshed, and brings the entry's next run forward to
// the earliest next refresh.
void RefreshCrls(JobManager& jm, JobEntry& entry, PKIProfile& profile, absl::Time now, absl::Duration period) {
  for (CRL& crl : *profile.mutable_crls()) {
    if (crl.server_url().empty()) continue;
    // First sighting: refreshed one interval from now.
    if (crl.last_refreshed().empty()) crl.set_last_refreshed(DateToStr(now));
    auto [last, err] = DateFromStr(crl.last_refreshed());
    if (!err.ok()) LogEntryError(entry, err);  // the zero time: due now
    const absl::Duration interval = crl.has_update_interval() ? absl::Minutes(crl.update_interval()) : period;
    absl::Time base = last;
    if (last + interval < now) {
      // A failed refresh still counts as this run's attempt, so the tool is
      // not started again before the next interval.
      if (absl::StatusOr<CRL> refreshed = RunCrlTool(jm, entry, crl); refreshed.ok()) crl = *std::move(refreshed);
      base = now;
    }
    const absl::Time next = base + interval;
    if (DateFromStr(entry.expires_at()).first > next) JobManager::UpdateJobExpiry(entry, next);
    crl.set_last_refreshed(DateToStr(base));
  }
}

}  // namespace

absl::Status ProcessPkiProfileJob(JobManager& jm, JobEntry& entry) {
  const CycleState state = jm.State();
  const absl::Time now = state.now;
  const absl::Duration period = Minutes(*PeriodOf(JOB_TYPE_PKI_PROFILE, state.props.get()));

  // Re-armed first: the run's outcome only ever brings the next run forward.
  JobManager::UpdateJobExpiry(entry, now + period);
  entry.mutable_subjobs(0)->set_metadata(DateToStr(now));

  PKIProfile profile;
  absl::Status s = UpdateObjectRow<PKIProfile>(jm, "PKIProfile", entry.obj_key(), profile, [&](PKIProfile& p) {
    if (p.is_federated() && !jm.IsLeader()) {
      LOG(INFO) << absl::StrFormat(kPkiFederated, utils::LogSafe(p.name()));
    } else {
      RefreshCrls(jm, entry, p, now, period);
    }
    return absl::OkStatus();
  });
  if (!s.ok()) {
    // The service only ever learns of a profile the database holds.
    LogEntryError(entry, s);
  } else {
    RPCRequest req = ObjectRequest(profile, PKIPROFILE);
    *req.mutable_resource()->mutable_pki_profile() = profile;
    SendUpdate(*Clients().pki_profile, req);
  }
  (void)jm.CommitJobEntry(entry);  // logged
  return absl::OkStatus();
}

}  // namespace kuv::controller::jobmanager
