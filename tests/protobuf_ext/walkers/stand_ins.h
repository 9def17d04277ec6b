// Stand-ins for the services of the extension walks: a name lookup that
// answers from a table and records every call, and a cipher that fails on
// chosen values. Each installs itself while in scope.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "protobuf-ext/services.h"

namespace kuv::ext::stand_in {

struct LookupCall {
  std::string model;
  std::string name;
  std::string tenant;
  infra::DbTransaction* db;
  bool operator==(const LookupCall& o) const {
    return model == o.model && name == o.name && tenant == o.tenant && db == o.db;
  }
};

class TableLookup final : public NameLookup {
 public:
  TableLookup() : previous_(SetNameLookup(this)) {}
  ~TableLookup() override { SetNameLookup(previous_); }
  TableLookup(const TableLookup&) = delete;
  TableLookup& operator=(const TableLookup&) = delete;

  // (model, name) -> the uuid that lookups give; the empty uuid when absent.
  std::map<std::pair<std::string, std::string>, std::string> known;
  // Lookups of these models fail.
  std::set<std::string> failing;
  std::vector<LookupCall> calls;

  absl::StatusOr<std::string> GetUuidFromName(std::string_view model, std::string_view name,
                                              std::string_view tenant, infra::DbTransaction* db) override {
    calls.push_back({std::string(model), std::string(name), std::string(tenant), db});
    if (failing.contains(std::string(model))) return absl::UnavailableError("lookup failed");
    auto it = known.find({std::string(model), std::string(name)});
    return it == known.end() ? std::string() : it->second;
  }

 private:
  NameLookup* previous_;
};

// The key-file cipher, except that values in fail_on fail both ways.
class FailingCipher final : public FieldCipher {
 public:
  FailingCipher() : previous_(SetFieldCipher(this)) {}
  ~FailingCipher() override { SetFieldCipher(previous_); }
  FailingCipher(const FailingCipher&) = delete;
  FailingCipher& operator=(const FailingCipher&) = delete;

  std::set<std::string, std::less<>> fail_on;
  int calls = 0;

  absl::StatusOr<std::string> Encrypt(std::string_view text) override {
    ++calls;
    if (fail_on.contains(text)) return absl::InternalError("cipher refused this value");
    return previous_->Encrypt(text);
  }
  absl::StatusOr<std::string> Decrypt(std::string_view envelope) override {
    ++calls;
    if (fail_on.contains(envelope)) return absl::InternalError("cipher refused this value");
    return previous_->Decrypt(envelope);
  }

 private:
  FieldCipher* previous_;
};

}  // namespace kuv::ext::stand_in
