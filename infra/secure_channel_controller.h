// The controller's end of the secure channel to service engines: the record
// its users keep (the node's name, its SSH ports and SSH identity file) and
// the look-ups they make through it. The look-ups read none of the record's
// fields. Thread-safe: the record is a plain value; its look-ups share only
// the datastore clients, which are.
#pragma once

#include <string>
#include <string_view>

namespace kuv::infra {

class Datastore;

inline constexpr char kSecureChannelNode[] = "controller";
inline constexpr int kSecureChannelFwdSshPort = 5095;
inline constexpr char kSecureChannelSshIdFile[] = "/etc/ssh/id_ctlr";
inline constexpr int kSeReverseTunnelPort = 5097;

struct KuvControllerSecureChannel {
  std::string node;
  int fwd_ssh_port = 0;
  int ssh_port = 0;
  int reverse_ssh_port = 0;
  std::string ssh_id_file;

  // The service engine's local address on the secure channel, from its
  // mapping in the datastore ("securechannelmapping"); "" when there is no
  // mapping, it has no address or the read fails.
  std::string GetSeLocalIp(std::string_view se_uuid) const;
  // The same through the given datastore.
  std::string GetSeLocalIp(Datastore& datastore, std::string_view se_uuid) const;
  // The port of the reverse tunnel that service engines open to the
  // controller.
  static constexpr int SeReverseTunnelPort() { return kSeReverseTunnelPort; }
};

// The record as a controller process keeps it: node "controller", forward
// SSH port 5095, SSH identity file "/etc/ssh/id_ctlr", the other ports 0.
KuvControllerSecureChannel ControllerSecureChannel();

}  // namespace kuv::infra
