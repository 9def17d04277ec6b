// The default text form of decoded JSON values, as error messages and log
// lines show them ("map[detail:Not found.]"), and the masking of secret
// members before a value is shown. Stateless; safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kuv::sdk::session_internal {

// An object is "map[" + name:value pairs separated by single spaces + "]"
// (members in the value's own order), a list "[" + elements separated by
// single spaces + "]", text as it is without quotes, true and false, null as
// "<nil>". Every number is shown as the 64-bit floating-point value it reads
// as, in the shortest form that reads back to it, with an exponent ("1e+06",
// "1e-05") when the decimal exponent is below -4 or at least 6.
std::string ValueText(const nlohmann::json& value);

// The text form of a number, as ValueText shows it.
std::string NumberText(double d);

// A copy of value in which every object member whose name is secret
// (models::IsSecretKey: "password", "token", the keys of secret fields), at
// any depth, holds the mask text instead of its value.
nlohmann::json MaskSecrets(const nlohmann::json& value);

}  // namespace kuv::sdk::session_internal
