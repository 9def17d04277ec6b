// The error values of the REST client. A REST operation answers an `Error`:
// empty on success, otherwise either a plain error (a text, for the client's
// own checks and for decoding failures) or a `KuvError` (a request that
// failed: transport, status, exhausted retries).
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace kuv::sdk {

// A failed REST request.
struct KuvError {
  std::optional<std::string> Message;  // the server's error reply in text form, or a read failure
  std::string verb;                    // the HTTP method
  std::string url;                     // the full URL
  int httpStatusCode = 0;              // 0 when no reply was received
  std::optional<std::string> err;      // the underlying error, if any

  // "Encountered an error on <verb> request to URL <url>: <inner>", where
  // inner is "error: <err>", else "HTTP code: <status>; error from Kuv:
  // <Message>", else "HTTP code: <status>.".
  std::string Text() const;
};

// The outcome of a REST operation.
class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  static Error Plain(std::string text);
  static Error Kuv(KuvError error);

  bool ok() const { return kind_ == Kind::kNone; }
  // The error's text; empty on success.
  std::string text() const;
  // The request failure; null on success and for plain errors.
  const KuvError* kuv() const { return kind_ == Kind::kKuv ? &kuv_ : nullptr; }

 private:
  enum class Kind { kNone, kPlain, kKuv };
  Kind kind_ = Kind::kNone;
  std::string plain_;
  KuvError kuv_;
};

}  // namespace kuv::sdk
