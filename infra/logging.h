// Process logging of kuv-worker: the levelled file log (glog), the routing of
// the protobuf library's own messages into it, and fatal exits.
#pragma once

#include <string>
#include <string_view>

namespace kuv::infra {

// Exit status of a fatal message.
inline constexpr int kFatalExitStatus = 255;

// Makes a FATAL log message end the process with kFatalExitStatus once it is
// written (glog would otherwise abort). Safe to call more than once.
void InstallFatalExit();

// Sends everything the protobuf library logs (UTF-8 reports, check failures)
// into the levelled log at the matching severity. A protobuf FATAL ends the
// process through the log, so no caller can swallow it as an exception.
void RouteProtobufLog();

// Fixes the process's time zone where nothing names one (TZ unset) to the
// system's zone file, read once. Without TZ the C library looks at
// /etc/localtime again on every mktime, under its time-zone lock, and each
// log line's time stamp makes one: many threads that log then queue on
// that lock. A TZ the operator set is kept. Call before any thread starts
// (it changes the environment); the children the process starts inherit
// the same zone.
void PinLocalTimeZone();

// Writes msg as one error line (log files and standard error, no stack
// trace: the failures that end a worker are expected ones, such as a store
// that cannot be reached) and ends the process with kFatalExitStatus. The line is logged under the caller's file
// and line (the builtins, unlike std::source_location, are there in every
// compiler the project builds with, clang 14 of the fuzz build included).
[[noreturn]] void Fatal(std::string_view msg, const char* file = __builtin_FILE(), int line = __builtin_LINE());

// A note that Fatal adds to its line, after "; ": what the start-up found
// that explains a failure better than the failure itself (a missing node
// file makes the worker try the local host's stores). Empty: none.
// Thread-safe.
void SetFatalNote(std::string note);

}  // namespace kuv::infra
