// The job handlers of the REST client, the maintenance program, the locked
// accounts, the certificate expiry, the DNS refresh, the persistence keys,
// the virtual services, the network security rules, the SE group metrics
// and the CRL refresh. Each follows the handler contract of jobmanager.h.
#pragma once

#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "controller/jobmanager/jobmanager.h"

class SSLKeyAndCertificate;
class CRL;
class ApplicationPersistenceProfile;

namespace kuv::controller::jobmanager {

absl::Status ProcessSessionsJob(JobManager& jm, JobEntry& entry);
absl::Status ProcessAuthTokenJob(JobManager& jm, JobEntry& entry);
absl::Status ProcessConsistencyCheckJob(JobManager& jm, JobEntry& entry);
absl::Status ProcessSeSecureChannelCleanupJob(JobManager& jm, JobEntry& entry);
absl::Status ProcessClusterJob(JobManager& jm, JobEntry& entry);
absl::Status ProcessLockedUserAccountsJob(JobManager& jm, JobEntry& entry);
absl::Status ProcessSslJob(JobManager& jm, JobEntry& entry);
absl::Status ProcessPoolJob(JobManager& jm, JobEntry& entry);
absl::Status ProcessGslbServiceJob(JobManager& jm, JobEntry& entry);
absl::Status ProcessApplicationPersistenceProfileJob(JobManager& jm, JobEntry& entry);
// Every entry that holds a virtual service subjob.
absl::Status ProcessVsJob(JobManager& jm, JobEntry& entry);
absl::Status ProcessNspJob(JobManager& jm, JobEntry& entry);
absl::Status ProcessSeGroupJob(JobManager& jm, JobEntry& entry);
absl::Status ProcessPkiProfileJob(JobManager& jm, JobEntry& entry);

// Puts a new cookie key (a fresh uuid as its name, 32 random bytes as its
// AES key) at the head of the profile's keys and keeps at most three. A
// profile without keys is left as it is. Unavailable when the secure random
// source fails.
absl::Status GenerateAndRotateKeys(ApplicationPersistenceProfile& profile);

// The CRL that the CRL tool printed for the one it was asked to refresh
// (its serialization followed by its description): an error when the output
// does not parse or names another server URL (empty output among them).
absl::StatusOr<CRL> DecodeCrlToolOutput(std::string_view output, const CRL& asked);

// The error line of an entry.
void LogEntryError(const JobEntry& entry, std::string_view error);
void LogEntryError(const JobEntry& entry, const absl::Status& error);

// Whether text may stand as one segment of a REST path: letters, digits,
// "-" and "_" only, at most 128 characters.
bool IsUuidForm(std::string_view text);

}  // namespace kuv::controller::jobmanager
