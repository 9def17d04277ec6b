// A stand-in for the controller's CRL tool, installed where the worker finds
// the interpreter that runs it: the worker starts "<interpreter> <tool>
// <CRL>", so the stand-in gets the tool's path and the serialized CRL as its
// two arguments. Every run records them; what it answers the test chooses:
//  - kEcho: exit 0, printing the CRL argument as it came followed by the
//    bytes given to SetEcho (fields appended to a wire encoding replace the
//    earlier values, so the output is the CRL with those fields changed);
//  - kFail: exit 1, printing nothing;
//  - kGarbage: exit 0, printing text that is no wire encoding;
//  - kEmpty: exit 0, printing nothing;
//  - kHang: never ends on its own (the process itself waits, no child).
// Not thread-safe; one test drives one stand-in.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace kuv::testing {

class CrlToolStandin {
 public:
  enum class Mode { kEcho, kFail, kGarbage, kEmpty, kHang };

  // Installs the stand-in at `path` (folders made as needed), keeping its
  // control and record files in `dir`. Null with *error set when it cannot.
  static std::unique_ptr<CrlToolStandin> Install(const std::filesystem::path& path, const std::filesystem::path& dir,
                                                 std::string* error);

  void SetMode(Mode mode);
  // The bytes kEcho appends to the CRL.
  void SetEcho(const std::string& appended);
  // Forgets the recorded runs.
  void Clear();

  // Runs so far.
  int Runs() const;
  // The arguments of the last run: the tool's path, and the CRL as raw bytes.
  std::string LastTool() const;
  std::string LastCrl() const;

 private:
  explicit CrlToolStandin(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path File(const char* name) const { return dir_ / name; }

  std::filesystem::path dir_;
};

}  // namespace kuv::testing
