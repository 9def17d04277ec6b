// The controller's secure-channel record as its processes make it.
#include "infra/secure_channel_controller.h"

#include <gtest/gtest.h>

namespace {

TEST(ControllerSecureChannel, NodePortsAndIdentityFile) {
  const kuv::infra::KuvControllerSecureChannel channel = kuv::infra::ControllerSecureChannel();
  EXPECT_EQ(channel.node, "controller");
  EXPECT_EQ(channel.fwd_ssh_port, 5095);
  EXPECT_EQ(channel.ssh_port, 0);
  EXPECT_EQ(channel.reverse_ssh_port, 0);
  EXPECT_EQ(channel.ssh_id_file, "/etc/ssh/id_ctlr");
  // The reverse tunnel's port is the system's, whatever the record holds.
  EXPECT_EQ(channel.SeReverseTunnelPort(), 5097);
  EXPECT_EQ(kuv::infra::KuvControllerSecureChannel{}.SeReverseTunnelPort(), 5097);
}

}  // namespace
