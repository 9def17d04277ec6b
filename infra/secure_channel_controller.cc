/*
 * Fills in the controller's record from constants and passes both address look-ups on to free
 * functions.
 */
#include "infra/secure_channel_controller.h"

#include "infra/datastore.h"

namespace kuv::infra {

std::string KuvControllerSecureChannel::GetSeLocalIp(std::string_view se_uuid) const {
  // The qualifier is needed: a bare GetSeLocalIp would find this member first and call itself
  // without end.
  return infra::GetSeLocalIp(se_uuid);
}

std::string KuvControllerSecureChannel::GetSeLocalIp(Datastore& datastore, std::string_view se_uuid) const {
  return infra::GetSeLocalIp(datastore, se_uuid);
}

KuvControllerSecureChannel ControllerSecureChannel() {
  return KuvControllerSecureChannel{
      .node = kSecureChannelNode,
      .fwd_ssh_port = kSecureChannelFwdSshPort,
      .ssh_id_file = kSecureChannelSshIdFile,
  };
}

}  // namespace kuv::infra
