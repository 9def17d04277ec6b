// AwsStandin: a local stand-in for the AWS services the cloud connector
// calls, on 127.0.0.1 and free ports.
// - EC2 Query API and STS over HTTPS (one port; the authority that signed
//   its certificate is ca_file()): form-encoded POSTs with Action and
//   Version, XML replies, AWS error bodies. It keeps state (VPCs, subnets,
//   network interfaces with primary and secondary addresses and tags,
//   elastic IPs, security groups with ingress rules, route tables,
//   instances, zones) and honours the filters the client sends.
// - The instance metadata service over plain HTTP (metadata_port()): the
//   role name, the role document and the session token of IMDSv2.
// Every EC2 and STS request has its Signature Version 4 checked with this
// file's own code against the keys it knows (those added, the metadata
// role's and the ones STS issued); a bad signature answers 403
// "SignatureDoesNotMatch". CreateNetworkInterface and AllocateAddress take
// the tags of their TagSpecifications (one of another
// resource type is refused), as CreateTags does later, and Describe*
// returns and filters by them. Faults can be injected: fail the next N calls of
// an action, grant fewer secondary addresses than asked, let descriptions
// lag behind changes, answer an action late, slowly or oversized, flood a
// listing with pages. Every request is recorded and written as a JSON line
// to log_file() (no secret in it; a value longer than 1 KiB as its start
// and its length).
//
// ProxyStandin: an HTTP proxy on 127.0.0.1 that tunnels CONNECT to loopback
// targets only and records each Proxy-Authorization header.
//
// Both are thread-safe; their threads stop when they are destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/https_server.h"

namespace kuv::testing {

class AwsStandin {
 public:
  using Tags = std::map<std::string, std::string>;

  struct Vpc {
    std::string id, cidr, tenancy = "default";
  };
  struct Subnet {
    std::string id, vpc, cidr, zone, state = "available";
    Tags tags;
  };
  struct Eni {
    std::string id, subnet, vpc, description, mac, primary_ip;
    std::vector<std::string> secondary_ips;
    Tags tags;
  };
  struct Address {
    std::string allocation_id, public_ip, association_id, eni, private_ip;
    Tags tags = {};
  };
  struct Rule {
    std::string proto;
    int64_t from = 0, to = 0;
    std::string cidr;
    bool operator==(const Rule&) const = default;
    // How a failed expectation shows it.
    friend void PrintTo(const Rule& r, std::ostream* os) {
      *os << r.proto << " " << r.from << "-" << r.to << " from " << r.cidr;
    }
  };
  struct SecurityGroup {
    std::string id, name, description, vpc;
    Tags tags;
    std::vector<Rule> rules;
  };
  struct RouteTable {
    struct Association {
      bool main = false;
      std::string subnet;
    };
    struct Route {
      std::string destination, gateway;
    };
    std::string id, vpc;
    std::vector<Association> associations;
    std::vector<Route> routes;
  };
  struct Instance {
    std::string id, vpc, zone;
    int state_code = 16;
    Tags tags;
    std::vector<std::string> enis;    // interface ids, in order
    std::vector<std::string> groups;  // security group ids
  };
  struct State {
    std::vector<Vpc> vpcs;
    std::vector<Subnet> subnets;
    std::vector<Eni> enis;
    std::vector<Address> addresses;
    std::vector<SecurityGroup> groups;
    std::vector<RouteTable> route_tables;
    std::vector<Instance> instances;
    std::vector<std::string> zones;
    // EC2's rule that one private address carries one elastic IP: an
    // association onto a private address that carries another takes that
    // one off.
    bool one_address_per_private_ip = false;
  };

  // A role the metadata service hands out and the key of its document.
  struct Role {
    std::string name;
    std::string access_key_id, secret_access_key, token;
    std::string expiration;  // RFC 3339
  };
  // What AssumeRole hands out.
  struct AssumedRole {
    std::string access_key_id, secret_access_key, token;
    std::string expiration;  // RFC 3339
  };
  enum class TokenMode { kOffered, kRequired, kRefused };

  struct Request {
    std::string face;     // "ec2", "sts" or "metadata"
    std::string action;   // EC2 and STS: the Action; metadata: method and path
    std::vector<std::pair<std::string, std::string>> params;  // decoded form, in order
    std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, in order
    bool signature_ok = false;
    std::string access_key_id;  // of the signature
    int status = 0;

    // The value of the first parameter of that name; "" without one.
    std::string Param(std::string_view name) const;
    bool HasParam(std::string_view name) const;
    std::string Header(std::string_view name) const;
  };

  static std::unique_ptr<AwsStandin> Start(std::string region, std::string* error);
  ~AwsStandin();

  int port() const;
  int metadata_port() const { return metadata_port_; }
  const std::string& ca_file() const;
  const std::string& region() const { return region_; }
  const std::string& log_file() const { return log_file_; }
  // "127.0.0.1:<port>" for KUV_ENDPOINT_AWS_EC2 and _STS, and the metadata
  // one for _METADATA.
  std::string endpoint() const;
  std::string metadata_endpoint() const;

  void AddKey(std::string access_key_id, std::string secret_access_key, std::string token = "");
  void SetRole(Role role);
  void SetTokenMode(TokenMode mode);
  // Maps a role ARN to what AssumeRole returns for it; other ARNs answer
  // AccessDenied.
  void SetAssumedRole(std::string role_arn, AssumedRole role);

  // The next `times` calls of action answer status with code (and message
  // "injected").
  void FailNext(std::string action, int times, std::string code, int status);
  // Every call of action is answered only after delay (0 ends it).
  void SetDelay(std::string action, std::chrono::milliseconds delay);
  // The next successful reply of action carries `bytes` more (an XML
  // comment before its last closing tag).
  void PadNext(std::string action, size_t bytes);
  // Listings (every Describe action with an item set) answer at most
  // `items` items a page, with a nextToken when more follow, and read on
  // from the NextToken a request carries; 0 (the default) answers whole.
  void SetPageSize(size_t items);
  // The next `times` calls of action that carry a NextToken (a listing's
  // later pages) answer status with code.
  void FailNextPage(std::string action, int times, std::string code, int status);
  // The next `times` calls of action for which `when` holds (one look-up
  // among several of one action, told by its parameters) answer status
  // with code. `when` runs under the stand-in's lock.
  void FailNextWhen(std::string action, std::function<bool(const Request&)> when, int times, std::string code,
                    int status);
  // The next `times` calls of action are carried out, and then their
  // connection is closed unanswered (a reply lost after the change was
  // made; the client sees a transport failure).
  void LoseReplyNext(std::string action, int times);
  // The next `times` calls of action are closed unanswered before they are
  // carried out (lost on their way; the client sees a transport failure).
  void DropNext(std::string action, int times);
  // Forgets the failures injected and not yet met.
  void ClearFaults();
  // AssignPrivateIpAddresses with a count grants that many fewer.
  void GrantFewer(int fewer);
  // After a change, the next `calls` Describe calls still see the state of
  // before it.
  void SetLag(int calls);
  // The next call of action with a good signature is answered 200 with
  // `body` as it is (a reply of another kind, say).
  void AnswerNextWith(std::string action, std::string body);
  // Calls signed with the key are held unanswered until Release (or the
  // stand-in's end): the account of one cloud hangs, the others answer.
  void Hold(std::string access_key_id);
  void Release(const std::string& access_key_id);
  // The next call of action for which `when` holds (told by its
  // parameters; `when` runs under the stand-in's lock) is held before it is
  // carried out until ReleaseHeldCall: one write is on its way meanwhile.
  void HoldNextWhen(std::string action, std::function<bool(const Request&)> when);
  // HoldNextWhen for the nth call of action (1: the next) whose parameter
  // `param` is `value`: the calls before it pass.
  void HoldNthNaming(std::string action, std::string param, std::string value, int nth) {
    auto seen = std::make_shared<int>(0);
    HoldNextWhen(std::move(action), [seen, param = std::move(param), value = std::move(value), nth](const Request& r) {
      return r.Param(param) == value && ++*seen == nth;
    });
  }
  void ReleaseHeldCall();
  // Calls held now.
  int held_calls() const;
  // What calls signed with one key meet, so that one cloud's account is
  // slow, fails or answers large while the others answer as usual: each
  // call waits `delay` (off the lock), then, with `drop`, its connection is
  // closed unanswered (the client sees a transport failure, as after its
  // connect time-out); otherwise a successful reply carries `pad` bytes
  // more (as PadNext) and is written in pieces spread over `send_over` (a
  // peer that sends slowly; its length is announced first). Listings of
  // `flood_action` answer `flood_pages` pages of `flood_items` empty
  // <item/> elements each, every page but the last with a nextToken of
  // `flood_token_bytes` bytes (at least its page number); a request's
  // NextToken names the page it asks for. A default KeyFaults ends them.
  struct KeyFaults {
    std::chrono::milliseconds delay{0};
    bool drop = false;
    size_t pad = 0;
    std::chrono::milliseconds send_over{0};
    std::string flood_action = {};
    int flood_pages = 0;
    size_t flood_items = 0;
    size_t flood_token_bytes = 0;
  };
  void SetKeyFaults(std::string access_key_id, KeyFaults faults);
  // The EC2 and STS calls signed with the key that arrived so far (counted
  // on arrival, before any hold or delay).
  int calls_of(const std::string& access_key_id) const;
  // The calls of an action that arrived so far (counted as calls_of is).
  int arrivals_of(const std::string& action) const;
  // A VS-held address: AssignPrivateIpAddresses with a count hands these out
  // first (when they lie in the interface's subnet).
  void HandOutFirst(std::vector<std::string> addresses);

  // Reads or changes the state under the stand-in's lock.
  void WithState(const std::function<void(State&)>& fn);
  State Snapshot() const;
  // The elastic IP of the allocation id now, if there is one.
  std::optional<Address> AddressOf(std::string_view allocation_id) const;

  std::vector<Request> Requests() const;
  // Requests of one EC2/STS action.
  std::vector<Request> Requests(std::string_view action) const;
  // How many requests of the action named the resource (the parameter's
  // value): EC2's calls counted per resource.
  int CallsNaming(std::string_view action, std::string_view param, std::string_view resource) const;
  void ClearRequests();
  int bad_signatures() const { return bad_signatures_.load(); }
  // TLS connections whose handshake the EC2/STS face completed.
  int tls_connections() const { return tls_connections_.load(); }

 private:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "text/xml;charset=UTF-8";
    bool drop = false;  // the connection is closed unanswered
    std::chrono::milliseconds send_over{0};  // written in pieces over this long
  };
  // Writes a reply, in pieces over its send_over; false once the client is
  // gone.
  bool Send(TlsConnection& conn, const Reply& reply, bool close, std::stop_token stop);
  // The page of a flooded listing that the request asks for.
  static Reply FloodPage(const Request& r, const KeyFaults& faults);
  explicit AwsStandin(std::string region) : region_(std::move(region)) {}
  void AcceptTls(std::stop_token stop);
  void AcceptPlain(std::stop_token stop);
  void ServeTls(int fd, std::stop_token stop);
  void ServePlain(int fd, std::stop_token stop);
  Reply HandleApi(const HttpRequest& in, std::stop_token stop);
  Reply HandleApiLocked(const HttpRequest& in, Request& r);
  Reply HandleMetadata(const HttpRequest& in);
  Reply Ec2(const std::string& action, Request& r);
  Reply Sts(Request& r);
  void Record(const Request& r);
  using Keys = std::map<std::string, std::pair<std::string, std::string>>;  // key id -> secret, token
  // "" when good. Run outside the lock, on a copy of the keys: the clients of
  // many clouds are served side by side, as by EC2.
  std::string CheckSignature(const HttpRequest& in, const Keys& keys, std::string* access_key) const;
  void BeforeChange();
  const State& View();

  std::string region_;
  std::unique_ptr<TlsListener> tls_;
  int metadata_fd_ = -1;
  int metadata_port_ = 0;
  std::string log_file_;
  std::ofstream log_out_;  // log_file_, kept open; written under mu_

  mutable std::mutex mu_;
  State state_;
  std::optional<State> stale_;
  int stale_left_ = 0;
  int lag_ = 0;
  int grant_fewer_ = 0;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::map<std::string, size_t> pads_;
  std::map<std::string, std::string> answers_;  // action -> body of its next reply
  std::map<std::string, int> lose_replies_;     // action -> replies still to lose
  std::map<std::string, int> drop_calls_;       // action -> calls still to drop unmade
  std::set<std::string> held_keys_;
  std::map<std::string, KeyFaults> key_faults_;
  std::map<std::string, int> calls_by_key_;
  std::map<std::string, int> calls_by_action_;
  int held_calls_ = 0;
  std::string hold_action_;
  std::function<bool(const Request&)> hold_when_;
  bool hold_released_ = false;
  std::condition_variable_any held_cv_;
  std::vector<std::string> hand_out_first_;
  int next_id_ = 1;
  Keys keys_;
  std::optional<Role> role_;
  TokenMode token_mode_ = TokenMode::kOffered;
  std::set<std::string> imds_tokens_;
  std::map<std::string, AssumedRole> assumed_;
  struct Fault {
    std::string action, code;
    int times = 0, status = 400;
    bool later_pages_only = false;
    std::function<bool(const Request&)> when = nullptr;
  };
  // The page of a listing's reply that the request asks for.
  Reply Page(const Request& r, Reply whole) const;
  size_t page_size_ = 0;
  std::vector<Fault> faults_;
  std::vector<Request> requests_;
  std::atomic<int> bad_signatures_{0};
  std::atomic<int> tls_connections_{0};

  std::jthread tls_acceptor_;
  std::jthread plain_acceptor_;
  std::list<std::jthread> servers_;
};

class ProxyStandin {
 public:
  static std::unique_ptr<ProxyStandin> Start(std::string* error);
  ~ProxyStandin();
  int port() const { return port_; }
  // Every Proxy-Authorization header received, in order ("" for a request
  // without one).
  std::vector<std::string> Authorizations() const;
  // CONNECT targets, in order.
  std::vector<std::string> Targets() const;

 private:
  ProxyStandin() = default;
  void AcceptLoop(std::stop_token stop);
  void Serve(int fd, std::stop_token stop);

  int fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> authorizations_;
  std::vector<std::string> targets_;
  std::jthread acceptor_;
  std::list<std::jthread> servers_;
};

}  // namespace kuv::testing
