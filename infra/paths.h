// Where kuv-worker finds its files. The system's fixed paths
// ("/var/lib/kuv/etc/cluster.conf", ...) are the defaults; the environment
// variable KUV_ROOT, when set, is put in front of every one of them so that
// tests and the local stack run isolated copies.
#pragma once

#include <string>
#include <string_view>

namespace kuv::infra {

// The root prefix: KUV_ROOT as it was when first asked, without a trailing
// slash; empty when unset.
std::string RootPrefix();

// The system path `path` (absolute) under the root prefix.
std::string SystemPath(std::string_view path);

// Replaces the root prefix for this process (tests).
void SetRootPrefixForTest(std::string_view prefix);

}  // namespace kuv::infra
