/*
 * Builds the two kinds of failure and turns them into text. Each factory sets the kind together
 * with the payload that belongs to it and leaves the other payload at its default; text() then
 * chooses by kind.
 */
#include "sdk/session/kuv_error.h"

#include <string>
#include <utility>

#include "sdk/session/texts.h"

namespace kuv::sdk {

std::string KuvError::Text() const {
  namespace t = session_texts;
  const std::string status = std::to_string(httpStatusCode);
  std::string inner;
  // When both err and Message are set, Message does not appear in the text.
  if (err.has_value()) {
    inner = t::Format(t::kInnerErr, {*err});
  } else if (Message.has_value()) {
    inner = t::Format(t::kInnerMessage, {status, *Message});
  } else {
    inner = t::Format(t::kInnerStatus, {status});
  }
  return t::Format(t::kKuvErrorText, {verb, url, inner});
}

Error Error::Plain(std::string text) {
  Error e;
  e.kind_ = Kind::kPlain;
  e.plain_ = std::move(text);
  return e;
}

Error Error::Kuv(KuvError error) {
  Error e;
  e.kind_ = Kind::kKuv;
  e.kuv_ = std::move(error);
  return e;
}

std::string Error::text() const {
  switch (kind_) {
    case Kind::kNone:
      return std::string();
    case Kind::kPlain:
      return plain_;
    case Kind::kKuv:
      return kuv_.Text();
  }
  return std::string();
}

}  // namespace kuv::sdk
