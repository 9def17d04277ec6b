// The runtime's file reader: content byte for byte, and every way a file can
// fail to be read coming back as a status instead of an exception.
#include "utils/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using kuv::utils::ReadFile;

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("read-file-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    const std::filesystem::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(ReadFileTest, GivesTheContentByteForByte) {
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  for (const std::string& text : {std::string(), std::string("a"), std::string("nul\0in\0side\n", 12), big}) {
    SCOPED_TRACE(text.size());
    auto read = ReadFile(Write("f", text));
    ASSERT_TRUE(read.ok()) << read.status();
    EXPECT_EQ(*read, text);
  }
}

TEST_F(ReadFileTest, AFileWithoutASizeIsReadToItsEnd) {
  // A pipe has no size to plan for: the reader must grow its buffer past
  // the first guess and stop at the writer's end only.
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string text(70000, 'p');
  std::jthread writer([&] { std::ofstream(fifo, std::ios::binary) << text; });
  auto read = ReadFile(fifo);
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(read->size(), text.size());
  EXPECT_EQ(*read, text);
}

TEST_F(ReadFileTest, UnreadableFilesAreErrorsNamingThePath) {
  Write("plain", "x");
  const struct {
    const char* name;
    std::string path;
    absl::StatusCode code;
    const char* why;
  } cases[] = {
      {"missing", (dir_ / "absent").string(), absl::StatusCode::kNotFound, "No such file or directory"},
      {"a file on the way", (dir_ / "plain" / "below").string(), absl::StatusCode::kNotFound, "Not a directory"},
      {"a directory", dir_.string(), absl::StatusCode::kUnavailable, "Is a directory"},
      // Reading a process's memory at address 0, which nothing maps, is
      // refused by the kernel with an I/O error.
      {"an I/O error", "/proc/self/mem", absl::StatusCode::kUnavailable, "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = ReadFile(c.path);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.status().code(), c.code) << read.status();
    const std::string message(read.status().message());
    EXPECT_NE(message.find(c.path), std::string::npos) << message;
    EXPECT_NE(message.find(c.why), std::string::npos) << message;
  }
}

TEST_F(ReadFileTest, AccessRefusedIsPermissionDenied) {
  // The tests run as root, who may read any file; the check runs in a child
  // that gave up root for an unprivileged user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const std::string path = Write("secret", "key");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  std::filesystem::permissions(dir_, std::filesystem::perms::all, std::filesystem::perm_options::add);
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
        auto read = ReadFile(path);
        if (read.ok()) _exit(11);
        if (read.status().code() != absl::StatusCode::kPermissionDenied) _exit(12);
        _exit(std::string(read.status().message()).find(path) == std::string::npos ? 13 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
