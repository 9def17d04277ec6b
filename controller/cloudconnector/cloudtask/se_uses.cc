/*
 * Turns one service's use of an SE's ports into a line of text and back, and keeps those texts as
 * entries in the datastore. Each operation goes to the datastore first and touches the ledger only
 * once that succeeded, so a failed call leaves the ledger's entry names for that SE as they were.
 * Drops and reads fetch an SE's entries and parse them one by one. A value that does not parse
 * matches no drop and contributes no port.
 */
#include "controller/cloudconnector/cloudtask/se_uses.h"

#include <map>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "utils/status.h"
#include "utils/uuid.h"

namespace kuv::controller::cloudconnector {

namespace {

using Entries = std::map<std::string, std::string>;  // of one SE: entry name -> value

// A text of any bytes as its length, ":" and the text itself, read back as
// such from the front of `in`.
void AppendSized(std::string* out, const std::string& text) { absl::StrAppend(out, text.size(), ":", text); }

// Given "3:a b rest" this yields "a b" and leaves " rest" in the view. The length decides where
// the text ends, so spaces and colons inside it do no harm. On false, both arguments are
// unchanged.
bool TakeSized(absl::string_view* in, std::string* text) {
  const size_t colon = in->find(':');
  if (colon == absl::string_view::npos) return false;
  size_t size = 0;
  // The size is compared with what is left after the colon, not added to the colon's position, so
  // a huge stored number cannot wrap around and pass.
  if (!absl::SimpleAtoi(in->substr(0, colon), &size) || size > in->size() - colon - 1) return false;
  *text = std::string(in->substr(colon + 1, size));
  in->remove_prefix(colon + 1 + size);
  return true;
}

bool TakeChar(absl::string_view* in, char c) {
  if (in->empty() || in->front() != c) return false;
  in->remove_prefix(1);
  return true;
}

// The entries of the SE's uses that record the service's use of the VIP.
std::vector<std::string> EntriesOf(const Entries& entries, const std::set<ServiceVip>& of) {
  std::vector<std::string> out;
  for (const auto& [entry, value] : entries) {
    StoredSeUse use;
    // Both parts of the pair must match: a use of the same service for another VIP stays.
    if (ParseStoredSeUse(value, &use) && of.count({use.vs, use.vip}) != 0) out.push_back(entry);
  }
  return out;
}

}  // namespace

// Ports 80 to 90 of tcp and 53 of udp give "80:90/tcp,53:53/udp"; no ports give an empty text.
// ParseStoredSeUse reads this form, so the two must change together.
std::string SePortsText(const std::vector<SePort>& ports) {
  std::string out;
  for (const SePort& p : ports) absl::StrAppend(&out, out.empty() ? "" : ",", p.port, ":", p.portEnd, "/", p.proto);
  return out;
}

// "<ms of the write> <service> <VIP> <ports>", the service and the VIP each
// sized (any bytes may come from a request), the ports as SePortsText.
std::string StoredSeUseValue(const StoredSeUse& use) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(use.when.time_since_epoch()).count();
  std::string out = absl::StrCat(ms, " ");
  AppendSized(&out, use.vs);
  out += " ";
  AppendSized(&out, use.vip);
  absl::StrAppend(&out, " ", SePortsText(use.ports));
  return out;
}

// Reads for example "1000 3:svc 2:v1 80:90/tcp". Everything is gathered in a local value first, so
// `use` is untouched when false is returned.
bool ParseStoredSeUse(const std::string& value, StoredSeUse* use) {
  absl::string_view in = value;
  const size_t space = in.find(' ');
  int64_t ms = 0;
  if (space == absl::string_view::npos || !absl::SimpleAtoi(in.substr(0, space), &ms)) return false;
  in.remove_prefix(space + 1);
  StoredSeUse out;
  out.when = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  if (!TakeSized(&in, &out.vs) || !TakeChar(&in, ' ') || !TakeSized(&in, &out.vip) || !TakeChar(&in, ' ')) {
    return false;
  }
  // A use without ports ends after the last space. Splitting the empty rest would still give one
  // empty piece, which would fail as a port.
  if (!in.empty()) {
    for (absl::string_view p : absl::StrSplit(in, ',')) {
      // "<first>:<last>/<proto>"; a first port may be negative.
      const size_t colon = p.find(':', 1);
      // In "80:90/tcp" the colon is at 2 and the slash at 5, so the last port is the 2 characters
      // from 3.
      const size_t slash = p.find('/');
      SePort port;
      if (colon == absl::string_view::npos || slash == absl::string_view::npos || slash < colon ||
          !absl::SimpleAtoi(p.substr(0, colon), &port.port) ||
          !absl::SimpleAtoi(p.substr(colon + 1, slash - colon - 1), &port.portEnd)) {
        return false;
      }
      // The protocols a service port is admitted for (getSePorts).
      port.proto = std::string(p.substr(slash + 1));
      // An empty protocol is accepted, as in "80:80/". One bad port rejects the whole value, not
      // just that port.
      if (port.proto != "tcp" && port.proto != "udp" && !port.proto.empty()) return false;
      out.ports.push_back(std::move(port));
    }
  }
  *use = std::move(out);
  return true;
}

absl::Status RunMayWrite(const AwsClient& client) {
  // Without an EC2 client or a hook there is nothing to ask, and the answer is OK.
  if (client.ec2() == nullptr || !client.ec2()->options().before_write) return absl::OkStatus();
  return client.ec2()->options().before_write();
}

absl::Status RecordSeUses(DatastoreClient& ds, VipLedger& ledger, const std::string& cloud, const std::string& se,
                          const std::vector<StoredSeUse>& uses) {
  if (uses.empty()) return absl::OkStatus();
  Entries entries;
  std::vector<std::pair<VipLedger::SeUse, std::string>> own;  // each use and its new entry
  std::vector<std::string> replaced;
  const auto now = std::chrono::system_clock::now();
  for (StoredSeUse u : uses) {
    const VipLedger::SeUse use{se, u.vs, u.vip};
    // An empty name means the ledger holds no earlier entry of this use, so nothing is replaced.
    if (std::string before = ledger.OwnEntry(cloud, use); !before.empty()) replaced.push_back(std::move(before));
    u.when = now;
    const std::string entry = utils::Uuid4();
    entries.emplace(entry, StoredSeUseValue(u));
    own.emplace_back(use, entry);
  }
  // On failure the ledger keeps the old names, so a retry still lists them as replaced.
  KUV_RETURN_IF_ERROR(ds.DsKeepSeUses(cloud, se, entries, replaced));
  for (const auto& [use, entry] : own) ledger.SetOwnEntry(cloud, use, entry);
  return absl::OkStatus();
}

absl::Status DropSeUses(DatastoreClient& ds, VipLedger& ledger, const std::string& cloud, const std::string& se,
                        const std::set<ServiceVip>& of) {
  if (of.empty()) return absl::OkStatus();
  KUV_ASSIGN_OR_RETURN(const Entries entries, ds.DsSeUses(cloud, se));
  // Deletes by the entry names just read; an entry added under a new name after that read is not
  // among them.
  KUV_RETURN_IF_ERROR(ds.DsDropSeUses(cloud, se, EntriesOf(entries, of)));
  ledger.ForgetOwnEntries(cloud, se, of);
  return absl::OkStatus();
}

absl::Status DropServiceUses(DatastoreClient& ds, VipLedger& ledger, const std::string& cloud, const ServiceVip& of) {
  KUV_ASSIGN_OR_RETURN(const std::vector<std::string> ses, ds.DsSeUseSes(cloud));
  absl::Status first;
  // Update keeps the first error, and the loop goes on, so one failing SE does not stop the drop
  // on the others.
  for (const std::string& se : ses) first.Update(DropSeUses(ds, ledger, cloud, se, {of}));
  return first;
}

// Ports are not merged: two entries naming the same port give it twice.
absl::StatusOr<std::vector<SePort>> StoredSePorts(DatastoreClient& ds, const std::string& cloud,
                                                  const std::string& se) {
  KUV_ASSIGN_OR_RETURN(const Entries entries, ds.DsSeUses(cloud, se));
  std::vector<SePort> out;
  for (const auto& [entry, value] : entries) {
    StoredSeUse use;
    // An entry that does not read names no port.
    if (!ParseStoredSeUse(value, &use)) continue;
    out.insert(out.end(), use.ports.begin(), use.ports.end());
  }
  return out;
}

absl::StatusOr<std::vector<StoredSeUseEntry>> StoredSeUsesOf(DatastoreClient& ds, const std::string& cloud) {
  KUV_ASSIGN_OR_RETURN(const std::vector<std::string> ses, ds.DsSeUseSes(cloud));
  std::vector<StoredSeUseEntry> out;
  for (const std::string& se : ses) {
    KUV_ASSIGN_OR_RETURN(const Entries entries, ds.DsSeUses(cloud, se));
    if (entries.empty()) {
      // Its uses all went: out of the set, unless one is written meanwhile.
      (void)ds.DsForgetSeUseSe(cloud, se);
      continue;
    }
    for (const auto& [entry, value] : entries) {
      StoredSeUseEntry e{se, entry, std::nullopt};
      // An unreadable value is still listed, with `use` unset, so the caller learns the entry's
      // name.
      if (StoredSeUse use; ParseStoredSeUse(value, &use)) e.use = std::move(use);
      out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace kuv::controller::cloudconnector
