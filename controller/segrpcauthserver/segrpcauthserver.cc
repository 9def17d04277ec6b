#include "controller/segrpcauthserver/segrpcauthserver.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "controller/segrpcauthserver/texts.h"
#include "infra/db.h"
#include "infra/endpoints.h"
#include "infra/logging.h"
#include "infra/paths.h"
#include "infra/run_tool.h"
#include "models/model.h"
#include "secure_channel.pb.h"
#include "utils/file.h"
#include "utils/log_safe.h"

namespace kuv::controller::segrpcauthserver {
namespace {

constexpr int64_t kTokenLifetimeSeconds = 86400;

std::string Fill(const char* format, const std::string& value) { return absl::StrReplaceAll(format, {{"%v", value}}); }

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

grpc::Status Unknown(const char* text) { return grpc::Status(grpc::StatusCode::UNKNOWN, text); }

// A new, empty file in dir whose name begins with prefix, created
// exclusively and readable and writable by its owner only.
absl::StatusOr<std::string> GetTempFilepath(const std::string& dir, const std::string& prefix) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += prefix + "XXXXXX";
  const int fd = ::mkstemp(path.data());  // O_EXCL, mode 0600
  if (fd < 0) return absl::UnavailableError(absl::StrCat("create temp file in ", dir, ": ", ErrnoText(errno)));
  ::close(fd);
  return path;
}

// The public key (PEM) of a service engine, read through the model of its
// secure-channel mapping: the row of the SE's uuid with the lowest id.
// NotFound when there is none; another error when the database cannot be
// read. "" when the stored mapping does not decode (the model logs it) or
// holds no key, so the signature check fails.
absl::StatusOr<std::string> ReadSePublicKeyPem(infra::Db& db, const std::string& se_uuid) {
  const models::ModelSpec* spec = models::FindModelSpec("SecureChannelMapping");
  if (spec == nullptr) return absl::InternalError("no model of secure-channel mappings");
  models::Model mapping(*spec);
  auto txn = db.Begin();
  if (!txn.ok()) return txn.status();
  auto loaded = mapping.Load(*txn, se_uuid);
  txn->Rollback();
  if (!loaded.ok()) return loaded.status();
  std::unique_ptr<google::protobuf::Message> record = mapping.Protobuf();
  const auto* pb = dynamic_cast<const SecureChannelMapping*>(record.get());
  return pb == nullptr ? std::string() : pb->pub_key_pem();
}

absl::Status WriteStringToFile(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return absl::UnavailableError(absl::StrCat("open ", path, ": ", ErrnoText(errno)));
  absl::Cleanup close_fd = [fd] { ::close(fd); };
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return absl::UnavailableError(absl::StrCat("write ", path, ": ", ErrnoText(errno)));
    text.remove_prefix(static_cast<size_t>(n));
  }
  return absl::OkStatus();
}

}  // namespace

bool IsSeUuidForm(std::string_view se_uuid) {
  if (se_uuid.empty() || se_uuid.size() > 128 || se_uuid.front() == '.') return false;
  // No ":": queue names end in ":<SE uuid>", so an uuid holding one could
  // name the queue of another SE. No control characters or white space.
  for (char c : se_uuid) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

SeGrpcAuthServer::SeGrpcAuthServer(infra::EvpPkeyPtr sign_key, Options options)
    : sign_key_(std::move(sign_key)), options_(std::move(options)) {}

int64_t SeGrpcAuthServer::Now() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

grpc::Status SeGrpcAuthServer::Authenticate(grpc::ServerContext*, const AuthenticateRequest* request,
                                            AuthenticateResponse* response) {
  const std::string& se_uuid = request->se_uuid();
  // The uuid becomes part of file names: anything outside an SE uuid's form
  // cannot have a mapping row we would accept, and never reaches a path.
  if (!IsSeUuidForm(se_uuid)) {
    LOG(WARNING) << "SeGrpcServer->Authenticate: refused an SE uuid of unexpected form ["
                 << utils::LogSafe(se_uuid) << "]";
    return grpc::Status(grpc::StatusCode::NOT_FOUND, Fill(kSeNotInMapping, se_uuid));
  }

  const std::string dir = options_.temp_dir.empty() ? infra::SystemPath(kTempDir) : options_.temp_dir;
  std::array<std::string, 4> files;  // data, public key, Base64 signature, signature
  absl::Cleanup remove_files = [&files] {
    for (const auto& f : files) {
      if (!f.empty()) ::unlink(f.c_str());
    }
  };
  constexpr std::array<const char*, 4> kPrefixes = {"data_", "pubkey_", "sig64_", "sig_"};
  for (size_t i = 0; i < files.size(); ++i) {
    auto path = GetTempFilepath(dir, kPrefixes[i] + se_uuid);
    if (!path.ok()) {
      LOG(ERROR) << path.status().message();
      return Unknown(kTempFileError);
    }
    files[i] = *path;
  }
  const std::string& data_file = files[0];
  const std::string& pubkey_file = files[1];
  const std::string& sig64_file = files[2];
  const std::string& sig_file = files[3];

  LOG(INFO) << Fill(kAuthenticateCalled, utils::LogSafe(se_uuid));

  std::shared_ptr<infra::Db> db = options_.db ? options_.db() : infra::GetDb();
  if (!db) {
    LOG(ERROR) << "SeGrpcServer->Authenticate[" << utils::LogSafe(se_uuid) << "]: no database handle";
    return Unknown(kDbAccessError);
  }
  absl::StatusOr<std::string> pub_key_pem = ReadSePublicKeyPem(*db, se_uuid);
  if (infra::IsDbNotFound(pub_key_pem.status())) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, Fill(kSeNotInMapping, se_uuid));
  }
  if (!pub_key_pem.ok()) {
    LOG(ERROR) << "SeGrpcServer->Authenticate[" << utils::LogSafe(se_uuid) << "]: " << pub_key_pem.status().message();
    return Unknown(kDbAccessError);
  }

  if (auto s = WriteStringToFile(data_file, se_uuid); !s.ok()) {
    LOG(ERROR) << s.message();
    return Unknown(kWriteDataFileError);
  }
  if (auto s = WriteStringToFile(pubkey_file, *pub_key_pem); !s.ok()) {
    LOG(ERROR) << s.message();
    return Unknown(kWritePubKeyError);
  }
  const std::string& sig64 = request->se_base64_sig();
  if (auto s = WriteStringToFile(sig64_file, sig64); !s.ok()) {
    LOG(ERROR) << s.message();
    return Unknown(kWriteBase64SigError);
  }

  // Without -A the tool decodes only lines of at most 64 characters and
  // silently writes nothing for a longer one; a signature sent on one line
  // is decoded in single-line mode.
  std::vector<std::string> decode_args = {"enc", "-base64", "-d"};
  if (sig64.find('\n') == std::string::npos) decode_args.push_back("-A");
  decode_args.insert(decode_args.end(), {"-in", sig64_file, "-out", sig_file});
  auto decoded = infra::RunTool(options_.openssl, decode_args, options_.tool_limit);
  if (!decoded.ok() || decoded->exit_status != 0) {
    LOG(ERROR) << "SeGrpcServer->Authenticate[" << utils::LogSafe(se_uuid) << "]: base64 decode: "
               << (decoded.ok() ? absl::StrCat("exit status ", decoded->exit_status)
                                : std::string(decoded.status().message()));
    return Unknown(kBase64DecodeError);
  }

  // The digest is pinned to SHA-256 rather than left to the tool's default.
  auto verified = infra::RunTool(
      options_.openssl, {"dgst", "-sha256", "-verify", pubkey_file, "-signature", sig_file, data_file},
      options_.tool_limit);
  if (!verified.ok()) {
    LOG(ERROR) << "SeGrpcServer->Authenticate[" << utils::LogSafe(se_uuid) << "]: openssl verify: "
               << verified.status().message();
    return Unknown(kOpensslVerifyError);
  }
  const std::string output(absl::StripAsciiWhitespace(verified->output));
  if (verified->exit_status != 0) {
    // Every failure of the tool, a signature it refused among them
    // ("Verification failure", exit status 1).
    LOG(ERROR) << "SeGrpcServer->Authenticate[" << utils::LogSafe(se_uuid) << "]: openssl verify: exit status "
               << verified->exit_status << ": " << utils::LogSafe(output);
    return Unknown(kOpensslVerifyError);
  }
  if (output != kVerifiedOk) {
    LOG(ERROR) << Fill(kVerifyCommandFailed, utils::LogSafe(output));
    return Unknown(kSignatureVerificationFailed);
  }
  LOG(INFO) << kVerifySucceeded;

  auto token = infra::SignSeToken(*sign_key_, se_uuid, Now() + kTokenLifetimeSeconds);
  if (!token.ok()) {
    LOG(ERROR) << "SeGrpcServer->Authenticate[" << utils::LogSafe(se_uuid) << "]: " << token.status().message();
    return Unknown(kSigningError);
  }
  LOG(INFO) << kTokenGenerated;
  response->set_success(true);
  response->set_token(*std::move(token));
  return grpc::Status::OK;
}

infra::LocalGrpcServer ServiceInitialize() {
  LOG(INFO) << kInitializing;
  const std::string key_path = infra::SystemPath(kPrivateKeyPath);
  absl::StatusOr<std::string> pem = utils::ReadFile(key_path);
  if (!pem.ok()) infra::Fatal(Fill(kReadPrivateKeyFailed, std::string(pem.status().message())));
  absl::Cleanup wipe_pem = [&pem] { ::explicit_bzero(pem->data(), pem->size()); };
  auto key = infra::ParseRsaPrivateKeyPem(*pem);
  if (!key.ok()) infra::Fatal(Fill(kParsePrivateKeyFailed, std::string(key.status().message())));
  auto service = std::make_unique<SeGrpcAuthServer>(std::move(*key), SeGrpcAuthServer::Options{});
  auto server = infra::StartLocalGrpcServer(std::move(service), infra::PortFor(kPortName, kPort));
  if (!server.ok()) infra::Fatal(Fill(kListenFailed, std::string(server.status().message())));
  return std::move(*server);
}

}  // namespace kuv::controller::segrpcauthserver
