/*
 * Reads the upgrade state anew on each call, keeping no copy.
 */
#include "controller/cloudconnector/notification.h"

#include "infra/service_state_info.h"

namespace kuv::controller::cloudconnector {

bool CcNotificationInfraImpl::GetUpgradeMode() {
  // The cast gives both branches one type, as the conditional needs.
  upgrade::UpgradeStateSource& state =
      cluster_state_ != nullptr ? *cluster_state_ : static_cast<upgrade::UpgradeStateSource&>(infra::GetServiceStateInfo());
  return upgrade::UpgradeInProgress(state);
}

}  // namespace kuv::controller::cloudconnector
