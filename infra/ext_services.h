// The database services of the object extension registry: the name lookup
// that the set-defaults walks use, answered by GetUuidFromName.
#pragma once

namespace kuv::infra {

// Installs the database name lookup into the extension registry. Runs once
// at start-up, after ext::Init() and before the first dispatch.
void InstallExtServices();

}  // namespace kuv::infra
