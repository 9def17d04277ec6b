// The reference table and the sensitive-path list of every model, computed
// from the schema descriptors: a reference entry for each field carrying
// one of the five reference options, a sensitive path for each field marked
// sensitive, both keyed "root" + "." + the schema name of every field on the
// way, repeated fields without an index, in declaration order. The walk of
// an extension model's references also covers its extension message.
//
// Thread-safe: built once on first use (BuildModelTables, at start-up),
// read-only afterwards.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kuv::models {

struct RefEntry {
  std::string relationship;  // the option's name: "refers_to", "belongs_to", ...
  std::string model;         // the target model, or "auto"
  // The field names of the path after "root", split once when the tables
  // are built (empty in an entry made elsewhere: the path is split then).
  std::vector<std::string> steps;
  // The reference URI of a target but for its uuid ("/api/pool/"), and
  // whether the target is a global type, whose URI carries none (set with
  // the tables; empty in an entry made elsewhere).
  std::string uri_prefix;
  bool global = false;
};

// Path and entry, in walk order.
using RefTable = std::vector<std::pair<std::string, RefEntry>>;
using SensitiveList = std::vector<std::string>;

// Builds every table (idempotent).
void BuildModelTables();

// The tables of a registered model; empty for any other name.
const RefTable& RefsOf(std::string_view model);
const SensitiveList& SensitiveFieldsOf(std::string_view model);

// The entry of a path in a table, or null.
const RefEntry* FindRef(const RefTable& refs, std::string_view path);

}  // namespace kuv::models
