// The certificate expiry job: warns before a certificate expires, marks its
// expiry status, asks the REST API server to renew a renewable certificate,
// and ends the entry once the certificate has expired or been renewed.
#include <glog/logging.h>

#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "alert/event_api.h"
#include "common.pb.h"
#include "controller/jobmanager/handlers.h"
#include "controller/jobmanager/job_time.h"
#include "controller/jobmanager/model_reads.h"
#include "controller/jobmanager/object_update.h"
#include "controller/jobmanager/ssl_plan.h"
#include "controller/jobmanager/texts.h"
#include "controller_properties.pb.h"
#include "events.pb.h"
#include "infra/db_cache.h"
#include "sdk/clients/kuv_client.h"
#include "sdk/session/session.h"
#include "se_log.pb.h"
#include "ssl.pb.h"
#include "ssl_events.pb.h"
#include "utils/log_safe.h"

namespace kuv::controller::jobmanager {
namespace {

const char* TruthText(bool b) { return b ? "true" : "false"; }

// Fills in the fields that the certificate events share and sends the message. The caller supplies
// the event id and the details that belong to it.
void RaiseSslEvent(JobManager& jm, const SSLKeyAndCertificate& cert, EventId id, EventDetails details) {
  LOG(INFO) << absl::StrFormat(kSslRaising, utils::LogSafe(cert.uuid()), utils::LogSafe(cert.name()));
  LogMessage message;
  EventLog* e = message.add_eventlogs();
  e->set_report_timestamp(alert::GetCurrTimestamp());
  e->set_event_id(id);
  e->set_obj_type(SSLKEYANDCERTIFICATE);
  e->set_module(CONFIG);
  e->set_obj_uuid(cert.uuid());
  e->set_obj_name(cert.name());
  e->set_tenant(cert.tenant_uuid());
  e->add_related_uuids("");
  *e->mutable_event_details() = std::move(details);
  // Without a configured sender the event is dropped, though the log line above has already been
  // written.
  if (jm.options().send_event) jm.options().send_event(message);
}

// An expired certificate whose renewal has just failed is reported here with 0 days left.
void RaiseExpiryWarning(JobManager& jm, const SSLKeyAndCertificate& cert, int64_t days_left) {
  LOG(INFO) << absl::StrFormat(kSslEventExpire, utils::LogSafe(cert.uuid()), utils::LogSafe(cert.name()));
  EventDetails d;
  d.mutable_ssl_expire_details()->set_name(cert.name());
  d.mutable_ssl_expire_details()->set_days_left(static_cast<uint32_t>(days_left));
  RaiseSslEvent(jm, cert, SSL_CERT_EXPIRE, std::move(d));
}

void RaiseRenewSucceeded(JobManager& jm, const SSLKeyAndCertificate& cert) {
  LOG(INFO) << absl::StrFormat(kSslEventRenewOk, utils::LogSafe(cert.uuid()), utils::LogSafe(cert.name()));
  EventDetails d;
  d.mutable_ssl_renew_details()->set_name(cert.name());
  RaiseSslEvent(jm, cert, SSL_CERT_RENEW, std::move(d));
}

void RaiseRenewFailed(JobManager& jm, const SSLKeyAndCertificate& cert, const std::string& error) {
  LOG(INFO) << absl::StrFormat(kSslEventRenewFailed, utils::LogSafe(cert.uuid()), utils::LogSafe(cert.name()));
  EventDetails d;
  d.mutable_ssl_renew_failed_details()->set_name(cert.name());
  d.mutable_ssl_renew_failed_details()->set_error(error);
  RaiseSslEvent(jm, cert, SSL_CERT_RENEW_FAILED, std::move(d));
}

// Whether the renewal request succeeded; an error when none could be made.
absl::StatusOr<bool> RenewSslCertificate(JobManager& jm, const SSLKeyAndCertificate& cert) {
  // A missing client is the one case that returns an error instead of false. No event is raised
  // for it, and the caller leaves the entry unwritten.
  std::shared_ptr<const sdk::KuvClient> client = jm.RestClient();
  if (client == nullptr || client->KuvSession == nullptr) {
    LOG(ERROR) << absl::StrFormat(kSslClientNil, utils::LogSafe(cert.uuid()));
    return absl::FailedPreconditionError(kSslClientNilError);
  }
  std::string error;
  // The uuid becomes part of the request path, so its form is checked first. A malformed one
  // counts as a failed renewal, with its event, and no request is sent.
  if (!IsUuidForm(cert.uuid())) {
    error = absl::StrFormat(kBadUuid, utils::LogSafe(cert.uuid()));
  } else {
    std::optional<std::string> body;
    sdk::Error e = client->KuvSession->PostRaw(absl::StrFormat("/api/sslkeyandcertificate/%s/renew", cert.uuid()),
                                               sdk::Payload(), &body);
    if (!e.ok()) error = e.text();
  }
  if (!error.empty()) {
    LOG(ERROR) << absl::StrFormat(kSslRenewError, error);
    RaiseRenewFailed(jm, cert, error);
    return false;
  }
  RaiseRenewSucceeded(jm, cert);
  return true;
}

}  // namespace

// Works in three stages: read the certificate and the settings, then renew or plan the next run,
// then store the status, raise the warning and re-arm or delete the entry. The early returns write
// nothing to the entry, which therefore stays due.
absl::Status ProcessSslJob(JobManager& jm, JobEntry& entry) {
  const CycleState state = jm.State();
  const absl::Time now = state.now;
  const std::string& key = entry.obj_key();
  const std::string shown_key = utils::LogSafe(key);  // the key in log lines

  auto [due, due_err] = DateFromStr(entry.expires_at());
  if (!due_err.ok()) LogEntryError(entry, due_err);
  // How late this run is: an entry due at 10:00 and handled at 10:05 gives five minutes. It is
  // taken before the entry's expiry is overwritten below.
  const absl::Duration delay = now - due;

  std::shared_ptr<infra::Db> db = jm.Database();
  if (db == nullptr) {
    LogEntryError(entry, kNoDbText);
    return absl::OkStatus();
  }
  auto row = ReadModelRow(*db, "SSLKeyAndCertificate", "\"uuid\" = $1", {key});
  // The row is dereferenced right after this, so the check has to stop a missing certificate as
  // well as a failed read.
  if (RefNotFoundOrError(row.status())) {
    LogEntryError(entry, row.status());
    return absl::OkStatus();
  }
  std::unique_ptr<SSLKeyAndCertificate> cert = MessageOf<SSLKeyAndCertificate>(**row);
  if (cert == nullptr) {
    LogEntryError(entry, "the certificate row does not decode");
    return absl::OkStatus();
  }
  // Only a certificate with a management profile is renewed; the others are just warned about
  // until they expire.
  const bool renew = !cert->certificate_management_profile_uuid().empty();

  // The job cannot run without two warning days: ends through the
  // dispatch's failure line, writing nothing, so the entry stays due.
  if (state.props == nullptr) return absl::FailedPreconditionError(kSslNoProps);
  const std::vector<uint32_t> days(state.props->ssl_certificate_expiry_warning_days().begin(),
                                   state.props->ssl_certificate_expiry_warning_days().end());
  if (days.size() < 2) return absl::FailedPreconditionError(absl::StrFormat(kSslFewDays, days.size()));
  const WarningDays w = WarningDaysOf(days);

  // The certificate's end date comes from the first subjob's metadata, not from the certificate
  // row, so the entry must hold at least one subjob.
  auto [not_after, meta_err] = DateFromStr(entry.subjobs(0).metadata());
  if (!meta_err.ok()) {
    // An unknown expiry: nothing is written or deleted on its strength.
    LogEntryError(entry, absl::StrFormat(kSslBadMetadata, meta_err.message()));
    return absl::OkStatus();
  }
  LOG(INFO) << absl::StrFormat(kSslDays, shown_key, w.start, w.renew, w.end, PlainTimeText(not_after));

  // A certificate that ends exactly now is not yet expired.
  const bool expired = not_after < now;
  int64_t days_left = expired ? 0 : DaysLeft(now, not_after);
  std::optional<SSLCertificateExpiryStatus> status =
      expired ? SSL_CERTIFICATE_EXPIRED : SSL_CERTIFICATE_EXPIRY_WARNING;
  bool should_delete = expired;
  LOG(INFO) << absl::StrFormat(kSslComputed, shown_key, days_left, SSLCertificateExpiryStatus_Name(*status),
                               TruthText(should_delete), TruthText(renew));

  // Both a failed renewal and the plan below replace this value. Only a successful renewal leaves
  // it at the zero time, and that path deletes the entry without using it.
  absl::Time next = ZeroTime();
  bool renewed = false;
  // The renewal day itself is included: with a renewal day of 7, a certificate with 7 days left is
  // renewed and one with 8 is only planned. An expired certificate has 0 days left, so a renewable
  // one is still tried.
  if (renew && days_left <= w.renew) {
    LOG(INFO) << absl::StrFormat(kSslRenewing, shown_key);
    auto request = RenewSslCertificate(jm, *cert);
    if (!request.ok()) return absl::OkStatus();  // no client: due again next cycle
    if (*request) {
      LOG(INFO) << absl::StrFormat(kSslRenewOk, shown_key);
      // Clearing the status skips both the status update and the expiry warning, which no longer
      // apply once the renewal has succeeded.
      status.reset();
      should_delete = true;
      renewed = true;
    } else {
      LOG(INFO) << absl::StrFormat(kSslRenewFailed, shown_key);
      // Tried again in an hour. The entry is kept even when the certificate has already expired,
      // since deleting it would end the retries.
      next = now + absl::Hours(1);
      should_delete = false;
    }
  } else {
    const NextRun n = PlanNextRun(now, delay, not_after, expired, days_left, days);
    next = n.at;
    // The plan's own count replaces the one computed above; it decides the next branch and is the
    // number reported in the warning.
    days_left = n.days_left;
  }
  LOG(INFO) << absl::StrFormat(kSslJobExpire, shown_key, PlainTimeText(next));
  LOG(INFO) << absl::StrFormat(kSslDaysLeft, days_left, w.start);

  // A renewal ends the entry whatever the order of the warning days: with a
  // renewal day above the start day it would otherwise be re-armed with no
  // next run (year 1) and renewed again every cycle.
  if (days_left > w.start && !renewed) {
    JobManager::UpdateJobExpiry(entry, next);
    (void)jm.CommitJobEntry(entry);
    LOG(INFO) << absl::StrFormat(kSslUpdatingExpiry, shown_key);
    return absl::OkStatus();
  }
  if (status.has_value()) {
    LOG(INFO) << absl::StrFormat(kSslUpdatingPb, shown_key);
    // The row is written only when the status changes, so repeated warnings do not rewrite the
    // certificate. The event below is raised either way.
    if (cert->certificate().expiry_status() != *status) {
      SSLKeyAndCertificate updated;
      absl::Status s = UpdateObjectRow<SSLKeyAndCertificate>(jm, "SSLKeyAndCertificate", key, updated,
                                                             [&](SSLKeyAndCertificate& locked) {
                                                               // Sets this one field on the locked copy rather than
                                                               // saving the certificate read earlier, which would
                                                               // undo changes made by others since then.
                                                               locked.mutable_certificate()->set_expiry_status(*status);
                                                               return absl::OkStatus();
                                                             },
                                                             LeftForLaterSave());
      // An error that is not left for later is logged and the run goes on: the warning is still
      // raised and the entry is re-armed or deleted.
      if (!s.ok()) LogEntryError(entry, s);
      // Not stored yet (no database, or the certificate's row held): the
      // entry stays as it is, due again in the next cycle (which raises the
      // event then).
      if (SaveLeftForLater(s)) return absl::OkStatus();
    }
    RaiseExpiryWarning(jm, *cert, days_left);
  }
  // True after a successful renewal, or for an expired certificate that had no failed renewal in
  // this run.
  if (should_delete) {
    LOG(INFO) << absl::StrFormat(kSslDeleting, shown_key);
    (void)jm.DeleteJobEntry(entry.uuid());
  } else {
    LOG(INFO) << absl::StrFormat(kSslUpdatingExpiry, shown_key);
    // Reached while warnings continue or after a failed renewal; the next run is the planned time
    // or one hour from now.
    JobManager::UpdateJobExpiry(entry, next);
    (void)jm.CommitJobEntry(entry);
  }
  return absl::OkStatus();
}

}  // namespace kuv::controller::jobmanager
