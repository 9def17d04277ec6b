#include "utils/system_user_token.h"

#include <curl/curl.h>
#include <glog/logging.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "utils/curl_handle.h"
#include "utils/texts.h"

namespace kuv::utils {
namespace {

// A token reply is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxReplyBytes = 1 << 20;

struct Reply {
  std::string body;
  bool too_large = false;
};

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  const size_t n = size * count;
  if (reply->body.size() + n > kMaxReplyBytes) {
    reply->too_large = true;
    return 0;  // makes curl end the transfer with a write error
  }
  reply->body.append(data, n);
  return n;
}

// `kind` tells failures apart for the once-a-round log: the line itself may
// hold what changes from one try to the next (the library's elapsed time).
std::string Tell(const std::string& line, TokenFailureLog* failures, google::LogSeverity severity,
                 std::string_view kind) {
  if (failures != nullptr && !failures->ShouldTell(kind)) {
    VLOG(1) << line;
  } else {
    LOG_AT_LEVEL(severity) << line;
  }
  return std::string();
}

std::string Fail(std::string_view what, TokenFailureLog* failures = nullptr, std::string_view kind = {}) {
  const std::string line = texts::TokenFailed(what);
  return Tell(line, failures, google::GLOG_ERROR, kind.empty() ? std::string_view(line) : kind);
}

std::string TokenFromReplyTold(std::string_view body, TokenFailureLog* failures) {
  // The parser's own messages quote the body, which may hold the token.
  const nlohmann::json doc = nlohmann::json::parse(body, /*cb=*/nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail(texts::kTokenReplyNotJson, failures);
  if (!doc.is_object()) return Fail(texts::kTokenReplyNotObject, failures);
  auto it = doc.find("token");
  if (it == doc.end()) return Fail(texts::kTokenNotInJsonMap, failures);
  if (!it->is_string()) return Fail(texts::kTokenNotString, failures);
  if (failures != nullptr) failures->Clear();
  return it->get<std::string>();
}

}  // namespace

bool TokenFailureLog::ShouldTell(std::string_view kind) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (kind == last_ && now - told_ < repeat_) return false;
  last_ = std::string(kind);
  told_ = now;
  return true;
}

void TokenFailureLog::Clear() {
  std::lock_guard lock(mu_);
  last_.clear();
}

std::string GetSystemuserAuthToken(const SystemUserTokenOptions& options) {
  TokenFailureLog* failures = options.failures.get();
  EnsureCurlGlobalInit();
  CurlPtr curl(curl_easy_init());
  if (!curl) return Fail("cannot create HTTP client", failures);
  SlistPtr headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  if (!headers) return Fail("cannot create HTTP client", failures);

  Reply reply;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, options.url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM games in a threaded process
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  const CURLcode rc = curl_easy_perform(c);
  if (reply.too_large) return Fail(texts::kTokenReplyTooLarge, failures);
  if (rc != CURLE_OK) {
    // The library's text says how long it tried; its code is the failure.
    return Fail(error[0] != '\0' ? std::string_view(error) : curl_easy_strerror(rc), failures, curl_easy_strerror(rc));
  }

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    const std::string line = texts::TokenNon200(status);
    return Tell(line, failures, google::GLOG_ERROR, line);
  }

  return TokenFromReplyTold(reply.body, failures);
}

std::string TokenFromReply(std::string_view body) { return TokenFromReplyTold(body, nullptr); }

}  // namespace kuv::utils
