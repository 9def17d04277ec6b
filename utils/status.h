// Helpers for absl::Status results: return early on an error.
#pragma once

#include "absl/status/status.h"
#include "absl/status/statusor.h"

#define KUV_STATUS_CONCAT_INNER_(a, b) a##b
#define KUV_STATUS_CONCAT_(a, b) KUV_STATUS_CONCAT_INNER_(a, b)

// Evaluates expr (an absl::Status) and returns it from the caller when not ok.
#define KUV_RETURN_IF_ERROR(expr)                \
  do {                                           \
    ::absl::Status kuv_status_ = (expr);         \
    if (!kuv_status_.ok()) return kuv_status_;   \
  } while (false)

// Evaluates rexpr (an absl::StatusOr<T>); on error returns its status from the
// caller, else moves the value into lhs (a declaration or an lvalue).
#define KUV_ASSIGN_OR_RETURN(lhs, rexpr) \
  KUV_ASSIGN_OR_RETURN_IMPL_(KUV_STATUS_CONCAT_(kuv_statusor_, __LINE__), lhs, rexpr)
#define KUV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, rexpr) \
  auto tmp = (rexpr);                               \
  if (!tmp.ok()) return std::move(tmp).status();    \
  lhs = std::move(tmp).value()
