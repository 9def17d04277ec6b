#include "sdk/clients/kuv_client.h"

namespace kuv::sdk {

std::pair<KuvClient, Error> NewKuvClient(std::string host, std::string username,
                                         std::vector<SessionOption> options) {
  KuvClient facade;
  auto [session, err] = NewKuvSession(std::move(host), std::move(username), std::move(options));
  if (!err.ok()) return {std::move(facade), std::move(err)};
  facade.KuvSession = std::move(session);
  sdk::KuvSession* s = facade.KuvSession.get();
#define KUV_REST_CLIENT_INIT_(Name, Class) facade.Name.emplace(s);
  KUV_REST_OBJECT_TYPES(KUV_REST_CLIENT_INIT_)
#undef KUV_REST_CLIENT_INIT_
  return {std::move(facade), Error()};
}

}  // namespace kuv::sdk
