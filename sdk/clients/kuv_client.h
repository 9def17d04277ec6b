// KuvClient: one logged-in REST session and a typed client of every object
// type over it. Built once by NewKuvClient and only read afterwards; the
// typed clients share the session, which the facade owns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/clients/object_client.h"
#include "sdk/session/session.h"

namespace kuv::sdk {

struct KuvClient {
  std::unique_ptr<sdk::KuvSession> KuvSession;
  // One member per object type, named like it: Pool, VirtualService, ...
  // Empty in a facade whose session could not be created or logged in.
#define KUV_REST_CLIENT_MEMBER_(Name, Class) std::optional<Name##Client> Name;
  KUV_REST_OBJECT_TYPES(KUV_REST_CLIENT_MEMBER_)
#undef KUV_REST_CLIENT_MEMBER_
};

// Creates the session (options passed on unchanged and in order), which logs
// in, and one typed client per object type over it. When the session reports
// an error, the facade comes back without session and clients, with that
// error.
std::pair<KuvClient, Error> NewKuvClient(std::string host, std::string username,
                                         std::vector<SessionOption> options = {});

}  // namespace kuv::sdk
