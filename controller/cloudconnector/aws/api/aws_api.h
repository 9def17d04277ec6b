// The AWS API layer of the cloud connector: the EC2 Query encoder, the XML
// decoder and the rendering of AWS errors, an HTTPS transport over libcurl
// with a proxy, time-outs and retries on throttling and server errors, the
// EC2 and STS callers and the instance metadata client.
//
// One AwsApi is shared by every thread that works for a cloud: it holds only
// settings that do not change after construction (credentials are replaced
// under a lock) and makes one curl handle per attempt.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "controller/cloudconnector/aws/api/aws_sigv4.h"

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

namespace kuv::controller::cloudconnector::aws {

// Query parameters in the order they are sent.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded text of params (SigV4 percent-encoding).
std::string EncodeForm(const QueryParams& params);

// One EC2 filter: a name and its values (none is allowed).
struct Filter {
  std::string name;
  std::vector<std::string> values;
};
// Filter.N.Name / Filter.N.Value.M, N and M counted from 1.
void AddFilters(QueryParams* params, const std::vector<Filter>& filters);
// <prefix>.N for each value, N counted from 1 ("PrivateIpAddress.1").
void AddList(QueryParams* params, std::string_view prefix, const std::vector<std::string>& values);

// An error that AWS answered: its code and message, the HTTP status and the
// request id. Rendered as "code: message".
struct ApiError {
  std::string code;
  std::string message;
  int http_status = 0;
  std::string request_id;
};
// The status of an API error: its text is "code: message"; the code is
// kept beside it (ErrorCode).
absl::Status ApiErrorStatus(const ApiError& error);
// The AWS error code of a status made by ApiErrorStatus; "" for others.
std::string ErrorCode(const absl::Status& status);
// The error of an EC2 or STS error body ("<Response><Errors><Error>..." or
// "<ErrorResponse><Error>..."); code "Unknown" when the body holds none.
ApiError ParseErrorBody(std::string_view body, int http_status);
// Whether an error is worth another attempt: throttling codes, 429 and 5xx.
bool IsRetryable(const ApiError& error);

// The bytes that the process's EC2 and STS replies hold at once: their
// bodies as they are read and while they are kept, the trees decoded from
// them, and the records a listing gathers from its pages (what a caller
// then makes of a reply or of a listing, the curl and TLS buffers of a
// transfer and the request bodies are not counted). Bounded
// (kReplyMemoryBound) for the process and shared by the owners of the
// replies (each cloud; the calls of no cloud are one owner). Bodies take
// at most the bound less a share of it (1 / kReplyDecodingShare) that is
// kept for decoding: the trees of replies already read and the records
// of listings may take that rest as well, so that a reply already read
// is decoded and let go even while bodies hold all they may, instead of
// holding its body while it waits for room that only the replies of its
// own cloud, waiting as well, would give back. An owner's fair part is
// the room of the bodies divided among the owners whose replies hold or
// wait for memory. A body takes the length it announces at its first
// bytes. A body, tree or listing that finds no room waits for it, up to
// kReplyRoomWait, the owners below their parts taking the room as it comes
// back; while one waits within its part, what the owners past their parts
// hold in bodies still being read (a large reply sent slowly among them)
// and listings still being gathered is given back, their calls failing,
// so that its room comes whatever they do. One that would take its owner
// past its part while another owner waits is refused at once (the call
// fails, ResourceExhausted, and is not tried again), as is one that could
// not fit beside what its own body or listing holds, and one that waited
// in vain. So an owner alone may take the whole bound, one cloud's large
// replies wait for room, or are refused, within its own part and never
// fail another cloud's call; and no number of large replies, or of calls
// at once, takes the worker's memory. Once the replies that held much of
// it are gone, the allocator hands the freed memory back to the system.
inline constexpr size_t kReplyMemoryBound = size_t{256} << 20;
inline constexpr std::chrono::milliseconds kReplyRoomWait{10000};
inline constexpr size_t kReplyDecodingShare = 64;

// What a charge holds: a body as it is read (or copied in), or what is
// decoded from replies already read (a listing's records), which may take
// the room kept for decoding.
enum class ReplyUse { kBody, kDecoded };

// The account of one owner's replies, shared by its calls while any holds
// it.
struct ReplyAccount;
using ReplyOwner = std::shared_ptr<ReplyAccount>;
ReplyOwner ReplyOwnerOf(const std::string& owner);
// Of the process; of one owner ("": the calls of no cloud).
size_t ReplyMemoryHeld();
size_t ReplyMemoryHeld(const std::string& owner);
// Why this thread's last Grow of a charge was refused.
absl::Status LastReplyRefusal();
// The bound and the wait from now on (tests); the previous ones.
size_t SetReplyMemoryBoundForTest(size_t bound);
std::chrono::milliseconds SetReplyRoomWaitForTest(std::chrono::milliseconds wait);

// Bytes of the reply memory held by one owner, given back when the last
// copy goes.
class ReplyCharge {
 public:
  // Of the calls of no cloud.
  ReplyCharge();
  explicit ReplyCharge(ReplyOwner owner, ReplyUse use = ReplyUse::kBody);
  // Takes n bytes more, waiting for room as above (a stop request ends the
  // wait); false (nothing taken) when refused, or once revoked.
  bool Grow(size_t n, std::stop_token stop = {});
  // Gives n of the bytes back.
  void Shrink(size_t n);
  size_t bytes() const { return bytes_; }
  const ReplyOwner& owner() const { return owner_; }
  // From now until EndClaim, what the charge holds may be given back to
  // another owner that waits within its part while this one holds more
  // than its part: the charge is then revoked, and its holder ends its
  // call and lets the charge go. For bodies being read and listings being
  // gathered, whose calls may fail; never for what a caller holds already.
  void Claim();
  // Ends the claim: the refusal (ResourceExhausted, naming the owner's
  // replies and its part) when it had been revoked by then.
  absl::Status EndClaim();
  // Whether the claim was revoked (read without a lock, by the callbacks
  // of a transfer).
  bool revoked() const;
  ReplyCharge(ReplyCharge&& other) noexcept;
  ReplyCharge& operator=(ReplyCharge&& other) noexcept;
  ReplyCharge(const ReplyCharge&) = delete;
  ReplyCharge& operator=(const ReplyCharge&) = delete;
  ~ReplyCharge();

  struct ClaimState;

 private:
  void Release();

  ReplyOwner owner_;
  ReplyUse use_ = ReplyUse::kBody;
  size_t bytes_ = 0;
  std::unique_ptr<ClaimState> claim_;
};

// A decoded XML reply. Empty names of nodes are absent.
class XmlReply {
 public:
  // The reply of an operation whose answer is the element `expected_root`
  // ("DescribeSubnetsResponse"): a body whose root element is another
  // (well-formed XML of another kind) is an error that names what came,
  // found before the body is decoded, so it never reads as an empty
  // answer. Decoding is linear in the body and takes no stack per level,
  // however deep the elements nest.
  static absl::StatusOr<XmlReply> Parse(std::string_view body, std::string_view expected_root);
  // The same, decoding the body in place: the tree points into the body,
  // which the reply keeps (with its charge) instead of a copy.
  static absl::StatusOr<XmlReply> Parse(std::string&& body, ReplyCharge charge, std::string_view expected_root);
  pugi::xml_node root() const;

 private:
  struct Held;
  std::shared_ptr<Held> held_;
};
// The name of the root element of an XML text (prefix included), found
// without decoding the whole: the prolog (declaration, processing
// instructions, comments, document type) is passed over. nullopt when the
// text holds no start tag after it.
std::optional<std::string_view> RootElementName(std::string_view body);

// The text of the first child element named name; "" without one.
std::string ChildText(const pugi::xml_node& node, const char* name);
// The <item> children of the child element named set_name ("subnetSet").
std::vector<pugi::xml_node> Items(const pugi::xml_node& node, const char* set_name);

// An HTTP proxy: http://user:password@host:port, user and password
// percent-encoded. Never logged with its password.
struct ProxySettings {
  std::string host;
  int port = 0;
  std::string username;
  std::string password;
};
// The proxy URL with percent-encoded user information.
std::string ProxyUrl(const ProxySettings& proxy);

// One AWS endpoint of a kind ("EC2", "STS", "METADATA"): scheme, host and
// port. The environment variable KUV_ENDPOINT_AWS_<KIND> ("host:port")
// replaces the host and port of the default.
struct Endpoint {
  std::string scheme = "https";
  std::string host;
  int port = 443;
  std::string Url() const;
  std::string HostHeader() const;
};
Endpoint Ec2Endpoint(std::string_view region);
Endpoint StsEndpoint(std::string_view region);
Endpoint MetadataEndpoint();

struct HttpResponse {
  int status = 0;
  std::string body;
  ReplyCharge charge;  // the body's share of the reply memory
};

// The largest EC2 or STS reply body read.
inline constexpr size_t kMaxEc2ReplyBytes = size_t{16} << 20;

struct ApiOptions {
  std::string region;
  std::optional<ProxySettings> proxy;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds total_timeout = std::chrono::seconds(60);
  int max_retries = 8;
  // Back-off before retry n (from 0): a random time up to min(cap, base * 2^n).
  std::chrono::milliseconds backoff_base = std::chrono::milliseconds(50);
  std::chrono::milliseconds backoff_cap = std::chrono::seconds(20);
  // Authorities that HTTPS trusts: "" is the system bundle under the root
  // prefix.
  std::string ca_file;
  // Endpoints; empty hosts take the defaults of the region.
  Endpoint ec2;
  Endpoint sts;
  // The largest reply body read: above the largest page of a listing
  // that EC2 sends.
  size_t max_reply_bytes = kMaxEc2ReplyBytes;
  // Whose share of the reply memory the replies take (the cloud's id).
  std::string replies_of;
  // Once stopped, every call ends early (Cancelled): a transfer under way
  // is cut, no retry follows, a back-off pause ends.
  std::stop_token stop;
  // A gentler end, for work that gives way to other work: once requested,
  // no request starts (Cancelled), and a transfer under way runs on for up
  // to `yield_grace` before it is cut, so that an answer already on its
  // way is still heard.
  std::stop_token yield;
  std::chrono::milliseconds yield_grace{0};
  // Set once any request had an answer of the account (a reply or an
  // error of the API, not a transport failure). May be null.
  std::shared_ptr<std::atomic<bool>> heard;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // Asked right before each request of an EC2 action that changes
  // anything (every action but the Describe ones), its retries too: an
  // error is returned instead, nothing sent. Empty: every request is sent.
  std::function<absl::Status()> before_write;
};

// Whether an EC2 action only reads (Describe...): every other one changes
// something, and an action not known here counts as one that does.
bool IsReadOnlyAction(std::string_view action);

// The EC2 and STS API of one region with one credential set.
class AwsApi {
 public:
  explicit AwsApi(ApiOptions options, Credentials credentials = {});

  // Replaces the credentials of later calls.
  void SetCredentials(Credentials credentials);
  Credentials credentials() const;
  const ApiOptions& options() const { return options_; }
  // The owner whose share of the reply memory the calls take.
  const ReplyOwner& replies() const { return replies_; }

  // Calls an EC2 action (Version 2016-11-15) with params; the decoded reply,
  // or the API error after the retries.
  absl::StatusOr<XmlReply> Ec2(std::string_view action, QueryParams params) const;
  // STS AssumeRole (Version 2011-06-15): the role's temporary credentials
  // with their expiry.
  absl::StatusOr<Credentials> AssumeRole(std::string_view role_arn, std::string_view session_name) const;

 private:
  absl::StatusOr<XmlReply> Call(const Endpoint& endpoint, std::string_view service, std::string_view action,
                                std::string_view version, QueryParams params) const;

  ApiOptions options_;
  ReplyOwner replies_;
  mutable std::mutex mu_;
  Credentials credentials_;
};

// The temporary credentials and their expiry in an AssumeRole reply; an
// error when the reply lacks them.
absl::StatusOr<Credentials> DecodeAssumedRole(const pugi::xml_node& root);

// The instance metadata service: an IMDSv2 session token first, the plain
// form when the service refuses tokens; never through a proxy.
class MetadataClient {
 public:
  struct Options {
    int max_retries = 8;
    std::chrono::milliseconds backoff_base = std::chrono::milliseconds(50);
    std::chrono::milliseconds timeout = std::chrono::seconds(2);
    Endpoint endpoint;  // empty host: MetadataEndpoint()
    std::stop_token stop;  // as ApiOptions::stop
  };
  explicit MetadataClient(Options options);
  MetadataClient() : MetadataClient(Options{}) {}

  // The text at "latest/meta-data/" + path.
  absl::StatusOr<std::string> Get(std::string_view path) const;

 private:
  Options options_;
};

// The transport under both: one request with retries. Exposed for the
// metadata client and tests.
struct HttpCall {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent at most once. libcurl sends a request again by itself, on a fresh
  // connection, when the connection it reused closes before any reply: a
  // write that makes something new each time it arrives would then make
  // two. Such a call whose reply was lost fails instead, as a transport
  // failure, and its caller looks up what it made.
  bool send_once = false;
};
// Whether an EC2 action is sent at most once (HttpCall::send_once): those
// that make a new resource each time they arrive and whose callers look a
// lost reply's outcome up.
bool SentOnce(std::string_view action);
// The largest reply body read, as for the REST client's replies; a larger
// one fails the call (ResourceExhausted) without being held whole.
inline constexpr size_t kMaxReplyBytes = size_t{64} << 20;
// A stop request cuts the transfer (Cancelled), within about a second; a
// yield request cuts it once `grace` has passed since it was seen (the
// same slack), unless the reply came first.
absl::StatusOr<HttpResponse> Perform(const HttpCall& call, const std::optional<ProxySettings>& proxy,
                                     std::chrono::milliseconds connect_timeout,
                                     std::chrono::milliseconds total_timeout, const std::string& ca_file,
                                     bool use_tls, size_t max_body = kMaxReplyBytes, std::stop_token stop = {},
                                     ReplyOwner owner = nullptr, std::stop_token yield = {},
                                     std::chrono::milliseconds grace = {});

// RFC 3339 time ("2026-12-18T05:00:00Z"); nullopt when it does not parse.
std::optional<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text);

}  // namespace kuv::controller::cloudconnector::aws
