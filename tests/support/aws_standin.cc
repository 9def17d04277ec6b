/*
 * Imitates, for tests, the EC2 and STS query APIs over TLS, the instance metadata service over
 * plain HTTP, and a CONNECT proxy, on loopback. An acceptor thread per listener gives each
 * connection its own serving thread. An API call is counted, possibly held, delayed or dropped,
 * then has its signature checked and is answered from an injected error, a canned body or the
 * in-memory state, after which the reply may be paged, padded or lost. One mutex guards the state,
 * the record of calls and the fault tables, and it is let go while a call is held or delayed.
 * Actions that change state take a snapshot first, so that listings can lag behind changes.
 */
#include "tests/support/aws_standin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "utils/sleep.h"

namespace kuv::testing {

namespace {

// A test's process may end with threads still in TLS calls (the stand-in
// serving, a cloud agent calling it): OpenSSL is told, before main and so
// before any thread, not to tear itself down at exit under them.
[[maybe_unused]] const int kOpenSslKeptAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

// The XML namespace of EC2 replies. The API version inside it is the one Ec2 insists on in the
// Version parameter, so the two have to change together.
constexpr const char* kEc2Ns = "http://ec2.amazonaws.com/doc/2016-11-15/";

// The cast to unsigned char matters: tolower is undefined for a negative char, which a byte above
// 127 is where char is signed. Header names go through here so that later lookups can compare them
// exactly.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Works character by character on the input, so an ampersand it has just written is not escaped a
// second time. The apostrophe passes unchanged, which is enough for text between tags, where El
// puts it.
std::string XmlEscape(std::string_view in) {
  std::string out;
  for (char c : in) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Only the text is escaped; the name is written as given. Nested elements therefore have to be
// joined to the result by concatenation: passed as the text, their angle brackets would be
// escaped.
std::string El(std::string_view name, std::string_view text) {
  return "<" + std::string(name) + ">" + XmlEscape(text) + "</" + std::string(name) + ">";
}

// Minus one marks a character that is no hex digit; FormDecode tests for it before it combines two
// digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A percent sign that is not followed by two hex digits is kept as it stands instead of failing
// the request. For "%2F" the digits give 2 * 16 + 15 = 47, a slash, and the index skips both
// digits; in "100%" the bounds test fails and the sign is copied.
std::string FormDecode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out.push_back(' ');
    } else if (in[i] == '%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 &&
               HexValue(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Splits at the separators before decoding, so an encoded ampersand or equals sign stays part of
// its value. Order and duplicates are kept, and a name without an equals sign gets an empty value:
// "a=1&&b" gives a with 1 and b with nothing.
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // The position moves one past each ampersand, or one past the end after the last part, which is
  // what ends the loop: for "a=1" it goes from 0 to 4, beyond the size of 3. A trailing ampersand
  // leaves the position equal to the size, where substr still yields an empty part that is
  // skipped.
  while (pos <= body.size() && !body.empty()) {
    size_t amp = body.find('&', pos);
    if (amp == std::string_view::npos) amp = body.size();
    std::string_view part = body.substr(pos, amp - pos);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(FormDecode(part), "");
      } else {
        out.emplace_back(FormDecode(part.substr(0, eq)), FormDecode(part.substr(eq + 1)));
      }
    }
    pos = amp + 1;
  }
  return out;
}

// --- Signature Version 4, checked from the request as received. ---

std::string ToHex(const unsigned char* p, size_t n) {
  // Two lowercase digits per byte, the form Signature Version 4 uses for digests and for the
  // signature; uppercase would make the comparison in CheckSignature fail. The buffer holds the
  // two digits and the terminating null.
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}

// SHA-256 as hex text. CheckSignature needs it twice: for the request body and for the whole
// canonical request.
std::string Digest(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return ToHex(d, sizeof d);
}

// Returns the raw bytes, not hex, because each step of the signing key derivation uses the
// previous result as its key. The length is passed to the string explicitly, since the bytes may
// include zeros.
std::string Mac(const std::string& key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Trims both ends and turns each run of white space into one space, as the canonical form of a
// signed header value requires. "a   b " becomes "a b", and a blank value becomes empty.
std::string Collapse(const std::string& v) {
  std::istringstream in(v);
  std::string word, out;
  while (in >> word) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Takes the comma-separated name=value fields out of a Signature Version 4 Authorization header.
// Another scheme or a missing header gives an empty map, so callers look a field up before using
// it. An item is cut at its first equals sign, and later ones stay in the value.
std::map<std::string, std::string> AuthFields(const std::string& header) {
  std::map<std::string, std::string> out;
  const std::string prefix = "AWS4-HMAC-SHA256 ";
  if (header.rfind(prefix, 0) != 0) return out;
  std::string rest = header.substr(prefix.size());
  std::stringstream ss(rest);
  std::string item;
  while (std::getline(ss, item, ',')) {
    item = Collapse(item);
    size_t eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}

// --- IPv4 helpers for address allocation. ---

bool ParseCidr(const std::string& cidr, uint32_t* base, int* bits) {
  // Fails without a slash, without a dotted IPv4 address before it, or with a length outside 0 to
  // 32. Results are in host byte order, ready for arithmetic. The base is not masked to the
  // network: a /24 text whose address ends in 5 keeps the 5, so callers mask it themselves.
  size_t slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  in_addr a{};
  if (inet_pton(AF_INET, cidr.substr(0, slash).c_str(), &a) != 1) return false;
  *bits = std::atoi(cidr.c_str() + slash + 1);
  *base = ntohl(a.s_addr);
  return *bits >= 0 && *bits <= 32;
}

// Takes host byte order, the order ParseCidr returns, and converts to network order for inet_ntop.
std::string AddrText(uint32_t v) {
  in_addr a{};
  a.s_addr = htonl(v);
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// Also false when either text does not parse, so a malformed address counts as outside the block.
bool InCidr(const std::string& ip, const std::string& cidr) {
  uint32_t base = 0;
  int bits = 0;
  in_addr a{};
  if (!ParseCidr(cidr, &base, &bits) || inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
  // A length of 0 is handled apart because shifting a 32-bit value by 32 is undefined. For a /24
  // the shift is 8 and the mask keeps the upper three bytes.
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (ntohl(a.s_addr) & mask) == (base & mask);
}

// --- Plain HTTP over a socket (metadata face and proxy). ---

int ListenLoopback(int* port) {
  // The port in the address stays 0, so the kernel picks a free one and getsockname reports it;
  // several tests can then listen at once. The close-on-exec flag keeps the socket out of programs
  // the test starts. The result is -1 when the socket cannot be made, bound or listened on.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Gives -1 both when the time runs out and on an error. The accept loops treat the two alike: they
// go round again and look at their stop token, so the timeout bounds how long a shutdown waits for
// them.
int AcceptWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return -1;
  return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// Reads one request head and body from fd; false at the end, on a broken
// request or on a stop.
bool ReadPlain(int fd, std::string* buffer, HttpRequest* req, std::stop_token stop) {
  // Appends one piece of input to the buffer. It polls in steps of 100 ms so that a silent client
  // cannot keep the thread from seeing a stop; a stop, an error or the peer's close gives false.
  auto fill = [&]() {
    for (;;) {
      if (stop.stop_requested()) return false;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 100);
      if (r < 0) return false;
      if (r == 0) continue;
      char tmp[4096];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buffer->append(tmp, static_cast<size_t>(n));
      return true;
    }
  };
  size_t end;
  // The buffer belongs to the caller and outlives this call. Whatever arrives beyond the current
  // request stays in it, for the next request of a kept-alive connection or for the start of a
  // proxy tunnel.
  while ((end = buffer->find("\r\n\r\n")) == std::string::npos) {
    // Bounds how much is gathered while the end of the head has not been found; a client that
    // sends no blank line is given up once more than 64 KiB is buffered.
    if (buffer->size() > 65536 || !fill()) return false;
  }
  std::string head = buffer->substr(0, end);
  buffer->erase(0, end + 4);
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::istringstream first(line);
  std::string version;
  *req = HttpRequest();
  first >> req->method >> req->target >> version;
  size_t length = 0;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Names are stored in lowercase since lookups compare them exactly; values are collapsed here,
    // so later code sees no surrounding white space.
    std::string name = Lower(line.substr(0, colon));
    std::string value = Collapse(line.substr(colon + 1));
    if (name == "content-length") length = std::strtoul(value.c_str(), nullptr, 10);
    if (name == "connection" && Lower(value) == "close") req->close = true;
    req->headers.emplace_back(name, value);
  }
  // A body of up to 1 << 20 = 1048576 bytes is accepted. The test comes before the reading loop,
  // so a larger declared length is refused without waiting for its bytes.
  if (length > (1 << 20)) return false;
  while (buffer->size() < length) {
    if (!fill()) return false;
  }
  req->body = buffer->substr(0, length);
  buffer->erase(0, length);
  return true;
}

// One send may take only part of the data, so the loop drops what was taken and goes on.
// MSG_NOSIGNAL turns a peer that has gone into an error return; without it SIGPIPE would end the
// whole test process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Gives two characters per random byte: 8 bytes make a 16-digit request id, 16 bytes a 32-digit
// metadata token.
std::string NewHex(int bytes) {
  std::vector<unsigned char> b(static_cast<size_t>(bytes));
  RAND_bytes(b.data(), bytes);
  return ToHex(b.data(), b.size());
}

// An empty set is still written as an element without items, so a reply has the same shape whether
// or not the resource carries tags.
std::string TagSetXml(const AwsStandin::Tags& tags) {
  std::string out = "<tagSet>";
  for (const auto& [k, v] : tags) out += "<item>" + El("key", k) + El("value", v) + "</item>";
  return out + "</tagSet>";
}

}  // namespace

// The first match wins. An absent parameter and an empty one both give an empty string; where the
// difference matters, use HasParam.
std::string AwsStandin::Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return std::string();
}

// Tells a continued listing from a first one: a request with a NextToken parameter counts as a
// later page even when the token is empty, and Page then refuses that empty token.
bool AwsStandin::Request::HasParam(std::string_view name) const {
  return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
}

// Compares exactly, so ask with the spelling the headers were stored in, which is lowercase for
// those that ReadPlain parsed.
std::string AwsStandin::Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::string();
}

// Both listeners are up before any thread starts, so the ports are known and usable once this
// returns. The threads hold a plain pointer to the object, which stays valid because the
// destructor joins them. On failure the result is null and the reason is in the error text.
std::unique_ptr<AwsStandin> AwsStandin::Start(std::string region, std::string* error) {
  std::unique_ptr<AwsStandin> s(new AwsStandin(std::move(region)));
  s->tls_ = TlsListener::Start(error);
  if (s->tls_ == nullptr) return nullptr;
  s->metadata_fd_ = ListenLoopback(&s->metadata_port_);
  if (s->metadata_fd_ < 0) {
    *error = "metadata listener: " + std::string(std::strerror(errno));
    // The partly built object is destroyed here. Its destructor copes because no acceptor thread
    // has started, the list of servers is empty and a negative descriptor is not closed.
    return nullptr;
  }
  // The log of calls goes beside the listener's CA file. It is opened for appending, so what is
  // already in a file of that name is kept.
  s->log_file_ = std::filesystem::path(s->tls_->ca_file()).parent_path() / "aws-requests.jsonl";
  s->log_out_.open(s->log_file_, std::ios::app);
  // Two zones, the region's name with a and with b added, are there from the start for
  // DescribeAvailabilityZones; the rest of the state is left for the test to fill in through
  // WithState or API calls.
  s->state_.zones = {s->region_ + "a", s->region_ + "b"};
  AwsStandin* self = s.get();
  s->tls_acceptor_ = std::jthread([self](std::stop_token st) { self->AcceptTls(st); });
  s->plain_acceptor_ = std::jthread([self](std::stop_token st) { self->AcceptPlain(st); });
  return s;
}

// The acceptors are joined first, because they add to the list of serving threads; after that the
// list can no longer grow. The list is then taken out under the lock but joined without it, since
// a serving thread needs the same mutex to finish its call and joining under it would deadlock.
AwsStandin::~AwsStandin() {
  tls_acceptor_.request_stop();
  plain_acceptor_.request_stop();
  if (tls_acceptor_.joinable()) tls_acceptor_.join();
  if (plain_acceptor_.joinable()) plain_acceptor_.join();
  std::list<std::jthread> servers;
  {
    std::lock_guard lock(mu_);
    servers.swap(servers_);
  }
  // All threads are asked to stop before the first is joined, so their waits run out together
  // instead of one after another. Calls parked in a hold wake as well, because they wait with
  // their stop token.
  for (auto& t : servers) t.request_stop();
  servers.clear();
  if (metadata_fd_ >= 0) ::close(metadata_fd_);
}

int AwsStandin::port() const { return tls_->port(); }
const std::string& AwsStandin::ca_file() const { return tls_->ca_file(); }
std::string AwsStandin::endpoint() const { return "127.0.0.1:" + std::to_string(port()); }
std::string AwsStandin::metadata_endpoint() const { return "127.0.0.1:" + std::to_string(metadata_port_); }

// Registers a key that CheckSignature will accept, replacing an earlier entry of the same id. With
// an empty token the calls signed by this key need no security token header.
void AwsStandin::AddKey(std::string access_key_id, std::string secret_access_key, std::string token) {
  std::lock_guard lock(mu_);
  keys_[std::move(access_key_id)] = {std::move(secret_access_key), std::move(token)};
}

// The role's key is registered as well as published by the metadata face; otherwise credentials
// fetched there would be refused by the API face. The key is copied before the role is moved from.
// Keys of a role set earlier stay accepted.
void AwsStandin::SetRole(Role role) {
  std::lock_guard lock(mu_);
  keys_[role.access_key_id] = {role.secret_access_key, role.token};
  role_ = std::move(role);
}

void AwsStandin::SetTokenMode(TokenMode mode) {
  std::lock_guard lock(mu_);
  token_mode_ = mode;
}

// The key of the role is not registered here but when an AssumeRole call hands it out, so unless
// it was added otherwise, a client that skips that call is refused as having an unknown key.
void AwsStandin::SetAssumedRole(std::string role_arn, AssumedRole role) {
  std::lock_guard lock(mu_);
  assumed_[std::move(role_arn)] = std::move(role);
}

// Entries queue up, and for each call the first one that matches and has uses left is taken. With
// two uses of one code queued before one use of another, three calls get the first code twice and
// then the second. Calls with a bad signature use up nothing.
void AwsStandin::FailNext(std::string action, int times, std::string code, int status) {
  std::lock_guard lock(mu_);
  faults_.push_back(Fault{std::move(action), std::move(code), times, status});
}

void AwsStandin::FailNextWhen(std::string action, std::function<bool(const Request&)> when, int times,
                              std::string code, int status) {
  std::lock_guard lock(mu_);
  faults_.push_back(Fault{std::move(action), std::move(code), times, status, false, std::move(when)});
}

// Covers queued errors, lost replies and dropped calls. Delays, padding, canned answers, faults
// set per key and holds stay as they are and have their own setters.
void AwsStandin::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
  lose_replies_.clear();
  drop_calls_.clear();
}

// The call is carried out and recorded, then the connection ends without an answer. The client
// cannot tell whether its change was made, which is what its retry has to cope with. Only calls
// that would have been answered with 200 count. Setting it again replaces the count.
void AwsStandin::LoseReplyNext(std::string action, int times) {
  std::lock_guard lock(mu_);
  lose_replies_[std::move(action)] = times;
}

// Unlike a lost reply, a dropped call is not carried out: the connection ends before the signature
// is checked, the state stays as it was, and the call is missing from Requests, though the arrival
// counters include it.
void AwsStandin::DropNext(std::string action, int times) {
  std::lock_guard lock(mu_);
  drop_calls_[std::move(action)] = times;
}

// Zero switches paging off, and listings then come whole.
void AwsStandin::SetPageSize(size_t items) {
  std::lock_guard lock(mu_);
  page_size_ = items;
}

// Matches only calls that carry a NextToken, so the first page of a listing succeeds and the
// failure hits a client that already holds part of the result.
void AwsStandin::FailNextPage(std::string action, int times, std::string code, int status) {
  std::lock_guard lock(mu_);
  faults_.push_back(Fault{std::move(action), std::move(code), times, status, true});
}

// Cuts a complete listing into one page. Nothing is remembered between pages: the token carries
// the index of the next item, and each page is cut from a reply built afresh. Five items at two
// per page give tokens ending in 2 and 4 and then a last page without one. Runs with the mutex
// held, as it reads the page size.
AwsStandin::Reply AwsStandin::Page(const Request& r, Reply whole) const {
  // Never destroyed: the stand-in's threads may still serve while the
  // process exits.
  static const auto* const kSets = new std::map<std::string, std::string>{
      {"DescribeVpcs", "vpcSet"},
      {"DescribeSubnets", "subnetSet"},
      {"DescribeNetworkInterfaces", "networkInterfaceSet"},
      {"DescribeSecurityGroups", "securityGroupInfo"},
      {"DescribeInstances", "reservationSet"},
      {"DescribeRouteTables", "routeTableSet"},
      {"DescribeAddresses", "addressesSet"},
      {"DescribeAvailabilityZones", "availabilityZoneInfo"},
  };
  auto set = kSets->find(r.action);
  // Actions that are not listings, and listings while paging is off, pass through untouched.
  if (set == kSets->end() || page_size_ == 0) return whole;
  // The set is the reply's outermost: its first opening and last closing tag.
  const std::string open = "<" + set->second + ">", close = "</" + set->second + ">";
  const size_t begin = whole.body.find(open), end = whole.body.rfind(close);
  if (begin == std::string::npos || end == std::string::npos) return whole;
  const size_t inner = begin + open.size();
  // Its items at the top level (items nest, as the replies hold sets of
  // their own).
  std::vector<std::pair<size_t, size_t>> items;
  int depth = 0;
  size_t start = 0;
  // Walks the text of the set and notes where the outermost items begin and end; items at a depth
  // above one belong to sets inside a record and travel with it. Plain text matching is enough
  // because El escapes angle brackets in values, so a value cannot look like an item tag.
  for (size_t at = inner; at < end;) {
    if (whole.body.compare(at, 6, "<item>") == 0) {
      if (depth++ == 0) start = at;
      at += 6;
    } else if (whole.body.compare(at, 7, "</item>") == 0) {
      at += 7;
      if (--depth == 0) items.emplace_back(start, at);
    } else {
      ++at;
    }
  }
  size_t from = 0;
  const std::string token_prefix = "page-" + r.action + "-";
  if (r.HasParam("NextToken")) {
    const std::string token = r.Param("NextToken");
    // A token counts only when it was made for this action and ends in digits alone. One taken
    // from another listing gets a 400 instead of a page from the wrong place, and stoul is not
    // reached with text it would throw on.
    if (token.rfind(token_prefix, 0) != 0 || token.size() == token_prefix.size() ||
        token.find_first_not_of("0123456789", token_prefix.size()) != std::string::npos) {
      Reply bad;
      bad.status = 400;
      bad.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Errors><Error>" +
                 El("Code", "InvalidParameterValue") + El("Message", "Invalid NextToken") +
                 "</Error></Errors><RequestID>" + NewHex(8) + "</RequestID></Response>";
      return bad;
    }
    // The index is cut to the number of items, since the listing may have become shorter since the
    // token was made. The page is then empty and carries no further token.
    from = std::min<size_t>(std::stoul(token.substr(token_prefix.size())), items.size());
  }
  const size_t to = std::min(items.size(), from + page_size_);
  std::string body = whole.body.substr(0, inner);
  for (size_t i = from; i < to; ++i) body += whole.body.substr(items[i].first, items[i].second - items[i].first);
  body += close;
  // A token is written only while items remain, and its absence is how the client knows the
  // listing is complete. The text after the set is put back behind it.
  if (to < items.size()) body += El("nextToken", token_prefix + std::to_string(to));
  body += whole.body.substr(end + close.size());
  whole.body = std::move(body);
  return whole;
}

// Applies to every call of the action until it is changed; zero or a negative delay takes it away
// again.
void AwsStandin::SetDelay(std::string action, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  if (delay.count() <= 0) {
    delays_.erase(action);
  } else {
    delays_[std::move(action)] = delay;
  }
}

// Makes one later reply of the action larger. It waits for a reply with status 200, so an error in
// between does not use it up.
void AwsStandin::PadNext(std::string action, size_t bytes) {
  std::lock_guard lock(mu_);
  pads_[std::move(action)] = bytes;
}

// The body is sent as given, without touching the state and without paging. It serves one call, an
// injected error for the same action goes first, and a second body set before that call replaces
// this one.
void AwsStandin::AnswerNextWith(std::string action, std::string body) {
  std::lock_guard lock(mu_);
  answers_[std::move(action)] = std::move(body);
}

// Parks each call made with this key as it arrives, before its signature is checked, until
// Release. Several keys can be held at a time.
void AwsStandin::Hold(std::string access_key_id) {
  std::lock_guard lock(mu_);
  held_keys_.insert(std::move(access_key_id));
}

// Wakes all waiters, because calls held for different reasons share one condition variable and
// each has to check its own condition again. Waking a single one could pick a call that is still
// held and leave the released one asleep.
void AwsStandin::Release(const std::string& access_key_id) {
  std::lock_guard lock(mu_);
  held_keys_.erase(access_key_id);
  held_cv_.notify_all();
}

// There is one such hook: arming it again replaces the previous one, and the first call it catches
// disarms it. The predicate runs with the mutex held.
void AwsStandin::HoldNextWhen(std::string action, std::function<bool(const Request&)> when) {
  std::lock_guard lock(mu_);
  hold_action_ = std::move(action);
  hold_when_ = std::move(when);
}

// Also disarms a hook that has caught nothing yet, so no later call is parked by it. The released
// flag is set back when the next call is caught.
void AwsStandin::ReleaseHeldCall() {
  std::lock_guard lock(mu_);
  hold_when_ = nullptr;
  hold_released_ = true;
  held_cv_.notify_all();
}

// The calls waiting right now in either kind of hold. A test can poll it to know that a call has
// arrived and is parked before it goes on.
int AwsStandin::held_calls() const {
  std::lock_guard lock(mu_);
  return held_calls_;
}

// Settings that switch nothing on remove the entry, so passing a default-like value is how the
// faults of a key are cleared.
void AwsStandin::SetKeyFaults(std::string access_key_id, KeyFaults faults) {
  std::lock_guard lock(mu_);
  if (faults.delay.count() <= 0 && !faults.drop && faults.pad == 0 && faults.send_over.count() <= 0 &&
      faults.flood_pages <= 0) {
    key_faults_.erase(access_key_id);
  } else {
    key_faults_[std::move(access_key_id)] = faults;
  }
}

// Counted on arrival, before any hold, drop or signature check, so dropped and refused calls are
// included. The key id is the one the client claims.
int AwsStandin::calls_of(const std::string& access_key_id) const {
  std::lock_guard lock(mu_);
  auto it = calls_by_key_.find(access_key_id);
  return it == calls_by_key_.end() ? 0 : it->second;
}

// Differs from the size of Requests for the action: a held call is counted here while it still
// waits, and a dropped one is counted although it is not recorded.
int AwsStandin::arrivals_of(const std::string& action) const {
  std::lock_guard lock(mu_);
  auto it = calls_by_action_.find(action);
  return it == calls_by_action_.end() ? 0 : it->second;
}

// Lowers what AssignPrivateIpAddresses gives when it is asked for a count: with a setting of 1, a
// request for 3 addresses gets 2. Requests that name their addresses are not affected.
void AwsStandin::GrantFewer(int fewer) {
  std::lock_guard lock(mu_);
  grant_fewer_ = fewer;
}

// After a change, this many listings still show the state from before it, imitating eventual
// consistency. Zero turns it off for later changes.
void AwsStandin::SetLag(int calls) {
  std::lock_guard lock(mu_);
  lag_ = calls;
}

// The list serves the next assignment by count and is emptied by it, including addresses that were
// not usable or not needed.
void AwsStandin::HandOutFirst(std::vector<std::string> addresses) {
  std::lock_guard lock(mu_);
  hand_out_first_ = std::move(addresses);
}

// The function gets the live state under the mutex and must not keep the reference after it
// returns. Changes made this way take no snapshot, so they cause no lag of their own.
void AwsStandin::WithState(const std::function<void(State&)>& fn) {
  std::lock_guard lock(mu_);
  fn(state_);
}

// A copy of the true state, not the lagging view that listings may show.
AwsStandin::State AwsStandin::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::vector<AwsStandin::Request> AwsStandin::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<AwsStandin::Request> AwsStandin::Requests(std::string_view action) const {
  std::lock_guard lock(mu_);
  std::vector<Request> out;
  for (const auto& r : requests_) {
    if (r.action == action) out.push_back(r);
  }
  return out;
}

// Compares the first value of one exact parameter name, so a numbered parameter has to be given
// with its number, such as "ResourceId.1". Calls that were answered with an error count too.
int AwsStandin::CallsNaming(std::string_view action, std::string_view param, std::string_view resource) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& r : requests_) n += r.action == action && r.Param(param) == resource ? 1 : 0;
  return n;
}

// Looks in the true state, so a test sees an association as soon as the call that made it is done,
// whatever lag is set.
std::optional<AwsStandin::Address> AwsStandin::AddressOf(std::string_view allocation_id) const {
  std::lock_guard lock(mu_);
  for (const Address& a : state_.addresses) {
    if (a.allocation_id == allocation_id) return a;
  }
  return std::nullopt;
}

// Forgets the recorded calls only; the arrival counters and the log file go on from where they
// were.
void AwsStandin::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void AwsStandin::AcceptTls(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const int fd = tls_->Accept(std::chrono::milliseconds(100));  // wakes to see a stop
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // The lock is needed because calls and the destructor use the same list and mutex. The
    // descriptor passes to the new thread. A finished thread stays in the list until the
    // destructor joins it.
    servers_.emplace_back([this, fd](std::stop_token s) { ServeTls(fd, s); });
  }
}

void AwsStandin::AcceptPlain(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const int fd = AcceptWithin(metadata_fd_, 100);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    servers_.emplace_back([this, fd](std::stop_token s) { ServePlain(fd, s); });
  }
}

void AwsStandin::ServeTls(int fd, std::stop_token stop) {
  TlsConnection conn(*tls_, fd, std::chrono::seconds(10));
  if (!conn.Handshake()) return;
  // Counts connections whose handshake succeeded, not requests; a client that reuses its
  // connection adds one however many calls it makes.
  ++tls_connections_;
  HttpRequest in;
  while (conn.ReadRequest(&in, stop, std::chrono::minutes(10))) {
    Reply reply = HandleApi(in, stop);
    // Returning without writing ends the connection under the client, which is how dropped calls
    // and lost replies look from its side.
    if (reply.drop) return;
    if (!Send(conn, reply, in.close, stop) || in.close) return;
  }
}

bool AwsStandin::Send(TlsConnection& conn, const Reply& reply, bool close, std::stop_token stop) {
  const std::string text = HttpReplyText(reply.status, {{"Content-Type", reply.content_type}}, reply.body, close);
  if (reply.send_over.count() <= 0) return conn.Write(text);
  // About a hundred pieces, the first at once: the client learns the
  // length, then waits for the rest.
  constexpr size_t kPieces = 100;
  // Rounds up, so there are at most a hundred pieces and none is empty. A text of 1050 bytes gives
  // pieces of 11 bytes, 96 in all; a text of 40 bytes goes out byte by byte in 40. With 5 s to
  // send over, the pause between pieces is 50 ms.
  const size_t piece = std::max<size_t>(1, (text.size() + kPieces - 1) / kPieces);
  const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(reply.send_over / kPieces);
  for (size_t at = 0; at < text.size(); at += piece) {
    if (at > 0) {
      // The pause is given the stop token, and the check after it ends a slow reply early, so a
      // long trickle does not hold up the destructor.
      utils::SleepFor(pause, stop);
      if (stop.stop_requested()) return false;
    }
    if (!conn.Write(std::string_view(text).substr(at, piece))) return false;
  }
  return true;
}

// Makes a listing page of empty items that has nothing to do with the state, to load a client with
// volume. It runs without the mutex and therefore uses only its arguments and constants. With
// three pages, pages 0 and 1 carry a token and page 2 ends the listing. An action without a known
// set gets a 400.
AwsStandin::Reply AwsStandin::FloodPage(const Request& r, const KeyFaults& faults) {
  static const auto* const kSets = new std::map<std::string, std::string>{
      {"DescribeVpcs", "vpcSet"},
      {"DescribeSubnets", "subnetSet"},
      {"DescribeNetworkInterfaces", "networkInterfaceSet"},
      {"DescribeSecurityGroups", "securityGroupInfo"},
      {"DescribeRouteTables", "routeTableSet"},
      {"DescribeAddresses", "addressesSet"},
      {"DescribeAvailabilityZones", "availabilityZoneInfo"},
  };
  Reply reply;
  auto set = kSets->find(r.action);
  if (set == kSets->end()) {
    reply.status = 400;
    return reply;
  }
  // "flood-<page>-" and filler: the page it asks for.
  int page = 0;
  // atoi stops at the dash after the number, so the filler behind it does no harm: "flood-2-xxx"
  // asks for page 2. A missing or foreign token means page 0.
  if (const std::string token = r.Param("NextToken"); token.rfind("flood-", 0) == 0) {
    page = std::atoi(token.c_str() + 6);
  }
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + r.action + "Response xmlns=\"" + kEc2Ns +
                     "\">" + El("requestId", NewHex(8)) + "<" + set->second + ">";
  // Reserves seven bytes for each empty item, plus the token and some room for closing tags, so a
  // huge body is not copied again and again while it grows.
  body.reserve(body.size() + 7 * faults.flood_items + faults.flood_token_bytes + 256);
  for (size_t i = 0; i < faults.flood_items; ++i) body += "<item/>";
  body += "</" + set->second + ">";
  if (page + 1 < faults.flood_pages) {
    std::string token = "flood-" + std::to_string(page + 1) + "-";
    // The filler brings the token up to the size asked for; a token already that long is left as
    // it is.
    if (token.size() < faults.flood_token_bytes) token.append(faults.flood_token_bytes - token.size(), 'x');
    body += El("nextToken", token);
  }
  body += "</" + r.action + "Response>";
  reply.body = std::move(body);
  return reply;
}

void AwsStandin::ServePlain(int fd, std::stop_token stop) {
  std::string buffer;
  HttpRequest in;
  // The buffer lives across the loop, so bytes of a following request that came with the previous
  // one are not lost. The connection ends on a stop, a broken request, a failed write or when the
  // client asked for it to close.
  while (ReadPlain(fd, &buffer, &in, stop)) {
    Reply reply = HandleMetadata(in);
    if (!SendAll(fd, HttpReplyText(reply.status, {{"Content-Type", reply.content_type}}, reply.body, in.close)) ||
        in.close) {
      break;
    }
  }
  ::close(fd);
}

void AwsStandin::Record(const Request& in) {
  // A long value (a listing's large token) is kept as its start and its
  // length: the record of many calls stays small.
  constexpr size_t kKept = 256;
  // Works on a copy, so shortening a value here does not alter the request the caller still holds.
  // Callers hold the mutex and have set the status beforehand, since it is copied into both the
  // list and the log.
  Request r = in;
  for (auto& [name, value] : r.params) {
    // Only values above 1024 bytes are shortened: one of 1000 bytes stays whole, one of 5000 keeps
    // its first 256 followed by "...(5000 bytes)".
    if (value.size() > 4 * kKept) value = value.substr(0, kKept) + "...(" + std::to_string(value.size()) + " bytes)";
  }
  requests_.push_back(r);
  nlohmann::json line;
  line["face"] = r.face;
  line["action"] = r.action;
  line["status"] = r.status;
  line["signature_ok"] = r.signature_ok;
  nlohmann::json params = nlohmann::json::array();
  for (const auto& [k, v] : r.params) params.push_back({k, v});
  line["params"] = params;
  // Parameters come from the client as sent: bytes that are not UTF-8 are
  // written replaced, not taken for a reason to end the stand-in.
  log_out_ << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  // One line per call, written out at once, so the log is complete up to the last call even when
  // the test process ends abruptly. Headers are not part of the line.
  log_out_.flush();
}

// Recomputes the signature from the request as received and returns the reason for a refusal, or
// an empty string when it matches. The key id is handed out as soon as the scope has been taken
// apart, so a refused call is still recorded under the key it claimed. It works on a copy of the
// keys and needs no lock.
std::string AwsStandin::CheckSignature(const HttpRequest& in, const Keys& keys, std::string* access_key) const {
  const auto fields = AuthFields(in.Header("authorization"));
  auto cred = fields.find("Credential");
  auto signed_it = fields.find("SignedHeaders");
  auto sig = fields.find("Signature");
  if (cred == fields.end() || signed_it == fields.end() || sig == fields.end()) return "no SigV4 authorization";
  std::vector<std::string> scope;
  std::stringstream cs(cred->second);
  std::string part;
  while (std::getline(cs, part, '/')) scope.push_back(part);
  // The scope is key id, day, region, service and the fixed last word, hence five parts.
  if (scope.size() != 5 || scope[4] != "aws4_request") return "malformed credential scope";
  *access_key = scope[0];
  auto key = keys.find(scope[0]);
  if (key == keys.end()) return "unknown access key";
  const std::string amz_date = in.Header("x-amz-date");
  // The stamp has 16 characters, of which the first 8 are the day, and that day must be the one in
  // the scope. It is compared with the scope, not with a clock.
  if (amz_date.size() != 16 || amz_date.substr(0, 8) != scope[1]) return "date does not match the scope";
  if (scope[2] != region_) return "wrong region";
  if (!key->second.second.empty() && in.Header("x-amz-security-token") != key->second.second) {
    return "missing or wrong security token";
  }
  std::vector<std::string> names;
  std::stringstream ns(signed_it->second);
  while (std::getline(ns, part, ';')) names.push_back(part);
  if (std::find(names.begin(), names.end(), "host") == names.end()) return "host not signed";
  // A security token that is sent must also be covered by the signature, even for a key that needs
  // none.
  if (!in.Header("x-amz-security-token").empty() &&
      std::find(names.begin(), names.end(), "x-amz-security-token") == names.end()) {
    return "token not signed";
  }
  std::string target = in.target;
  std::string path = target.substr(0, target.find('?'));
  // The line for the query string stays empty, as these calls carry their parameters in the body,
  // which the digest at the end covers.
  std::string canonical = in.method + "\n" + path + "\n" + "\n";
  // Headers are taken in the order the client listed them, because that list is itself part of the
  // signed text. Repeated headers are joined with commas in order of arrival, and a listed header
  // that was not sent contributes an empty value.
  for (const auto& n : names) {
    std::string joined;
    for (const auto& [hn, hv] : in.headers) {
      if (hn != n) continue;
      if (!joined.empty()) joined += ",";
      joined += Collapse(hv);
    }
    canonical += n + ":" + joined + "\n";
  }
  canonical += "\n" + signed_it->second + "\n" + Digest(in.body);
  const std::string string_to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope[1] + "/" + scope[2] + "/" +
                                     scope[3] + "/aws4_request\n" + Digest(canonical);
  // Derives the signing key by four chained MACs over day, region, service and the fixed last
  // word, in that order. The service comes from the client's scope, so the same code verifies both
  // EC2 and STS calls.
  std::string k = Mac("AWS4" + key->second.first, scope[1]);
  k = Mac(k, scope[2]);
  k = Mac(k, scope[3]);
  k = Mac(k, "aws4_request");
  const std::string mac = Mac(k, string_to_sign);
  const std::string expected = ToHex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
  if (expected != sig->second) return "signature does not match";
  return "";
}

// Takes a call through its stages in a fixed order: count, hold, drop by action, delay, drop by
// key, carry out, flood, pad, lose the reply. What comes before the carrying out leaves the state
// untouched; what comes after it only changes what the client gets to see.
AwsStandin::Reply AwsStandin::HandleApi(const HttpRequest& in, std::stop_token stop) {
  Request r;
  r.params = ParseForm(in.body);
  r.headers = in.headers;
  r.action = r.Param("Action");
  std::chrono::milliseconds delay{0};
  KeyFaults faults;
  {
    // The key id is read from the header before the signature is checked, so counters, holds and
    // faults set per key also apply to calls that will be refused.
    const auto fields = AuthFields(in.Header("authorization"));
    const std::string cred = fields.count("Credential") ? fields.at("Credential") : "";
    const std::string key = cred.substr(0, cred.find('/'));
    std::unique_lock lock(mu_);
    ++calls_by_key_[key];
    ++calls_by_action_[r.action];
    if (held_keys_.count(key) != 0) {
      ++held_calls_;
      // Waiting gives up the mutex, so other calls and the test's own setters go on meanwhile. The
      // stop token ends the wait at shutdown; without it the destructor would join a thread that
      // nobody releases.
      held_cv_.wait(lock, stop, [&] { return held_keys_.count(key) == 0; });
      --held_calls_;
    }
    if (hold_when_ != nullptr && r.action == hold_action_ && hold_when_(r)) {
      // Disarmed before the wait begins, so a second matching call that arrives during the wait
      // passes instead of being parked as well.
      hold_when_ = nullptr;
      hold_released_ = false;
      ++held_calls_;
      held_cv_.wait(lock, stop, [&] { return hold_released_; });
      --held_calls_;
    }
    // Delay and faults are copied while the lock is held, because the test may change the tables
    // once it is released. A call keeps the settings found here.
    if (auto d = delays_.find(r.action); d != delays_.end()) delay = d->second;
    if (auto f = key_faults_.find(key); f != key_faults_.end()) faults = f->second;
    if (auto drop = drop_calls_.find(r.action); drop != drop_calls_.end()) {
      // A count of 2 goes to 1 on the first call and to 0 on the second, which removes the entry,
      // so the third call is served.
      if (--drop->second <= 0) drop_calls_.erase(drop);
      Reply dropped;
      dropped.drop = true;
      return dropped;
    }
  }
  // Slept outside the lock: other calls are served meanwhile, as by EC2.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  if (faults.delay.count() > 0) {
    std::unique_lock lock(mu_);
    // The condition is constantly false, so this is a plain sleep that releases the lock and that
    // a stop can cut short.
    held_cv_.wait_for(lock, stop, faults.delay, [] { return false; });
  }
  if (faults.drop) {
    Reply dropped;
    dropped.drop = true;
    return dropped;
  }
  Reply padded = HandleApiLocked(in, r);
  // Made off the lock: the large replies of many calls are made side by
  // side.
  if (faults.flood_pages > 0 && r.action == faults.flood_action && padded.status == 200) {
    // The ordinary reply is made and recorded first, so a flood still depends on a good signature
    // and on no injected error; only the body sent is replaced.
    padded = FloodPage(r, faults);
  }
  padded.send_over = faults.send_over;
  if (faults.pad > 0 && padded.status == 200) {
    // The padding goes before the last closing tag, so it lies inside the root element and the
    // document stays well formed. Being a comment, it adds size but no content.
    const size_t end = padded.body.rfind("</");
    if (end != std::string::npos) padded.body.insert(end, "<!--" + std::string(faults.pad, ' ') + "-->");
  }
  std::lock_guard lock(mu_);
  // Decided after the call was carried out, so the state has already changed when the answer is
  // withheld. Replies other than 200 pass and leave the count alone.
  if (auto lose = lose_replies_.find(r.action); lose != lose_replies_.end() && padded.status == 200) {
    if (--lose->second <= 0) lose_replies_.erase(lose);
    padded.drop = true;
    return padded;
  }
  if (auto pad = pads_.find(r.action); pad != pads_.end() && padded.status == 200) {
    // A well-formed reply, only larger: the padding is an XML comment.
    const size_t end = padded.body.rfind("</");
    if (end != std::string::npos) padded.body.insert(end, "<!--" + std::string(pad->second, ' ') + "-->");
    pads_.erase(pad);
  }
  return padded;
}

// Takes the mutex itself, so it must be called without it. The keys are copied under a first short
// lock, the signature is computed unlocked, and the second lock then covers the answer and its
// recording, which makes the state change and the record one step for other threads.
AwsStandin::Reply AwsStandin::HandleApiLocked(const HttpRequest& in, Request& r) {
  Keys keys;
  {
    std::lock_guard lock(mu_);
    keys = keys_;
  }
  const std::string problem = CheckSignature(in, keys, &r.access_key_id);
  std::lock_guard lock(mu_);
  r.signature_ok = problem.empty();
  const auto fields = AuthFields(in.Header("authorization"));
  const std::string cred = fields.count("Credential") ? fields.at("Credential") : "";
  // The service named in the credential scope decides between STS and EC2; a call without a usable
  // scope is treated as EC2 and gets its error in that form.
  r.face = cred.find("/sts/") != std::string::npos ? "sts" : "ec2";
  Reply reply;
  // The two services wrap errors differently, and a client's parser looks for the code in the form
  // of the service it called.
  auto error = [&](int status, const std::string& code, const std::string& message) {
    Reply e;
    e.status = status;
    if (r.face == "sts") {
      e.body = "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error><Type>Sender</Type>" +
               El("Code", code) + El("Message", message) + "</Error><RequestId>" + NewHex(8) +
               "</RequestId></ErrorResponse>";
    } else {
      e.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Errors><Error>" + El("Code", code) +
               El("Message", message) + "</Error></Errors><RequestID>" + NewHex(8) + "</RequestID></Response>";
    }
    return e;
  };
  // A refused call is still counted and recorded, with the reason as its message, but it takes no
  // injected error or canned answer away from the calls that follow.
  if (!r.signature_ok) {
    ++bad_signatures_;
    reply = error(403, "SignatureDoesNotMatch", problem);
  } else {
    // Used-up entries stay in the list with a count of 0 and are skipped. The order of precedence
    // is an injected error, then a canned answer, then the real handling.
    auto fault = std::find_if(faults_.begin(), faults_.end(),
                              [&](const Fault& f) {
                                return f.action == r.action && f.times > 0 &&
                                       (!f.later_pages_only || r.HasParam("NextToken")) &&
                                       (f.when == nullptr || f.when(r));
                              });
    if (fault != faults_.end()) {
      --fault->times;
      reply = error(fault->status, fault->code, "injected");
    } else if (auto answer = answers_.find(r.action); answer != answers_.end()) {
      reply.body = std::move(answer->second);
      answers_.erase(answer);
    } else if (r.face == "sts") {
      reply = Sts(r);
    } else {
      reply = Ec2(r.action, r);
      // An unsuccessful reply with an empty body is how Ec2 says that it does not know the action;
      // it is given a proper error document here. Errors that Ec2 worded itself pass unchanged.
      if (reply.status != 200 && reply.body.empty()) reply = error(reply.status, "InvalidAction", r.action);
      // Paging comes last and for successes alone, so Ec2 can build each listing whole without
      // knowing about pages.
      if (reply.status == 200) reply = Page(r, std::move(reply));
    }
  }
  r.status = reply.status;
  Record(r);
  return reply;
}

// Answers AssumeRole for the roles the test has set up and refuses other roles with a 403. The
// mutex is held by the caller, which the change to the keys below relies on.
AwsStandin::Reply AwsStandin::Sts(Request& r) {
  Reply reply;
  if (r.action != "AssumeRole" || r.Param("Version") != "2011-06-15") {
    reply.status = 400;
    reply.body = "<ErrorResponse><Error>" + El("Code", "InvalidAction") + El("Message", r.action) +
                 "</Error></ErrorResponse>";
    return reply;
  }
  auto it = assumed_.find(r.Param("RoleArn"));
  if (it == assumed_.end()) {
    reply.status = 403;
    reply.body = "<ErrorResponse><Error><Type>Sender</Type>" + El("Code", "AccessDenied") +
                 El("Message", "not authorized to perform sts:AssumeRole") + "</Error></ErrorResponse>";
    return reply;
  }
  // From here on the key handed out is accepted, so a client can sign its next call with it at
  // once. Repeated calls for a role return the same credentials until the test sets others.
  keys_[it->second.access_key_id] = {it->second.secret_access_key, it->second.token};
  reply.body = "<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><AssumeRoleResult>"
               "<Credentials>" +
               El("AccessKeyId", it->second.access_key_id) + El("SecretAccessKey", it->second.secret_access_key) +
               El("SessionToken", it->second.token) + El("Expiration", it->second.expiration) +
               "</Credentials><AssumedRoleUser>" + El("Arn", r.Param("RoleArn") + "/" + r.Param("RoleSessionName")) +
               "</AssumedRoleUser></AssumeRoleResult><ResponseMetadata><RequestId>" + NewHex(8) +
               "</RequestId></ResponseMetadata></AssumeRoleResponse>";
  return reply;
}

// Plays the instance metadata service. The order of the checks matters: the token request comes
// first, as it is the only PUT that is served, then the method, then the token, and only then
// whether there is a role, so a client without a token learns nothing about the role.
AwsStandin::Reply AwsStandin::HandleMetadata(const HttpRequest& in) {
  std::lock_guard lock(mu_);
  Request r;
  r.face = "metadata";
  r.action = in.method + " " + in.target;
  r.headers = in.headers;
  Reply reply;
  reply.content_type = "text/plain";
  const std::string prefix = "/latest/meta-data/iam/security-credentials/";
  if (in.method == "PUT" && in.target == "/latest/api/token") {
    // In this mode the token request itself is refused, which makes a client choose between
    // failing and asking without a token.
    if (token_mode_ == TokenMode::kRefused) {
      reply.status = 403;
    } else if (in.Header("x-aws-ec2-metadata-token-ttl-seconds").empty()) {
      reply.status = 400;
    } else {
      reply.body = NewHex(16);
      imds_tokens_.insert(reply.body);
    }
  } else if (in.method != "GET") {
    // The token is checked in the required mode alone; in the others a GET is answered with or
    // without one. A missing or unknown token gives 401.
    reply.status = 405;
  } else if (token_mode_ == TokenMode::kRequired && !imds_tokens_.count(in.Header("x-aws-ec2-metadata-token"))) {
    reply.status = 401;
  } else if (!role_.has_value() || in.target.rfind(prefix, 0) != 0) {
    reply.status = 404;
  } else if (in.target == prefix) {
    // The bare path returns the role's name, and the client appends that name to the same path to
    // fetch the credentials, with or without a final slash.
    reply.body = role_->name;
  } else if (in.target == prefix + role_->name + "/" || in.target == prefix + role_->name) {
    nlohmann::json doc = {{"Code", "Success"},
                          {"LastUpdated", "2026-01-01T00:00:00Z"},
                          {"Type", "AWS-HMAC"},
                          {"AccessKeyId", role_->access_key_id},
                          {"SecretAccessKey", role_->secret_access_key},
                          {"Token", role_->token},
                          {"Expiration", role_->expiration}};
    reply.body = doc.dump();
    reply.content_type = "application/json";
  } else {
    reply.status = 404;
  }
  r.status = reply.status;
  Record(r);
  return reply;
}

// Keeps a copy of the whole state for listings to go on showing. It has to run before the change,
// or the copy would already contain it. With a lag of 2, the two listings after a change show the
// old state and the third the new one. Another change meanwhile takes a new copy and restarts the
// count.
void AwsStandin::BeforeChange() {
  if (lag_ > 0) {
    stale_ = state_;
    stale_left_ = lag_;
  }
}

// Each call uses up one unit of lag, so a listing calls it once and works from that one reference;
// a second call could mix old and new state in one reply. With paging, each page counts as a
// listing. Actions that change something look at the live state directly.
const AwsStandin::State& AwsStandin::View() {
  if (stale_.has_value() && stale_left_ > 0) {
    --stale_left_;
    return *stale_;
  }
  stale_.reset();
  return state_;
}

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// An absent name and an empty value look the same here, which is why the loops that walk numbered
// tags test for the presence of the key instead.
std::string P(const Params& p, const std::string& name) {
  for (const auto& [k, v] : p) {
    if (k == name) return v;
  }
  return "";
}

// Values of "<prefix>.1", "<prefix>.2", ... in order.
std::vector<std::string> List(const Params& p, const std::string& prefix) {
  std::vector<std::string> out;
  // Numbers start at 1 and the first gap ends the list: with .1 and .3 present, only the first is
  // returned.
  for (int n = 1;; ++n) {
    const std::string key = prefix + "." + std::to_string(n);
    auto it = std::find_if(p.begin(), p.end(), [&](const auto& kv) { return kv.first == key; });
    if (it == p.end()) return out;
    out.push_back(it->second);
  }
}

struct FilterSpec {
  std::string name;
  std::vector<std::string> values;
};

// Reads "Filter.1.Name" with its "Filter.1.Value.1", "Filter.1.Value.2" and so on, and stops at
// the first number without a name.
std::vector<FilterSpec> Filters(const Params& p) {
  std::vector<FilterSpec> out;
  for (int n = 1;; ++n) {
    const std::string base = "Filter." + std::to_string(n);
    std::string name = P(p, base + ".Name");
    if (name.empty()) return out;
    out.push_back({name, List(p, base + ".Value")});
  }
}

// A record passes when every filter has a value equal to one of the record's
// values for that name (a filter without values matches nothing).
bool Passes(const std::vector<FilterSpec>& filters,
            const std::function<std::vector<std::string>(const std::string&)>& values_of) {
  for (const auto& f : filters) {
    // A filter name that the listing does not know yields no values and so rejects every record. A
    // misspelled filter shows up as an empty result, not as one that was silently ignored.
    const auto have = values_of(f.name);
    bool hit = false;
    for (const auto& v : f.values) hit = hit || std::find(have.begin(), have.end(), v) != have.end();
    if (!hit) return false;
  }
  return true;
}

// The common fallback for filter names that are not fields of a record. "tag-key" gives all tag
// names, "tag:" followed by a name gives the value of that tag, and other names give nothing.
std::vector<std::string> TagValue(const AwsStandin::Tags& tags, const std::string& filter) {
  if (filter == "tag-key") {
    std::vector<std::string> keys;
    for (const auto& [k, v] : tags) keys.push_back(k);
    return keys;
  }
  if (filter.rfind("tag:", 0) != 0) return {};
  auto it = tags.find(filter.substr(4));
  if (it == tags.end()) return {};
  return {it->second};
}

// An empty list of ids means that the caller did not restrict the listing, so every id is wanted.
bool IdWanted(const std::vector<std::string>& ids, const std::string& id) {
  return ids.empty() || std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// The tags of the request's TagSpecification.N for `type`; false when one
// names another resource type.
bool SpecifiedTags(const Params& p, const std::string& type, AwsStandin::Tags* tags) {
  for (int n = 1;; ++n) {
    const std::string spec = "TagSpecification." + std::to_string(n);
    // The dot after the number keeps specification 1 from matching the parameters of specification
    // 10. No parameter with the prefix means there are no more specifications.
    if (std::none_of(p.begin(), p.end(), [&](const auto& kv) { return kv.first.rfind(spec + ".", 0) == 0; })) break;
    if (P(p, spec + ".ResourceType") != type) return false;
    for (int m = 1;; ++m) {
      const std::string tag = spec + ".Tag." + std::to_string(m);
      // Tests for the key parameter itself, so a tag with an empty value is kept. When a later
      // specification is refused, the tags read before it are still in the output, and callers
      // drop them along with the request.
      if (std::none_of(p.begin(), p.end(), [&](const auto& kv) { return kv.first == tag + ".Key"; })) break;
      (*tags)[P(p, tag + ".Key")] = P(p, tag + ".Value");
    }
  }
  return true;
}

// Runs with the mutex held, one block per action. Blocks that change something look records up in
// the live state and take the snapshot before the change; listings read through View. The helpers
// that take a state are used with either, so a lagging listing joins its records from the same old
// state.
AwsStandin::Reply AwsStandin::Ec2(const std::string& action, Request& r) {
  const Params& p = r.params;
  Reply reply;
  auto fail = [&](int status, const std::string& code, const std::string& message) {
    Reply e;
    e.status = status;
    e.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Errors><Error>" + El("Code", code) +
             El("Message", message) + "</Error></Errors><RequestID>" + NewHex(8) + "</RequestID></Response>";
    return e;
  };
  auto ok = [&](const std::string& inner) {
    Reply o;
    o.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + action + "Response xmlns=\"" + kEc2Ns + "\">" +
             El("requestId", NewHex(8)) + inner + "</" + action + "Response>";
    return o;
  };
  if (P(p, "Version") != "2016-11-15") return fail(400, "InvalidParameterValue", "unsupported Version");
  const auto filters = Filters(p);
  // One counter serves all kinds of ids, so no two resources share a number. It is written as
  // eight hex digits: 26 becomes 0000001a.
  auto new_id = [&](const std::string& prefix) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s-%08x", prefix.c_str(), next_id_++);
    return std::string(buf);
  };
  // The pointer leads into the list of the given state, so it is good only until interfaces are
  // added or removed there.
  auto find_eni = [&](State& s, const std::string& id) -> Eni* {
    for (auto& e : s.enis) {
      if (e.id == id) return &e;
    }
    return nullptr;
  };
  // The public address is not stored with the interface but looked up among the addresses by
  // interface id and primary private address. An address associated with a secondary one is
  // therefore not shown here; DescribeAddresses does show it.
  auto eni_xml = [&](const State& s, const Eni& e) {
    std::string x = "<item>" + El("networkInterfaceId", e.id) + El("subnetId", e.subnet) + El("vpcId", e.vpc) +
                    El("description", e.description) + El("macAddress", e.mac) +
                    El("privateIpAddress", e.primary_ip) + El("status", "in-use");
    for (const auto& a : s.addresses) {
      if (a.eni == e.id && a.private_ip == e.primary_ip) {
        x += "<association>" + El("publicIp", a.public_ip) + El("allocationId", a.allocation_id) +
             El("associationId", a.association_id) + "</association>";
      }
    }
    x += "<privateIpAddressesSet>";
    x += "<item>" + El("privateIpAddress", e.primary_ip) + El("primary", "true") + "</item>";
    for (const auto& ip : e.secondary_ips) x += "<item>" + El("privateIpAddress", ip) + El("primary", "false") + "</item>";
    x += "</privateIpAddressesSet>" + TagSetXml(e.tags) + "</item>";
    return x;
  };
  // Returns a function that refers to the interface instead of copying it, so it is to be used at
  // once, as the filter check does. One of the two private address filters matches the primary
  // address alone, the other the secondary ones too.
  auto eni_values = [&](const Eni& e) {
    return [&e](const std::string& name) -> std::vector<std::string> {
      if (name == "vpc-id") return {e.vpc};
      if (name == "subnet-id") return {e.subnet};
      if (name == "network-interface-id") return {e.id};
      if (name == "mac-address") return {e.mac};
      if (name == "description") return {e.description};
      if (name == "addresses.private-ip-address" || name == "private-ip-address") {
        std::vector<std::string> all = {e.primary_ip};
        all.insert(all.end(), e.secondary_ips.begin(), e.secondary_ips.end());
        return name == "private-ip-address" ? std::vector<std::string>{e.primary_ip} : all;
      }
      return TagValue(e.tags, name);
    };
  };
  auto used_ips = [&](const State& s) {
    std::set<std::string> used;
    for (const auto& e : s.enis) {
      used.insert(e.primary_ip);
      used.insert(e.secondary_ips.begin(), e.secondary_ips.end());
    }
    return used;
  };
  // Finds the lowest free address of a block. The set passed in gathers what this request has
  // already been given, and an empty result means that the block is full or unusable.
  auto free_ip = [&](const State& s, const std::string& cidr, std::set<std::string>* taken) -> std::string {
    uint32_t base = 0;
    int bits = 0;
    // Blocks smaller than a /28 are refused, the smallest subnet that AWS allows.
    if (!ParseCidr(cidr, &base, &bits) || bits > 28) return "";
    const uint32_t size = uint32_t{1} << (32 - bits);
    const uint32_t net = base & ~(size - 1);
    std::set<std::string> used = used_ips(s);
    // AWS reserves the first four addresses of a subnet and the last one. In a /28 there are 16
    // addresses, so the loop tries offsets 4 to 14, which are 11 usable ones.
    for (uint32_t i = 4; i + 1 < size; ++i) {
      std::string ip = AddrText(net + i);
      if (!used.count(ip) && !taken->count(ip)) {
        taken->insert(ip);
        return ip;
      }
    }
    return "";
  };
  auto find_subnet = [&](const State& s, const std::string& id) -> const Subnet* {
    for (const auto& sn : s.subnets) {
      if (sn.id == id) return &sn;
    }
    return nullptr;
  };

  if (action == "DescribeVpcs") {
    const State& s = View();
    const auto ids = List(p, "VpcId");
    std::string x = "<vpcSet>";
    for (const auto& v : s.vpcs) {
      if (!IdWanted(ids, v.id)) continue;
      if (!Passes(filters, [&](const std::string& n) -> std::vector<std::string> {
            if (n == "vpc-id") return {v.id};
            if (n == "cidr") return {v.cidr};
            return {};
          }))
        continue;
      x += "<item>" + El("vpcId", v.id) + El("cidrBlock", v.cidr) + El("instanceTenancy", v.tenancy) +
           El("state", "available") + "</item>";
    }
    // One unknown id fails the whole call, whatever the others matched. An id that exists but is
    // filtered out is no error; it is just left out of the result.
    for (const auto& id : ids) {
      if (std::none_of(s.vpcs.begin(), s.vpcs.end(), [&](const Vpc& v) { return v.id == id; })) {
        return fail(400, "InvalidVpcID.NotFound", "The vpc ID '" + id + "' does not exist");
      }
    }
    return ok(x + "</vpcSet>");
  }
  if (action == "DescribeSubnets") {
    const State& s = View();
    const auto ids = List(p, "SubnetId");
    for (const auto& id : ids) {
      if (!find_subnet(s, id)) return fail(400, "InvalidSubnetID.NotFound", "The subnet ID '" + id + "' does not exist");
    }
    std::string x = "<subnetSet>";
    for (const auto& sn : s.subnets) {
      if (!IdWanted(ids, sn.id)) continue;
      if (!Passes(filters, [&](const std::string& n) -> std::vector<std::string> {
            if (n == "vpc-id") return {sn.vpc};
            if (n == "subnet-id") return {sn.id};
            // The filter for the block is accepted under three spellings, so a client may use any
            // of them.
            if (n == "cidrBlock" || n == "cidr-block" || n == "cidr") return {sn.cidr};
            if (n == "availability-zone") return {sn.zone};
            if (n == "state") return {sn.state};
            return TagValue(sn.tags, n);
          }))
        continue;
      x += "<item>" + El("subnetId", sn.id) + El("state", sn.state) + El("vpcId", sn.vpc) + El("cidrBlock", sn.cidr) +
           El("availabilityZone", sn.zone) + TagSetXml(sn.tags) + "</item>";
    }
    return ok(x + "</subnetSet>");
  }
  if (action == "DescribeNetworkInterfaces") {
    const State& s = View();
    const auto ids = List(p, "NetworkInterfaceId");
    std::string x = "<networkInterfaceSet>";
    for (const auto& e : s.enis) {
      if (!IdWanted(ids, e.id) || !Passes(filters, eni_values(e))) continue;
      x += eni_xml(s, e);
    }
    for (const auto& id : ids) {
      if (std::none_of(s.enis.begin(), s.enis.end(), [&](const Eni& e) { return e.id == id; })) {
        return fail(400, "InvalidNetworkInterfaceID.NotFound",
                    "The networkInterface ID '" + id + "' does not exist");
      }
    }
    return ok(x + "</networkInterfaceSet>");
  }
  if (action == "CreateNetworkInterface") {
    const Subnet* sn = find_subnet(state_, P(p, "SubnetId"));
    if (sn == nullptr) return fail(400, "InvalidSubnetID.NotFound", "The subnet ID does not exist");
    Tags specified;
    if (!SpecifiedTags(p, "network-interface", &specified)) {
      return fail(400, "InvalidParameterValue", "a TagSpecification names another resource type");
    }
    // Comes after the checks, so a refused request neither renews the snapshot nor restarts the
    // lag. The subnet pointer stays good, since copying the state moves nothing in it.
    BeforeChange();
    Eni e;
    e.tags = specified;
    e.id = new_id("eni");
    e.subnet = sn->id;
    e.vpc = sn->vpc;
    e.description = P(p, "Description");
    std::set<std::string> taken;
    e.primary_ip = free_ip(state_, sn->cidr, &taken);
    char mac[32];
    // The leading 02 marks a locally administered address. The last two bytes come from the id
    // counter, read after the new id has advanced it: an interface numbered 1a hex gets an address
    // ending in 1b.
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", (next_id_ >> 8) & 255, next_id_ & 255);
    e.mac = mac;
    state_.enis.push_back(e);
    const std::string item = eni_xml(state_, e);  // "<item>...</item>"
    // Takes off the item wrapper, 6 characters at the front and 7 at the back, 13 in all, because
    // the reply for one new interface holds the same fields under another element.
    return ok("<networkInterface>" + item.substr(6, item.size() - 13) + "</networkInterface>");
  }
  if (action == "DeleteNetworkInterface") {
    auto it = std::find_if(state_.enis.begin(), state_.enis.end(),
                           [&](const Eni& e) { return e.id == P(p, "NetworkInterfaceId"); });
    if (it == state_.enis.end()) return fail(400, "InvalidNetworkInterfaceID.NotFound", "no such interface");
    BeforeChange();
    state_.enis.erase(it);
    return ok(El("return", "true"));
  }
  if (action == "DeleteTags") {
    const auto resources = List(p, "ResourceId");
    std::vector<std::string> keys;
    for (int n = 1;; ++n) {
      const std::string base = "Tag." + std::to_string(n);
      if (std::none_of(p.begin(), p.end(), [&](const auto& kv) { return kv.first == base + ".Key"; })) break;
      keys.push_back(P(p, base + ".Key"));
    }
    BeforeChange();
    for (const auto& id : resources) {
      bool found = false;
      auto remove = [&](Tags& tags) {
        // Removal goes by the tag's name alone, and a name the resource does not carry is no
        // error.
        for (const auto& k : keys) tags.erase(k);
        found = true;
      };
      for (auto& e : state_.enis) {
        if (e.id == id) remove(e.tags);
      }
      for (auto& g : state_.groups) {
        if (g.id == id) remove(g.tags);
      }
      for (auto& a : state_.addresses) {
        if (a.allocation_id == id) remove(a.tags);
      }
      if (!found) return fail(400, "InvalidID", "The ID '" + id + "' is not valid");
    }
    return ok(El("return", "true"));
  }
  if (action == "CreateTags") {
    const auto resources = List(p, "ResourceId");
    Tags add;
    for (int n = 1;; ++n) {
      const std::string base = "Tag." + std::to_string(n);
      if (std::none_of(p.begin(), p.end(), [&](const auto& kv) { return kv.first == base + ".Key"; })) break;
      add[P(p, base + ".Key")] = P(p, base + ".Value");
    }
    BeforeChange();
    for (const auto& id : resources) {
      bool found = false;
      auto apply = [&](Tags& tags) {
        // A tag of the same name is overwritten and the resource's other tags stay.
        for (const auto& [k, v] : add) tags[k] = v;
        found = true;
      };
      for (auto& e : state_.enis) {
        if (e.id == id) apply(e.tags);
      }
      for (auto& g : state_.groups) {
        if (g.id == id) apply(g.tags);
      }
      for (auto& sn : state_.subnets) {
        if (sn.id == id) apply(sn.tags);
      }
      for (auto& i : state_.instances) {
        if (i.id == id) apply(i.tags);
      }
      for (auto& a : state_.addresses) {
        if (a.allocation_id == id) apply(a.tags);
      }
      if (!found) return fail(400, "InvalidID", "The ID '" + id + "' is not valid");
    }
    return ok(El("return", "true"));
  }
  if (action == "AssignPrivateIpAddresses") {
    Eni* e = find_eni(state_, P(p, "NetworkInterfaceId"));
    if (e == nullptr) return fail(400, "InvalidNetworkInterfaceID.NotFound", "no such interface");
    const Subnet* sn = find_subnet(state_, e->subnet);
    // There are two ways to ask: with addresses named one by one, or with a count. Named addresses
    // take precedence, and the count is then not looked at.
    const auto wanted = List(p, "PrivateIpAddress");
    const bool reassign = P(p, "AllowReassignment") == "true";
    BeforeChange();
    e = find_eni(state_, P(p, "NetworkInterfaceId"));
    std::string x = "<assignedPrivateIpAddressesSet>";
    if (!wanted.empty()) {
      for (const auto& ip : wanted) {
        for (auto& other : state_.enis) {
          // A named address that another interface holds as a secondary one is moved here when
          // reassignment is allowed and refused otherwise. This is how a client takes an address
          // over from another node.
          if (other.id == e->id) continue;
          auto it = std::find(other.secondary_ips.begin(), other.secondary_ips.end(), ip);
          if (it == other.secondary_ips.end()) continue;
          if (!reassign) return fail(400, "PrivateIpAddressLimitExceeded", "address " + ip + " is in use");
          other.secondary_ips.erase(it);
        }
        // An address that this interface already has is not added twice but is still listed as
        // assigned, so repeating the request succeeds.
        if (std::find(e->secondary_ips.begin(), e->secondary_ips.end(), ip) == e->secondary_ips.end()) {
          e->secondary_ips.push_back(ip);
        }
        x += "<item>" + El("privateIpAddress", ip) + "</item>";
      }
    } else {
      int count = std::atoi(P(p, "SecondaryPrivateIpAddressCount").c_str()) - grant_fewer_;
      std::set<std::string> taken;
      for (const auto& ip : hand_out_first_) {
        if (count <= 0) break;
        // Addresses outside the subnet or in use are passed over without lowering the count. The
        // used set is computed anew each time, so an address that is in the list twice is given
        // once.
        if (sn != nullptr && InCidr(ip, sn->cidr) && !used_ips(state_).count(ip)) {
          e->secondary_ips.push_back(ip);
          x += "<item>" + El("privateIpAddress", ip) + "</item>";
          --count;
        }
      }
      hand_out_first_.clear();
      for (; count > 0 && sn != nullptr; --count) {
        std::string ip = free_ip(state_, sn->cidr, &taken);
        // A full subnet ends the assignment early; the reply then lists fewer addresses than were
        // asked for.
        if (ip.empty()) break;
        e->secondary_ips.push_back(ip);
        x += "<item>" + El("privateIpAddress", ip) + "</item>";
      }
    }
    return ok(El("networkInterfaceId", e->id) + x + "</assignedPrivateIpAddressesSet>" + El("return", "true"));
  }
  if (action == "UnassignPrivateIpAddresses") {
    Eni* e = find_eni(state_, P(p, "NetworkInterfaceId"));
    if (e == nullptr) return fail(400, "InvalidNetworkInterfaceID.NotFound", "no such interface");
    const auto ips = List(p, "PrivateIpAddress");
    // All addresses are checked before the first is removed, so a refused request changes nothing.
    for (const auto& ip : ips) {
      if (std::find(e->secondary_ips.begin(), e->secondary_ips.end(), ip) == e->secondary_ips.end()) {
        return fail(400, "InvalidParameterValue", "Some of the specified addresses are not assigned to interface");
      }
    }
    BeforeChange();
    e = find_eni(state_, P(p, "NetworkInterfaceId"));
    for (const auto& ip : ips) e->secondary_ips.erase(std::find(e->secondary_ips.begin(), e->secondary_ips.end(), ip));
    return ok(El("return", "true"));
  }
  if (action == "DescribeSecurityGroups") {
    const State& s = View();
    const auto ids = List(p, "GroupId");
    std::string x = "<securityGroupInfo>";
    for (const auto& g : s.groups) {
      if (!IdWanted(ids, g.id)) continue;
      if (!Passes(filters, [&](const std::string& n) -> std::vector<std::string> {
            if (n == "vpc-id") return {g.vpc};
            if (n == "group-id") return {g.id};
            if (n == "group-name") return {g.name};
            return TagValue(g.tags, n);
          }))
        continue;
      x += "<item>" + El("groupId", g.id) + El("groupName", g.name) + El("groupDescription", g.description) +
           El("vpcId", g.vpc) + "<ipPermissions>";
      for (const auto& rule : g.rules) {
        x += "<item>" + El("ipProtocol", rule.proto);
        // Protocol -1 stands for all protocols, which have no ports, so the port elements are left
        // out for it.
        if (rule.proto != "-1") x += El("fromPort", std::to_string(rule.from)) + El("toPort", std::to_string(rule.to));
        x += "<ipRanges><item>" + El("cidrIp", rule.cidr) + "</item></ipRanges></item>";
      }
      x += "</ipPermissions>" + TagSetXml(g.tags) + "</item>";
    }
    for (const auto& id : ids) {
      if (std::none_of(s.groups.begin(), s.groups.end(), [&](const SecurityGroup& g) { return g.id == id; })) {
        return fail(400, "InvalidGroup.NotFound", "The security group '" + id + "' does not exist");
      }
    }
    return ok(x + "</securityGroupInfo>");
  }
  if (action == "AuthorizeSecurityGroupIngress" || action == "RevokeSecurityGroupIngress") {
    auto g = std::find_if(state_.groups.begin(), state_.groups.end(),
                          [&](const SecurityGroup& sg) { return sg.id == P(p, "GroupId"); });
    if (g == state_.groups.end()) return fail(400, "InvalidGroup.NotFound", "no such group");
    Rule rule;
    // One permission with one address range is read per request, so a client has to send its rules
    // one at a time.
    const std::string pre = "IpPermissions.1.";
    rule.proto = P(p, pre + "IpProtocol");
    rule.from = std::atoll(P(p, pre + "FromPort").c_str());
    rule.to = std::atoll(P(p, pre + "ToPort").c_str());
    rule.cidr = P(p, pre + "IpRanges.1.CidrIp");
    if (rule.proto.empty() || rule.cidr.empty()) return fail(400, "MissingParameter", "IpPermissions");
    // Adding a rule that exists and revoking one that does not are both refused with the codes of
    // EC2, so a client has to treat these answers as a goal already reached.
    auto it = std::find(g->rules.begin(), g->rules.end(), rule);
    if (action == "AuthorizeSecurityGroupIngress") {
      if (it != g->rules.end()) return fail(400, "InvalidPermission.Duplicate", "the specified rule already exists");
      BeforeChange();
      g->rules.push_back(rule);
    } else {
      if (it == g->rules.end()) return fail(400, "InvalidPermission.NotFound", "the specified rule does not exist");
      BeforeChange();
      g->rules.erase(it);
    }
    return ok(El("return", "true"));
  }
  if (action == "CreateSecurityGroup") {
    BeforeChange();
    SecurityGroup g;
    g.id = new_id("sg");
    g.name = P(p, "GroupName");
    g.description = P(p, "GroupDescription");
    g.vpc = P(p, "VpcId");
    state_.groups.push_back(g);
    return ok(El("return", "true") + El("groupId", g.id));
  }
  if (action == "DeleteSecurityGroup") {
    auto g = std::find_if(state_.groups.begin(), state_.groups.end(),
                          [&](const SecurityGroup& sg) { return sg.id == P(p, "GroupId"); });
    if (g == state_.groups.end()) return fail(400, "InvalidGroup.NotFound", "no such group");
    BeforeChange();
    state_.groups.erase(g);
    return ok(El("return", "true"));
  }
  if (action == "DescribeInstances") {
    const State& s = View();
    const auto ids = List(p, "InstanceId");
    // EC2 refuses the whole call when any id it is asked for is unknown.
    for (const auto& id : ids) {
      if (std::none_of(s.instances.begin(), s.instances.end(), [&](const Instance& i) { return i.id == id; })) {
        return fail(400, "InvalidInstanceID.NotFound", "The instance ID '" + id + "' does not exist");
      }
    }
    std::string x = "<reservationSet>";
    for (const auto& i : s.instances) {
      if (!IdWanted(ids, i.id)) continue;
      if (!Passes(filters, [&](const std::string& n) -> std::vector<std::string> {
            if (n == "vpc-id") return {i.vpc};
            if (n == "instance-id") return {i.id};
            // An instance has no subnet of its own here; it matches by the subnets of its attached
            // interfaces, one value per interface.
            if (n == "network-interface.subnet-id") {
              std::vector<std::string> subnets;
              for (const auto& eid : i.enis) {
                for (const auto& e : s.enis) {
                  if (e.id == eid) subnets.push_back(e.subnet);
                }
              }
              return subnets;
            }
            return TagValue(i.tags, n);
          }))
        continue;
      // Each instance gets a reservation of its own, so cutting the listing into pages by
      // reservation cuts it by instance. State code 16 is running and 80 stopped; any other code
      // is shown as pending.
      x += "<item>" + El("reservationId", "r-" + i.id) + "<instancesSet><item>" + El("instanceId", i.id) +
           "<instanceState>" + El("code", std::to_string(i.state_code)) +
           El("name", i.state_code == 16 ? "running" : i.state_code == 80 ? "stopped" : "pending") +
           "</instanceState><placement>" + El("availabilityZone", i.zone) + "</placement>" + El("vpcId", i.vpc) +
           "<groupSet>";
      for (const auto& gid : i.groups) {
        std::string name;
        for (const auto& g : s.groups) {
          if (g.id == gid) name = g.name;
        }
        x += "<item>" + El("groupId", gid) + El("groupName", name) + "</item>";
      }
      x += "</groupSet>" + TagSetXml(i.tags) + "<networkInterfaceSet>";
      for (const auto& eid : i.enis) {
        for (const auto& e : s.enis) {
          if (e.id == eid) x += eni_xml(s, e);
        }
      }
      x += "</networkInterfaceSet></item></instancesSet></item>";
    }
    return ok(x + "</reservationSet>");
  }
  if (action == "DescribeInstanceAttribute") {
    const State& s = View();
    for (const auto& i : s.instances) {
      if (i.id != P(p, "InstanceId")) continue;
      std::string x = El("instanceId", i.id) + "<groupSet>";
      for (const auto& gid : i.groups) x += "<item>" + El("groupId", gid) + "</item>";
      // The reply holds the security groups whichever attribute was asked for; no other attribute
      // is served.
      return ok(x + "</groupSet>");
    }
    return fail(400, "InvalidInstanceID.NotFound", "no such instance");
  }
  if (action == "StopInstances" || action == "StartInstances" || action == "RebootInstances") {
    const auto ids = List(p, "InstanceId");
    if (ids.empty()) return fail(400, "MissingParameter", "The request must contain the parameter InstanceId");
    BeforeChange();
    std::string x = "<instancesSet>";
    for (const auto& id : ids) {
      auto it = std::find_if(state_.instances.begin(), state_.instances.end(),
                             [&](const Instance& i) { return i.id == id; });
      if (it == state_.instances.end()) return fail(400, "InvalidInstanceID.NotFound", "no such instance " + id);
      // Remembered before the change for the previousState part of the reply. The new state is
      // reached at once, with no stopping or pending in between, and a reboot leaves the code as
      // it is.
      const int before = it->state_code;
      if (action == "StopInstances") it->state_code = 80;
      if (action == "StartInstances") it->state_code = 16;
      x += "<item>" + El("instanceId", id) + "<previousState>" + El("code", std::to_string(before)) +
           "</previousState><currentState>" + El("code", std::to_string(it->state_code)) + "</currentState></item>";
    }
    if (action == "RebootInstances") return ok(El("return", "true"));
    return ok(x + "</instancesSet>");
  }
  if (action == "DescribeRouteTables") {
    const State& s = View();
    std::string x = "<routeTableSet>";
    for (const auto& t : s.route_tables) {
      if (!Passes(filters, [&](const std::string& n) -> std::vector<std::string> {
            if (n == "vpc-id") return {t.vpc};
            if (n == "route-table-id") return {t.id};
            return {};
          }))
        continue;
      x += "<item>" + El("routeTableId", t.id) + El("vpcId", t.vpc) + "<routeSet>";
      for (const auto& route : t.routes) {
        x += "<item>" + El("destinationCidrBlock", route.destination) + El("gatewayId", route.gateway) + "</item>";
      }
      x += "</routeSet><associationSet>";
      int n = 0;
      for (const auto& a : t.associations) {
        // Association ids are made from the table's id and the position in its list, so they are
        // not stored and hold only as long as the order does. An association without a subnet,
        // such as a main one, omits that element.
        x += "<item>" + El("routeTableAssociationId", "rtbassoc-" + t.id + "-" + std::to_string(++n)) +
             El("routeTableId", t.id) + El("main", a.main ? "true" : "false");
        if (!a.subnet.empty()) x += El("subnetId", a.subnet);
        x += "</item>";
      }
      x += "</associationSet></item>";
    }
    return ok(x + "</routeTableSet>");
  }
  if (action == "DescribeAvailabilityZones") {
    const State& s = View();
    std::string x = "<availabilityZoneInfo>";
    for (const auto& z : s.zones) {
      x += "<item>" + El("zoneName", z) + El("zoneState", "available") + El("regionName", region_) + "</item>";
    }
    return ok(x + "</availabilityZoneInfo>");
  }
  if (action == "AllocateAddress") {
    if (P(p, "Domain") != "vpc") return fail(400, "InvalidParameterValue", "Domain must be vpc");
    Tags specified;
    if (!SpecifiedTags(p, "elastic-ip", &specified)) {
      return fail(400, "InvalidParameterValue", "a TagSpecification names another resource type");
    }
    BeforeChange();
    Address a;
    a.tags = specified;
    a.allocation_id = new_id("eipalloc");
    a.public_ip = "198.51.100." + std::to_string(state_.addresses.size() + 1);
    state_.addresses.push_back(a);
    return ok(El("publicIp", a.public_ip) + El("domain", "vpc") + El("allocationId", a.allocation_id));
  }
  if (action == "ReleaseAddress") {
    auto it = std::find_if(state_.addresses.begin(), state_.addresses.end(),
                           [&](const Address& a) { return a.allocation_id == P(p, "AllocationId"); });
    if (it == state_.addresses.end()) return fail(400, "InvalidAllocationID.NotFound", "no such allocation");
    // An address that is in use has to be disassociated first, so a client must do the two calls
    // in that order.
    if (!it->association_id.empty()) return fail(400, "InvalidIPAddress.InUse", "address is associated");
    BeforeChange();
    state_.addresses.erase(it);
    return ok(El("return", "true"));
  }
  if (action == "AssociateAddress") {
    auto it = std::find_if(state_.addresses.begin(), state_.addresses.end(),
                           [&](const Address& a) { return a.allocation_id == P(p, "AllocationId"); });
    if (it == state_.addresses.end()) return fail(400, "InvalidAllocationID.NotFound", "no such allocation");
    if (!find_eni(state_, P(p, "NetworkInterfaceId"))) {
      return fail(400, "InvalidNetworkInterfaceID.NotFound", "no such interface");
    }
    if (!it->association_id.empty() && P(p, "AllowReassociation") != "true") {
      return fail(400, "Resource.AlreadyAssociated", "address is associated");
    }
    BeforeChange();
    // With this setting a private address has at most one public address: associating a second one
    // silently releases the first. Without it several can point to the same private address. The
    // address being associated is skipped by identity, so its own fields are not cleared.
    if (state_.one_address_per_private_ip) {
      for (Address& other : state_.addresses) {
        if (&other == &*it || other.eni != P(p, "NetworkInterfaceId") || other.private_ip != P(p, "PrivateIpAddress")) {
          continue;
        }
        other.association_id.clear();
        other.eni.clear();
        other.private_ip.clear();
      }
    }
    // A new id is given even when the address was associated before, so the old association id can
    // no longer be used to disassociate it.
    it->association_id = new_id("eipassoc");
    it->eni = P(p, "NetworkInterfaceId");
    it->private_ip = P(p, "PrivateIpAddress");
    return ok(El("return", "true") + El("associationId", it->association_id));
  }
  if (action == "DisassociateAddress") {
    auto it = std::find_if(state_.addresses.begin(), state_.addresses.end(),
                           [&](const Address& a) { return a.association_id == P(p, "AssociationId"); });
    if (it == state_.addresses.end()) return fail(400, "InvalidAssociationID.NotFound", "no such association");
    BeforeChange();
    it->association_id.clear();
    it->eni.clear();
    it->private_ip.clear();
    return ok(El("return", "true"));
  }
  if (action == "DescribeAddresses") {
    const State& s = View();
    const auto ips = List(p, "PublicIp");
    std::string x = "<addressesSet>";
    for (const auto& a : s.addresses) {
      if (!IdWanted(ips, a.public_ip)) continue;
      if (!Passes(filters, [&](const std::string& n) -> std::vector<std::string> {
            if (n == "domain") return {"vpc"};
            if (n == "private-ip-address") return {a.private_ip};
            if (n == "network-interface-id") return {a.eni};
            if (n == "allocation-id") return {a.allocation_id};
            if (n == "public-ip") return {a.public_ip};
            return TagValue(a.tags, n);
          }))
        continue;
      x += "<item>" + El("publicIp", a.public_ip) + El("allocationId", a.allocation_id) + El("domain", "vpc");
      // The association fields are present only while there is one; a client tells a free address
      // by their absence.
      if (!a.association_id.empty()) {
        x += El("associationId", a.association_id) + El("networkInterfaceId", a.eni) +
             El("privateIpAddress", a.private_ip);
      }
      x += TagSetXml(a.tags) + "</item>";
    }
    return ok(x + "</addressesSet>");
  }
  // The empty body is the sign for an action not handled above, from which HandleApiLocked makes
  // the InvalidAction error.
  reply.status = 400;
  return reply;
}

// --- ProxyStandin ---

std::unique_ptr<ProxyStandin> ProxyStandin::Start(std::string* error) {
  std::unique_ptr<ProxyStandin> p(new ProxyStandin());
  p->fd_ = ListenLoopback(&p->port_);
  if (p->fd_ < 0) {
    *error = "proxy listener: " + std::string(std::strerror(errno));
    return nullptr;
  }
  ProxyStandin* self = p.get();
  p->acceptor_ = std::jthread([self](std::stop_token st) { self->AcceptLoop(st); });
  return p;
}

ProxyStandin::~ProxyStandin() {
  // The acceptor ends first so that the list of tunnels stops growing. The tunnels are then
  // stopped and joined without the mutex, because a tunnel that is just starting needs it to
  // record its request.
  acceptor_.request_stop();
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::jthread> servers;
  {
    std::lock_guard lock(mu_);
    servers.swap(servers_);
  }
  for (auto& t : servers) t.request_stop();
  servers.clear();
  if (fd_ >= 0) ::close(fd_);
}

// One entry per request read, empty when the client sent no such header. The entry at the same
// index in Targets belongs to the same request, as both are added under one lock.
std::vector<std::string> ProxyStandin::Authorizations() const {
  std::lock_guard lock(mu_);
  return authorizations_;
}

std::vector<std::string> ProxyStandin::Targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

void ProxyStandin::AcceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const int fd = AcceptWithin(fd_, 100);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    servers_.emplace_back([this, fd](std::stop_token s) { Serve(fd, s); });
  }
}

void ProxyStandin::Serve(int fd, std::stop_token stop) {
  std::string buffer;
  HttpRequest req;
  if (!ReadPlain(fd, &buffer, &req, stop)) {
    ::close(fd);
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Recorded before the request is judged, so refused tunnels and those whose upstream cannot be
    // reached are visible to the test too.
    authorizations_.push_back(req.Header("proxy-authorization"));
    targets_.push_back(req.target);
  }
  // Tunnels to loopback only: a stand-in never reaches outside.
  const size_t colon = req.target.rfind(':');
  const std::string host = colon == std::string::npos ? "" : req.target.substr(0, colon);
  const int port = colon == std::string::npos ? 0 : std::atoi(req.target.c_str() + colon + 1);
  if (req.method != "CONNECT" || (host != "127.0.0.1" && host != "localhost") || port <= 0) {
    SendAll(fd, HttpReplyText(403, {}, "tunnels to loopback only", true));
    ::close(fd);
    return;
  }
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    SendAll(fd, HttpReplyText(502, {}, "", true));
    if (up >= 0) ::close(up);
    ::close(fd);
    return;
  }
  SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
  // Bytes that the client sent right behind its request were read along with the head and now sit
  // in the buffer. They go upstream first; otherwise the start of the tunnelled conversation would
  // be missing.
  if (!buffer.empty()) SendAll(up, buffer);
  char tmp[16384];
  while (!stop.stop_requested()) {
    pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    int r = ::poll(p, 2, 100);
    if (r < 0) break;
    if (r == 0) continue;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      // A hang-up or error is handled by reading as well: recv first returns what is still pending
      // and then zero or an error, which ends the tunnel.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, tmp, sizeof tmp, 0);
      // The other end is at index 1 - i: input from the client (0) goes to the upstream (1) and
      // the reverse. The end of either side closes both directions, so a half-closed connection is
      // not kept open.
      if (n <= 0 || !SendAll(p[1 - i].fd, std::string_view(tmp, static_cast<size_t>(n)))) done = true;
    }
    if (done) break;
  }
  ::close(up);
  ::close(fd);
}

}  // namespace kuv::testing
