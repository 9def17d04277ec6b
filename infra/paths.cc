/*
 * Keeps one process-wide prefix, taken from the environment on first use or set by a test.
 */
#include "infra/paths.h"

#include <cstdlib>
#include <mutex>

namespace kuv::infra {
namespace {

std::mutex mu;
std::string* prefix = nullptr;

// Strips all trailing slashes: "/srv/x//" gives "/srv/x", and "/" gives an empty prefix.
std::string Normalise(std::string_view p) {
  std::string s(p);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string RootPrefix() {
  std::lock_guard lock(mu);
  if (prefix == nullptr) {
    const char* env = std::getenv("KUV_ROOT");
    prefix = new std::string(Normalise(env != nullptr ? env : ""));
  }
  // The copy is made under the lock, since SetRootPrefixForTest deletes the string.
  return *prefix;
}

std::string SystemPath(std::string_view path) { return RootPrefix() + std::string(path); }

void SetRootPrefixForTest(std::string_view p) {
  std::lock_guard lock(mu);
  delete prefix;
  prefix = new std::string(Normalise(p));
}

}  // namespace kuv::infra
