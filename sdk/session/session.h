// KuvSession: the client side of the controller's REST API over HTTPS. A
// session logs in to one host (a GET of the root, then a POST of the
// credentials), keeps the "sessionid" and "csrftoken" cookies that replies
// set, sends the version, tenant, CSRF and referrer headers on every request,
// repeats a request after a session expiry (419) or a lost login (401) and
// reports every failure as an `Error`.
//
// A session may be shared by several threads, whose requests run at the
// same time over connections of their own, sharing the session's login,
// cookies and CSRF token. Requests that find the session rejected (401) wait
// for one re-login, made by the first of them, and are then repeated. A
// session keeps at most kMaxIdleConnections idle connections.
// Passwords, tokens, cookie values, the CSRF header and secret members of
// bodies never reach the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "sdk/session/kuv_error.h"

namespace kuv::sdk {

class KuvSession;

// An option of NewKuvSession: applied to the new session before the login;
// may refuse with an error.
using SessionOption = std::function<Error(KuvSession&)>;

// Called at every login for a fresh token; the login then sends the token.
SessionOption SetRefreshAuthTokenCallback(std::function<std::string()> callback);
// The value of the "X-Kuv-Tenant" header ("" sends none).
SessionOption SetTenant(std::string tenant);
// The server's certificate is not verified.
Error SetInsecure(KuvSession& session);
// The login password, sent when no token callback is set.
SessionOption SetPassword(std::string password);
// PEM file of the authorities the server's certificate must chain to
// (default: the system's trust store).
SessionOption SetCaFile(std::string path);
// The longest reply body read (default 64 MiB); a longer one fails the
// request as a body that could not be read.
SessionOption SetMaxReplyBytes(size_t bytes);
// Bounds of one request attempt, its redirects included (defaults: 30 s to
// connect, 120 s in all).
SessionOption SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total);

// A request body. Writes the body's JSON text into *json and the same text
// with secret members masked into *for_log; called anew for every attempt.
using Payload = std::function<absl::Status(std::string* json, std::string* for_log)>;
// The body of a JSON value; members whose names are secret (IsSecretKey) are
// masked in the log form.
Payload JsonPayload(nlohmann::json value);

// The target of a decoded reply body: fills the caller's result from the
// parsed JSON value. A null Result decodes the body and drops it.
using Result = std::function<Error(const nlohmann::json& value)>;
// Stores the parsed value in *out.
Result JsonResult(nlohmann::json* out);

// A collection reply: its count and the raw JSON text of its result list.
struct KuvCollectionResult {
  int64_t Count = 0;
  std::string Results;
};

// The options of one GetObject call.
struct ApiOptions {
  std::string name;
  std::string cloud;
  std::string cloudUUID;
  bool skipDefault = false;
  bool includeName = false;
  Result result;  // receives the one object found
};
using ApiOption = std::function<Error(ApiOptions&)>;
ApiOption SetName(std::string name);
ApiOption SetResult(Result result);

class KuvSession {
 public:
  ~KuvSession();
  KuvSession(const KuvSession&) = delete;
  KuvSession& operator=(const KuvSession&) = delete;

  // Every path is relative to prefix ("https://" + host + "/"), appended
  // unchanged.
  Error Get(std::string_view path, const Result& result);
  Error Post(std::string_view path, const Payload& payload, const Result& result);
  Error Put(std::string_view path, const Payload& payload, const Result& result);
  Error Delete(std::string_view path);
  Error GetRaw(std::string_view path, std::string* body);
  Error PostRaw(std::string_view path, const Payload& payload, std::string* body);
  // As PostRaw; *body stays empty (nullopt) when the reply has no body
  // (status 204), so that an empty body can be told from none.
  Error PostRaw(std::string_view path, const Payload& payload, std::optional<std::string>* body);
  // Only the first page of a collection is read.
  Error GetCollectionRaw(std::string_view path, KuvCollectionResult* out);
  // Decodes the result list (a JSON array) into list unless the count is 0.
  Error GetCollection(std::string_view path, const Result& list);
  Error GetObject(std::string_view objType, const std::vector<ApiOption>& options);
  Error GetObjectByName(std::string_view objType, std::string_view name, const Result& result);
  Error GetControllerVersion(std::string* version);

  const std::string& host() const { return host_; }
  const std::string& prefix() const { return prefix_; }

 private:
  friend std::pair<std::unique_ptr<KuvSession>, Error> NewKuvSession(std::string, std::string,
                                                                      std::vector<SessionOption>);
  friend SessionOption SetRefreshAuthTokenCallback(std::function<std::string()>);
  friend SessionOption SetTenant(std::string);
  friend Error SetInsecure(KuvSession&);
  friend SessionOption SetPassword(std::string);
  friend SessionOption SetCaFile(std::string);
  friend SessionOption SetTimeouts(std::chrono::milliseconds, std::chrono::milliseconds);
  friend SessionOption SetMaxReplyBytes(size_t);
  struct Transport;  // the HTTPS client of one request, kept out of this header

  KuvSession(std::string host, std::string username);

  // The steps of a request. in_login: the request is part of a login, whose
  // rejection starts no other login. *body receives the reply body and
  // *body_status the status of the reply that brought it, or 0 when there
  // is none (every 2xx but 204 has one).
  Error RestRequest(std::string_view verb, std::string_view path, const Payload* payload, int retry, bool in_login,
                    std::string* body, int* body_status);
  // The login: the caller holds login_mu_ (REQUIRES).
  Error InitiateSession();
  // A login after a request of login generation `seen` was rejected: none
  // when another login ended since then, whose outcome then stands.
  Error Relogin(uint64_t seen);
  // One request without repeats of its own beyond RestRequest's.
  Error Send(std::string_view verb, std::string_view path, const Payload* payload, std::string* body,
             int* body_status);
  // An HTTPS client for one request (an idle one when there is one), and
  // its return once the request is over.
  std::unique_ptr<Transport> TakeTransport();
  void GiveBack(std::unique_ptr<Transport> transport);
  // Send, then the reply body decoded as JSON and handed to result.
  Error SendDecoded(std::string_view verb, std::string_view path, const Payload* payload, const Result& result);
  // The count and the parsed result list (empty without a "results"
  // member) of a collection reply, and, when raw_results is given, the
  // list's text as it stands in the reply. The body is parsed once.
  Error GetCollectionParsed(std::string_view path, int64_t* count, std::optional<nlohmann::json>* results,
                            std::string* raw_results);

  // Set before the login and only read afterwards.
  std::string host_;
  std::string username_;
  std::string password_;
  std::function<std::string()> refreshAuthToken_;
  bool insecure_ = false;
  std::string tenant_;
  std::string version_;
  std::string prefix_;
  std::string ca_file_;
  std::chrono::milliseconds connect_timeout_{30'000};
  std::chrono::milliseconds total_timeout_{120'000};
  size_t max_reply_bytes_ = size_t{64} << 20;

  // Held for a whole login, so that one login runs at a time. The token
  // callback runs under it and must not call back into the session. Taken
  // before mu_, never while holding it.
  std::mutex login_mu_;
  std::string authToken_;  // guarded by login_mu_
  // Held only to read or change the login state and the idle clients, never
  // across a request.
  std::mutex mu_;
  std::string sessionid_;         // guarded by mu_
  std::string csrfToken_;         // guarded by mu_
  uint64_t login_generation_ = 0;  // guarded by mu_; counts the logins that ended
  std::vector<std::unique_ptr<Transport>> idle_;  // guarded by mu_
};

// The idle connections (HTTPS clients) a session keeps for later requests.
inline constexpr size_t kMaxIdleConnections = 16;

// Creates a session for host and username, applies the options in order (the
// first refusal ends it: the session is returned, not logged in, with that
// error), sets the version "17.1.2" and logs in. The session is returned
// even when the login failed, together with the login's error.
std::pair<std::unique_ptr<KuvSession>, Error> NewKuvSession(std::string host, std::string username,
                                                            std::vector<SessionOption> options = {});

}  // namespace kuv::sdk
