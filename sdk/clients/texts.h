// Texts of the typed object clients' own refusals: calls that would address
// the collection instead of one object, or that have no object to send.
#pragma once

namespace kuv::sdk::texts {

inline constexpr char kNoUuid[] = "uuid not specified";
inline constexpr char kNoObject[] = "object not specified";
inline constexpr char kLookupFoundNothing[] = "lookup by name found no object";
inline constexpr char kResultsNotAList[] = ": result list is not a list";

}  // namespace kuv::sdk::texts
