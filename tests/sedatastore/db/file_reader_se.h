// FileReaderSe: one Subscribe stream of a stand-in SE that reads a file
// whenever it is told of it (a notification naming it), as a service
// engine reads its geo database, and keeps what it read last.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "se_datastore_rpc.pb.h"
#include "tests/support/se_datastore_standin.h"

namespace kuv::controller::sedatastore {

class FileReaderSe {
 public:
  // Subscribes se at version. REQUIRES: se outlives the reader.
  FileReaderSe(testing::SeDatastoreStandin& se, int64_t version, std::filesystem::path file)
      : file_(std::move(file)), stream_(se.Subscribe(version)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested() && !stream_->Ended()) {
        std::optional<SeDatastoreNotification> n = stream_->Next(std::chrono::milliseconds(50));
        if (!n || n->filename() != file_.string()) continue;
        std::ifstream in(file_);
        std::string read = in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string("<none>");
        std::lock_guard lock(mu_);
        last_ = std::move(read);
        ++told_;
      }
    });
  }
  ~FileReaderSe() {
    thread_.request_stop();
    thread_.join();
  }
  FileReaderSe(const FileReaderSe&) = delete;
  FileReaderSe& operator=(const FileReaderSe&) = delete;

  // What it read last: "<none>" for a file that was not there, "<not
  // told>" before it was told.
  std::string Last() const {
    std::lock_guard lock(mu_);
    return last_;
  }
  int Told() const {
    std::lock_guard lock(mu_);
    return told_;
  }

 private:
  const std::filesystem::path file_;
  std::unique_ptr<testing::SeDatastoreStandin::Stream> stream_;
  mutable std::mutex mu_;
  std::string last_ = "<not told>";
  int told_ = 0;
  std::jthread thread_;  // last: stopped first
};

}  // namespace kuv::controller::sedatastore
