// One SE mount end to end: real sshfs and FUSE against an SSH server on
// loopback port 5097 (the SE's SSH port), with a test key pair in place of
// the controller's SE key and the server's host key in a known-hosts file.
// The server serves a fixture directory as the SE's "/" (a chroot with
// sftp only). Skipped, with the reason, where FUSE, the SSH server or the
// port is missing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "fixture.h"
#include "tests/support/wait.h"
#include "utils/debug_se_utils.h"
#include "utils/se_sshfs.h"

namespace kuv::capture_test {
namespace {

constexpr int kPort = 5097;

bool PortAnswers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool Mounted(const std::string& point) {
  std::ifstream in("/proc/self/mounts");
  for (std::string what, where, rest; in >> what >> where && std::getline(in, rest);) {
    if (where == point) return true;
  }
  return false;
}

void WriteExecutable(const fs::path& path, const std::string& text) {
  fs::remove(path);
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

class RealMountTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    if (HasFatalFailure()) return;
    std::string reason;
    if (::geteuid() != 0) reason = "not running as root (FUSE's allow_other and sshd's chroot need it)";
    else if (!fs::exists("/dev/fuse")) reason = "/dev/fuse is missing";
    else if (!fs::exists("/usr/sbin/sshd")) reason = "the SSH server (/usr/sbin/sshd, openssh-server) is missing";
    else if (!fs::exists("/usr/bin/sshfs") || !fs::exists("/usr/bin/fusermount")) reason = "sshfs or fuse3 is missing";
    else if (!fs::exists("/usr/bin/ssh-keygen")) reason = "ssh-keygen is missing";
    if (reason.empty()) {
      // The port is fixed (it is the SE's): copies of this test in other
      // processes on this machine take turns, or one's sshd would answer
      // the other's mounts.
      port_lock_ = ::open("/run/kuv-real-mount-5097.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      bool locked = port_lock_ >= 0 && ::flock(port_lock_, LOCK_EX | LOCK_NB) == 0;
      if (port_lock_ >= 0 && !locked) {
        locked = testing::WaitFor([&] { return ::flock(port_lock_, LOCK_EX | LOCK_NB) == 0; }, std::chrono::seconds(240));
      }
      if (!locked) reason = "another process held the turn at loopback port 5097 for 4 minutes";
    }
    if (reason.empty() && PortAnswers(kPort)) reason = "loopback port 5097 is taken";
    if (!reason.empty()) {
      LOG(WARNING) << "real SE mount test skipped: " << reason;
      GTEST_SKIP() << reason;
    }
    work_ = Root() / "real-ssh";
    fs::create_directories(work_);
    fs::create_directories(Root() / "etc/ssh");
    // sshd's chroot wants every folder on its path owned by root and closed
    // to others, which the temp folder is not.
    chroot_ = fs::path("/run") / ("kuv-se-sshd-" + std::to_string(::getpid()));
    fs::remove_all(chroot_);
    std::error_code ec;
    fs::create_directories(chroot_ / "var/lib/kuv/log/pcap", ec);
    if (ec) {
      LOG(WARNING) << "real SE mount test skipped: cannot make " << chroot_ << ": " << ec.message();
      GTEST_SKIP() << "cannot make " << chroot_;
    }
    fs::permissions(chroot_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    ASSERT_TRUE(KeyGen(work_ / "host_key"));
    ASSERT_TRUE(KeyGen(Root() / "etc/ssh/id_se"));
    fs::copy_file(Root() / "etc/ssh/id_se.pub", work_ / "authorized_keys", fs::copy_options::overwrite_existing);
    std::ofstream(work_ / "sshd_config") << "Port " << kPort << "\nListenAddress 127.0.0.1\n"
                                         << "HostKey " << (work_ / "host_key").string() << "\n"
                                         << "PidFile " << (work_ / "sshd.pid").string() << "\n"
                                         << "AuthorizedKeysFile " << (work_ / "authorized_keys").string() << "\n"
                                         << "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                         << "UsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
                                         << "AllowUsers root\nSubsystem sftp internal-sftp\n"
                                         << "ChrootDirectory " << chroot_.string() << "\nForceCommand internal-sftp\n";
    fs::create_directories("/run/sshd", ec);  // sshd's privilege separation folder
    TrustHostKey(work_ / "host_key.pub");
    std::ofstream(work_ / "ssh_config") << "StrictHostKeyChecking yes\n"
                                        << "UserKnownHostsFile " << (work_ / "known_hosts").string() << "\n"
                                        << "GlobalKnownHostsFile /dev/null\nBatchMode yes\n";
    // The worker runs the real tools. The wrapper hands sshfs the worker's
    // arguments unchanged and adds only the client's set-up of this machine:
    // the test's known-hosts file, and the local account to log in as (the
    // loopback server has no SE user).
    WriteExecutable(Root() / "usr/bin/sshfs",
                    "#!/bin/sh\nexec /usr/bin/sshfs \"$@\" -o \"ssh_command=ssh -F " + (work_ / "ssh_config").string() +
                        " -l root\"\n");
    WriteExecutable(Root() / "usr/bin/mount", "#!/bin/sh\nexec /usr/bin/mount \"$@\"\n");
    WriteExecutable(Root() / "usr/bin/fusermount", "#!/bin/sh\nexec /usr/bin/fusermount \"$@\"\n");

    sshd_ = testing::SpawnLogged("/usr/sbin/sshd", {"-D", "-e", "-f", (work_ / "sshd_config").string()},
                                 {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, work_ / "sshd.log");
    ASSERT_GT(sshd_, 0);
    ASSERT_TRUE(testing::WaitFor([] { return PortAnswers(kPort); })) << ReadText((work_ / "sshd.log").string());
  }

  void TearDown() override {
    for (const std::string& point : mounted_) {
      if (Mounted(point)) (void)infra::RunTool("/usr/bin/fusermount", {"-u", point}, std::chrono::seconds(30));
    }
    if (sshd_ > 0) {
      ::kill(sshd_, SIGTERM);
      ::waitpid(sshd_, nullptr, 0);
    }
    std::error_code ec;
    if (!chroot_.empty()) fs::remove_all(chroot_, ec);
    if (port_lock_ >= 0) ::close(port_lock_);  // the next process's turn
    std::string err;
    if (!work_.empty()) ASSERT_NE(testing::SeMountStandin::Install(Root(), &err), nullptr) << err;
  }

  static bool KeyGen(const fs::path& path) {
    fs::remove(path);
    fs::remove(path.string() + ".pub");
    auto run = infra::RunTool("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", path.string()},
                              std::chrono::seconds(30));
    return run.ok() && run->exit_status == 0;
  }
  void TrustHostKey(const fs::path& pub) {
    std::string type, key;
    std::ifstream(pub) >> type >> key;
    std::ofstream(work_ / "known_hosts", std::ios::trunc) << "[127.0.0.1]:" << kPort << " " << type << " " << key << "\n";
  }

  fs::path work_, chroot_;
  pid_t sshd_ = -1;
  int port_lock_ = -1;
  std::vector<std::string> mounted_;
};

TEST_F(RealMountTest, TheSeIsMountedReadOnlyItsCapturesMergeAndOnlyItsKnownHostKeyIsTrusted) {
  const std::string vs = Fresh("vs");
  MakeVs(vs);
  const std::string se = Fresh("se");
  SetSeAddress(se, "127.0.0.1");
  PlaceOn(vs, {se});
  WriteFile(chroot_ / "var/lib/kuv/log/pcap" / (vs + ".pcap"), testing::PcapFile(5));
  mounted_.push_back(MountDir(se));

  utils::ServiceEngineSSHFS m;
  m.InitServiceEngineSSHFS(se);
  auto dir = m.Mount();
  ASSERT_TRUE(dir.ok()) << dir.status() << "\n" << ReadText((work_ / "sshd.log").string());
  ASSERT_TRUE(Mounted(*dir));
  const std::string through = *dir + "/var/lib/kuv/log/pcap/" + vs + ".pcap";
  EXPECT_EQ(ReadText(through), testing::PcapFile(5));
  // Read-only: nothing can be written or removed through the mount.
  errno = 0;
  const int fd = ::open((*dir + "/var/lib/kuv/log/pcap/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, EROFS);
  if (fd >= 0) ::close(fd);
  EXPECT_NE(::unlink(through.c_str()), 0);
  EXPECT_TRUE(fs::exists(chroot_ / "var/lib/kuv/log/pcap" / (vs + ".pcap")));

  // A second caller finds it in the real mount table.
  utils::ServiceEngineSSHFS second;
  second.InitServiceEngineSSHFS(se);
  ASSERT_TRUE(second.Mount().ok());
  second.Release();
  m.Release();

  if (HaveMergecap()) {
    const std::string capture = utils::MergeVsFile(vs);
    EXPECT_EQ(CountPackets(capture), 5);
    EXPECT_FALSE(Mounted(*dir));
    EXPECT_FALSE(fs::exists(*dir));
  } else {
    EXPECT_TRUE(m.Umount().ok());
    EXPECT_FALSE(Mounted(*dir));
  }

  // Host keys are checked strictly: an SE whose key is not the known one is
  // not mounted. (One test, since both need the port.)
  ASSERT_TRUE(KeyGen(work_ / "other_key"));
  TrustHostKey(work_ / "other_key.pub");
  const std::string stranger = Fresh("se");
  SetSeAddress(stranger, "127.0.0.1");
  mounted_.push_back(MountDir(stranger));
  utils::ServiceEngineSSHFS s;
  s.InitServiceEngineSSHFS(stranger);
  EXPECT_FALSE(s.Mount().ok());
  EXPECT_FALSE(Mounted(MountDir(stranger)));
}


}  // namespace
}  // namespace kuv::capture_test
