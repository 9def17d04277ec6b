// Texts of the token server (role se_grpc_auth_server).
#pragma once

namespace kuv::controller::segrpcauthserver {

inline constexpr char kInitializing[] = "Initializing se gRPC authentication server";
// Fill replaces every "%v" in such a text with one and the same value, so a text can't carry two
// different values.
inline constexpr char kListenFailed[] = "failed to listen: %v";
inline constexpr char kReadPrivateKeyFailed[] = "failed to read private key: %v";
inline constexpr char kParsePrivateKeyFailed[] = "failed to parse private key: %v";
inline constexpr char kAuthenticateCalled[] = "SeGrpcServer->Authenticate[%v] called..";
inline constexpr char kVerifyCommandFailed[] = "Verify command failed: %v";
inline constexpr char kVerifySucceeded[] = "Verify command succeeded!";
inline constexpr char kTokenGenerated[] = "Successfully generated token";
// Compared with the tool's whole output, stripped of surrounding white space, once the exit status
// is 0; with any other wording here, valid signatures would be refused.
inline constexpr char kVerifiedOk[] = "Verified OK";

// Failure texts of Authenticate.
inline constexpr char kSeNotInMapping[] = "SE with uuid %v not found in mapping";
// Sent for a missing database handle as well as a failed read; the cause goes to the log only.
inline constexpr char kDbAccessError[] = "error occurred in accessing the db";
inline constexpr char kWriteDataFileError[] = "error in writing datafile";
inline constexpr char kWritePubKeyError[] = "error in writing pubkey";
inline constexpr char kWriteBase64SigError[] = "error in writing base64 sig";
inline constexpr char kBase64DecodeError[] = "error in base64 decode";
// Also the answer to a refused signature, since the tool then exits with status 1.
inline constexpr char kOpensslVerifyError[] = "error in openssl verify";
// Reached only when the tool exits with 0 but prints something other than kVerifiedOk.
inline constexpr char kSignatureVerificationFailed[] = "signature verification failed";
inline constexpr char kSigningError[] = "error signing token";
inline constexpr char kTempFileError[] = "error in creating temporary files";

inline constexpr char kPrivateKeyPath[] = "/var/lib/kuv/ca/grpcauth/grpc_auth_priv.pem";
inline constexpr char kTempDir[] = "/var/lib/kuv/ca/grpcauth/";
inline constexpr char kOpenssl[] = "/usr/bin/openssl";
// The port override (infra/endpoints.h) of the listener, and its default.
inline constexpr char kPortName[] = "SE_GRPC_AUTH";
inline constexpr int kPort = 5094;

}  // namespace kuv::controller::segrpcauthserver
