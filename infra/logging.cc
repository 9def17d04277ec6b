#include "infra/logging.h"

#include <glog/logging.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

namespace kuv::infra {
namespace {

// glog's failure function type carries the GNU noreturn attribute, which
// clang treats as part of the type.
[[gnu::noreturn]] void ExitOnFatal() {
  google::FlushLogFiles(google::GLOG_INFO);
  std::_Exit(kFatalExitStatus);
}

void ProtobufLogHandler(google::protobuf::LogLevel level, const char* filename, int line,
                        const std::string& message) {
  google::LogSeverity severity = google::GLOG_INFO;
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      severity = google::GLOG_INFO;
      break;
    case google::protobuf::LOGLEVEL_WARNING:
      severity = google::GLOG_WARNING;
      break;
    case google::protobuf::LOGLEVEL_ERROR:
      severity = google::GLOG_ERROR;
      break;
    case google::protobuf::LOGLEVEL_FATAL:
      severity = google::GLOG_FATAL;
      break;
  }
  google::LogMessage(filename, line, severity).stream() << message;
}

std::mutex& FatalNoteMutex() {
  static auto* mu = new std::mutex;  // used until the process exits
  return *mu;
}
std::string& FatalNote() {
  static auto* note = new std::string;  // under FatalNoteMutex
  return *note;
}

}  // namespace

void PinLocalTimeZone() {
  if (std::getenv("TZ") == nullptr) setenv("TZ", ":/etc/localtime", 0);
  tzset();
}

void InstallFatalExit() { google::InstallFailureFunction(&ExitOnFatal); }

void RouteProtobufLog() {
  InstallFatalExit();
  google::protobuf::SetLogHandler(&ProtobufLogHandler);
}

void SetFatalNote(std::string note) {
  std::lock_guard lock(FatalNoteMutex());
  FatalNote() = std::move(note);
}

void Fatal(std::string_view msg, const char* file, int line) {
  std::string note;
  {
    std::lock_guard lock(FatalNoteMutex());
    note = FatalNote();
  }
  // An expected failure (a store down, a port taken): one line, no stack
  // trace, at the severity that reaches standard error by default.
  google::LogMessage(file, line, google::GLOG_ERROR).stream() << msg << (note.empty() ? "" : "; ") << note;
  google::FlushLogFiles(google::GLOG_INFO);
  std::_Exit(kFatalExitStatus);
}

}  // namespace kuv::infra
