// The database services of the object extension registry: the name lookup
// that the set-defaults walks use, answered by GetUuidFromName.
#pragma once

namespace kuv::infra {

// The lookup's error when a walk was given no database handle.
inline constexpr char kNoDbHandle[] = "no database handle for the name lookup";

// Installs the database name lookup into the extension registry. Runs once
// at start-up, after ext::Init() and before the first dispatch.
void InstallExtServices();

}  // namespace kuv::infra
