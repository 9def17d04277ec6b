// The exact texts of the utils module: log lines that operators and tests
// look for, byte for byte, and the errors of the field cipher.
#pragma once

#include <string>
#include <string_view>

namespace kuv::utils::texts {

// System-user token request (error level, as the lines say; the token
// itself is never logged).
inline constexpr char kTokenFailedPrefix[] = "ERROR: Failed to get token: ";
inline constexpr char kTokenNon200[] = "received non-200 response code: ";
inline constexpr char kTokenNotInJsonMap[] = "token not in json map";
// Our wording where the reply is JSON of another shape, and where it is not
// JSON at all (never echoing the body, which may hold the token).
inline constexpr char kTokenReplyNotObject[] = "reply is not a JSON object";
inline constexpr char kTokenNotString[] = "token is not a string";
inline constexpr char kTokenReplyNotJson[] = "reply is not valid JSON";
inline constexpr char kTokenReplyTooLarge[] = "reply is too large";

// "ERROR: Failed to get token: " followed by the failure's text.
inline std::string TokenFailed(std::string_view what) { return kTokenFailedPrefix + std::string(what); }
inline std::string TokenNon200(long code) {
  return std::string(kTokenFailedPrefix) + kTokenNon200 + std::to_string(code);
}

// Fatal entry of a message that has no JSON form.
inline std::string MarshalJsonFailed(std::string_view type, std::string_view error) {
  return "cannot convert " + std::string(type) + " to JSON: " + std::string(error);
}

// Field encryption errors. None of them quotes the envelope, the text or the
// key: they go to the log.
inline constexpr char kCipherNotJson[] = "encrypted field: envelope is not valid JSON";
inline constexpr char kCipherNotObject[] = "encrypted field: envelope is not a JSON object";
inline constexpr char kCipherNoIv[] = "encrypted field: envelope has no text member \"iv\"";
inline constexpr char kCipherNoStr[] = "encrypted field: envelope has no text member \"str\"";
inline constexpr char kCipherIvNotBase64[] = "encrypted field: \"iv\" is not valid Base64";
inline constexpr char kCipherStrNotBase64[] = "encrypted field: \"str\" is not valid Base64";
inline constexpr char kCipherBadPadding[] = "encrypted field: decryption failed (wrong key or damaged cipher text)";
inline constexpr char kCipherRandomFailed[] = "encrypted field: secure random source failed";
inline constexpr char kCipherFailed[] = "encrypted field: cipher operation failed";
inline std::string CipherBadKeyLength(size_t n) {
  return "encrypted field: key must be 16, 24 or 32 bytes long, not " + std::to_string(n);
}
inline std::string CipherBadIvLength(size_t n) {
  return "encrypted field: initialisation vector is " + std::to_string(n) + " bytes long, not 16";
}
inline std::string CipherBadTextLength(size_t n) {
  return "encrypted field: cipher text of " + std::to_string(n) + " bytes is not a whole number of 16-byte blocks";
}
// reader_error names the file and the reason.
inline std::string CipherKeyFileUnreadable(std::string_view reader_error) {
  return "encrypted field: cannot read key file: " + std::string(reader_error);
}


// SE mounts (absl::StrFormat forms; "%s" takes texts as they are).
inline constexpr char kSeMountCalled[] = "SE Mount called with uuid: %s, prefix: %s, dirname: %s";
inline constexpr char kSeMkdir[] = "Mkdir: %s";
inline constexpr char kSeMkdirFailed[] = "ERROR: mkdir did not create directory %s";
inline constexpr char kRunningCommand[] = "Running command: [%s]";
inline constexpr char kRunningCommandArgs[] = "Running command: [%s %s]";
inline constexpr char kCommandFailed[] = "ERROR running command [%s]. Error message: %s";
inline constexpr char kCommandArgsFailed[] = "ERROR running command [%s %s]. Error message: %s";
inline constexpr char kCommandOutput[] = "Output from command [%s]: %s";
inline constexpr char kGrepOutput[] = "Output from grep: %s";
// Our texts where an identifier or address is refused before anything runs,
// and where a caller still reads through the mount being unmounted.
inline constexpr char kSeBadUuid[] = "ERROR: service engine uuid \"%s\" is not of the uuid form";
inline constexpr char kSeBadAddress[] = "ERROR: service engine %s has no usable secure-channel address: \"%s\"";
inline constexpr char kSeMountInUse[] = "Mount %s is still in use by %d readers; it stays mounted";
inline constexpr char kExitStatus[] = "exit status %d";

// Capture progress and merge.
inline constexpr char kChildRefsError[] = "Error getting child refs for %s from DbCache";
inline constexpr char kDebugVsNotFound[] = "ERROR: DebugVirtualService with uuid %s not found";
inline constexpr char kVsNotFound[] = "ERROR: VirtualService with uuid %s not found";
inline constexpr char kVsBadUuid[] = "ERROR: virtual service uuid \"%s\" is not of the uuid form";
inline constexpr char kNoServiceEngine[] = "Virtual Service not assigned to any Service Engine";
inline constexpr char kMergeCalled[] = "MergeVsFile called with vsUuid: %s";
inline constexpr char kSeRefs[] = "seRefs: %s";
inline constexpr char kMergeFiles[] = "files: %s";
inline constexpr char kMerging[] = "merging %s to %s";
inline constexpr char kMetaWriteFailed[] = "cannot write %s: %s";
inline constexpr char kSeFileNotRegular[] = "SE file %s is not a regular file; passed over";
inline constexpr char kSeProgressUnreadable[] = "ERROR: SE progress file %s cannot be read: %s";

// VIP data of virtual services.
inline constexpr char kVsVipReadError[] = "[ERROR] Unable to get VsVip [uuid: %s]: %s";

// Giving freed memory back (utils/freed_memory): the returner's thread could
// not start (the error follows), and started again at a later ask.
inline constexpr char kReturnerNoThread[] =
    "freed memory is given back once a thread of its own can start (tried again at the next ask): ";
inline constexpr char kReturnerThreadAgain[] = "freed memory is given back on a thread of its own again";

}  // namespace kuv::utils::texts
