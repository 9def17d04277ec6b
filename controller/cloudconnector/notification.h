// CcNotificationInfra: the cloud connector's view of the notification
// infrastructure (to register the tables it follows) and of the upgrade
// state (to hold back cloud work while an upgrade runs).
//
// Thread-safe: CcNotificationInfraImpl only reads its handles after
// construction.
#pragma once

#include "infra/notification_infra.h"
#include "upgrade/upgrade_utils.h"

namespace kuv::controller::cloudconnector {

class CcNotificationInfra {
 public:
  virtual ~CcNotificationInfra() = default;
  virtual infra::NotificationInfra& GetInfra() = 0;
  // Whether a controller or SE upgrade is in progress.
  virtual bool GetUpgradeMode() = 0;
};

class CcNotificationInfraImpl : public CcNotificationInfra {
 public:
  // `notif` is the process's notification infrastructure. The upgrade state
  // is read from `cluster_state`, or, when null, from the process's
  // cluster-state reader (made on the first GetUpgradeMode). Both outlive
  // this object.
  explicit CcNotificationInfraImpl(infra::NotificationInfra& notif,
                                   upgrade::UpgradeStateSource* cluster_state = nullptr)
      : notif_(notif), cluster_state_(cluster_state) {}

  infra::NotificationInfra& GetInfra() override { return notif_; }
  bool GetUpgradeMode() override;

 private:
  infra::NotificationInfra& notif_;
  upgrade::UpgradeStateSource* const cluster_state_;
};

}  // namespace kuv::controller::cloudconnector
