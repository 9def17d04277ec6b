// AwsClient: the cloud connector's gateway to the EC2 API of one AWS cloud.
// It turns the connector's questions and changes into EC2 actions through
// the AWS API layer (aws_api.h) and hands back the parts of the replies that
// callers use. It adds no retries or caching of its own: one client is
// shared by an agent's handlers and every task of its cloud, and the API
// layer under it is safe for concurrent use. The only memory it keeps is of
// the addresses its allocations handed out lately (RecentVips), so that the
// clean-up of a parking interface does not take them back.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "controller/cloudconnector/agent_log.h"
#include "controller/cloudconnector/aws/api/aws_api.h"
#include "controller/cloudconnector/aws/api/aws_types.h"
#include "controller/cloudconnector/vs_ip_source.h"

namespace kuv::controller::cloudconnector {

// EC2 filter name to one value.
using FilterMap = std::map<std::string, std::string>;
// EC2 filter name to one value or a list of values.
using MultiFilterMap = std::map<std::string, std::variant<std::string, std::vector<std::string>>>;
// IPv4 address texts (secondary private addresses of an interface).
using AddressSet = std::set<std::string>;

// One ingress rule of a security group.
struct Sgrule {
  int64_t sport = 0;
  int64_t eport = 0;
  std::string proto;
  std::string cidr;

  void Setrule(int64_t s, int64_t e, std::string p, std::string c) {
    sport = s;
    eport = e;
    proto = std::move(p);
    cidr = std::move(c);
  }
  // "{sport eport proto cidr}"
  std::string String() const;
  bool operator==(const Sgrule&) const = default;
};

// Writes err's text at error level to logger when both are given.
void awsError(const absl::Status& err, AgentLog* logger);
// Writes err's text at error level to the main log, at the caller's position.
void LogError(const absl::Status& err, const char* file = __builtin_FILE(), int line = __builtin_LINE());
// The error's text.
std::string getError(const absl::Status& err);

inline constexpr char kParkingName[] = "KuvVipParking";
inline constexpr char kCloudUuidTag[] = "KUVCLOUD_UUID";
inline constexpr char kParkingDescription[] = "Kuv Parking Network Interface";
inline constexpr char kDataInterfaceName[] = "Kuv-Data";
// The "Name" tag of an elastic IP the client allocates for a VIP (with
// "KUVCLOUD_UUID" = the cloud's uuid).
inline constexpr char kVipFipName[] = "KuvVipFip";
// The tag an elastic IP carries while its release is owed: written with
// the cloud's uuid and the time the release became owed, when it is
// allocated (until its act has associated it or finished its undo) and
// before a release is tried. Only an address that carries it is ever
// released by a reconcile; a release owed whose address is associated or
// named again by then is dropped with its mark.
inline constexpr char kReleaseOwedTag[] = "KUVRELEASE_OWED";
// Beside the mark, when the owed act begins by taking the address off its
// VIP: the association it is to remove. An owe finds the address still
// carrying that one association and removes it; any other association is
// someone's since, and the address is kept.
inline constexpr char kReleaseOwedAssociationTag[] = "KUVRELEASE_OWED_ASSOCIATION";
// Beside the mark, when the owe is an act on a VIP (a service's delete, or
// an update that takes the address off): that act, as OwedActText gives
// it, so that any run judges the owe by the VIP's services as the act did.
inline constexpr char kReleaseOwedVipTag[] = "KUVRELEASE_OWED_VIP";
// The mark's value: "<unix seconds> <cloud uuid>".
std::string ReleaseOwedValue(const std::string& cloud, std::chrono::system_clock::time_point when);
// The cloud and time of a mark's value; false when it is not one.
bool ParseReleaseOwed(const std::string& value, std::string* cloud, std::chrono::system_clock::time_point* when);
// The most pages one listing reads: at EC2's largest pages, far more
// objects than one account holds.
inline constexpr int kMaxListingPages = 1000;

// The addresses that allocations on parking interfaces handed out lately,
// each with the time it was handed out. An address stays parked until the
// virtual service it was allocated for is saved, and the clean-up of a
// parking interface cannot tell it from a stale one by the datastore alone:
// it spares the addresses handed out within the grace period. Entries older
// than the period are forgotten, so the record stays bounded. Safe for
// concurrent use.
class RecentVips {
 public:
  using Clock = std::chrono::steady_clock;
  // Long enough for a virtual service's save to follow its allocation.
  static constexpr Clock::duration kDefaultGrace = std::chrono::minutes(10);

  explicit RecentVips(Clock::duration grace = kDefaultGrace, std::function<Clock::time_point()> now = &Clock::now)
      : grace_(grace), now_(std::move(now)), hold_until_(now_()) {}

  // Treats every address as handed out lately for `hold` from now: a record
  // that starts after a restart cannot know what the process before it
  // handed out within the grace period.
  void HoldAll(Clock::duration hold);

  // Remembers ips as handed out now.
  void HandedOut(const AddressSet& ips);
  // The addresses of ips handed out within the grace period.
  AddressSet Young(const AddressSet& ips);
  // The number of addresses remembered.
  size_t size();

 private:
  void ForgetOld(Clock::time_point now);  // mu_ held

  const Clock::duration grace_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  Clock::time_point hold_until_;  // guarded by mu_
  std::map<std::string, Clock::time_point> handed_out_;
};

// The record of the cloud's allocations, one per cloud shared by every
// client of the cloud (of its agents before and after a re-initialisation
// or an update, and of the tasks that still hold one), and gone with the
// last of them. Made when no client holds one, holding every address for
// `hold_after_start`: a record made anew cannot know what was handed out.
std::shared_ptr<RecentVips> RecentVipsOfCloud(const std::string& cloud_uuid,
                                              RecentVips::Clock::duration hold_after_start);

class AwsClient {
 public:
  AwsClient() = default;
  explicit AwsClient(std::shared_ptr<const aws::AwsApi> svc, std::shared_ptr<RecentVips> recent = nullptr)
      : Svc(std::move(svc)) {
    if (recent != nullptr) recent_ = std::move(recent);
  }

  void SetEc2Svc(std::shared_ptr<const aws::AwsApi> svc) { Svc = std::move(svc); }
  // Makes this client remember its allocations in recent, the record that
  // every client of the cloud shares: a client made at a re-initialisation
  // then spares what the one before it handed out. Call before the client
  // is published to other threads.
  void ShareRecentVips(std::shared_ptr<RecentVips> recent) { recent_ = std::move(recent); }
  const std::shared_ptr<const aws::AwsApi>& ec2() const { return Svc; }
  // Of the addresses (private, or the public ones of elastic IPs), those
  // this cloud's allocations handed out lately (all of them a while after
  // the start): see RecentVips.
  AddressSet HandedOutLately(const AddressSet& ips) const { return recent_->Young(ips); }

  absl::Status ReleaseFip(const std::string& allocation_id) const;
  absl::Status DisassociateFip(const std::string& association_id) const;
  absl::Status AssociateFip(const std::string& allocation_id, const std::string& eni,
                            const std::string& private_ip) const;
  // Tagged as the cloud's in the same call (see kVipFipName), so that no
  // address is made that its cloud cannot find.
  // Its release is owed from the allocation on (kReleaseOwedTag, written
  // in the same call): the act that allocated it clears the mark once it
  // associated it.
  absl::StatusOr<aws::AllocatedAddress> AllocateFip(const std::string& cloud) const;
  // Writes the owed-release mark of the cloud, dated now, on the address,
  // with the association the owe is to remove and the act it is owed by,
  // if any (one write).
  absl::Status MarkReleaseOwed(const std::string& allocation_id, const std::string& cloud,
                               const std::string& association = "", const std::string& act = "") const;
  // Removes the owed-release mark (its association and act) from the address.
  absl::Status ClearReleaseOwed(const std::string& allocation_id) const;
  // The elastic IPs that carry an owed-release mark of the cloud, or the
  // listing's failure.
  absl::StatusOr<std::vector<aws::Address>> ListReleaseOwed(const std::string& cloud) const;
  absl::StatusOr<std::vector<aws::Address>> GetFip(const std::string& public_ip, const FilterMap& filters) const;
  absl::StatusOr<std::vector<aws::Vpc>> getVpc(const std::string& vpc_id) const;
  // CidrBlock and InstanceTenancy of the VPC; two empty texts on failure.
  std::pair<std::string, std::string> GetVpcCidr(const std::string& vpc_id) const;
  bool DeleteEni(const std::string& eni) const;
  // Tagged as the cloud's parking interface in the same call.
  absl::StatusOr<std::string> CreateParkingEni(const std::string& subnet_id, const std::string& cloud) const;
  absl::Status UpdateTags(const std::vector<std::string>& resources, const std::map<std::string, std::string>& tags) const;
  // The subnet's parking interface, created (tagged in the same call) only
  // when a listing that answered found none; a failed listing is the
  // error. Of several, the one with the least id.
  absl::StatusOr<std::string> GetParkingNicFromSubnet(const aws::Subnet& subnet, const std::string& vpc,
                                                      const std::string& cloud) const;
  absl::StatusOr<std::vector<aws::Subnet>> GetSubnets(const std::string& subnet_id, const FilterMap& filters) const;
  // A CIDR key adds "cidrBlock" to *filters (the caller's map).
  absl::StatusOr<aws::Subnet> GetSubnetByKey(const std::string& key, FilterMap* filters) const;
  std::string getCidrFromSubnet(const std::string& key) const;
  // The wrappers below log a failed listing and answer it as an empty one
  // ("none found"): a caller that acts on what they answer must either use
  // the Lookup/List forms (which answer the failure) or be one for which
  // an empty answer creates, moves and removes nothing.
  std::vector<std::string> GetallEnis(const FilterMap& filters) const;
  std::vector<aws::NetworkInterface> GetallEniObjs(const MultiFilterMap& filters) const;
  // The interfaces that pass the filters, or the listing's failure.
  absl::StatusOr<std::vector<aws::NetworkInterface>> ListEniObjs(const MultiFilterMap& filters) const;
  std::string GetEniSubnet(const FilterMap& filters) const;
  std::string getawseni(const FilterMap& filters) const;
  std::string GetNicFromMac(const std::string& vpc, const std::string& mac) const;
  std::string GetNicFromIP(const std::string& vpc, const std::string& ip) const;
  // The interfaces tagged as the cloud's data interfaces, parted: those in
  // the cloud's VPC that belong to one of its SEs (an instance of the VPC
  // tagged as the cloud's), and the others with why each is left out. An
  // error when either listing fails.
  struct CloudDataEnis {
    std::vector<aws::NetworkInterface> inside;
    std::vector<std::pair<std::string, std::string>> outside;  // interface id, why (its ids escaped)
    std::map<std::string, std::string> instance_of;            // interface id of `inside` -> its SE's instance
  };
  absl::StatusOr<CloudDataEnis> ListCloudDataEnis(const std::string& cloud, const std::string& vpc) const;
  absl::StatusOr<std::vector<aws::SecurityGroup>> GetSGs(const FilterMap& filters) const;
  std::vector<std::string> GetallSGs(const FilterMap& filters) const;
  AddressSet GetSecipsFromEni(const std::string& eni) const;
  // The first interface that passes the filters: none only when EC2 answered
  // that there is none; a failed or unreadable answer is the error.
  absl::StatusOr<std::optional<aws::NetworkInterface>> LookupEni(const FilterMap& filters) const;
  // The interface's secondary addresses, or the error of the lookup (an
  // interface EC2 does not know included).
  absl::StatusOr<AddressSet> LookupSecips(const std::string& eni) const;
  bool VerifyIPonmac(const std::string& ip, const std::string& mac, const std::string& vpc) const;
  // Up to count new addresses on the parking interface eni, none that a
  // virtual service holds; parked addresses that no virtual service holds
  // and that no allocation handed out within the grace period are unassigned.
  // A failed read of the interface's addresses fails it before any change.
  absl::StatusOr<std::vector<std::string>> AllocatePrivateVips(const std::string& eni, int count,
                                                               VsIpSource& ds) const;
  // Both read the interface's addresses first; when that read fails, they
  // send nothing and answer its failure.
  absl::Status moveIPsToEni(const std::string& eni, AddressSet* ips) const;
  absl::Status removeIPFromEni(const std::string& eni, AddressSet* ips) const;
  std::string GetSgidFromVM(const std::string& instance) const;
  std::string GetSgidFromSE(const std::string& instance) const;
  absl::StatusOr<std::vector<aws::SecurityGroup>> getSgFromSgid(const std::string& group) const;
  std::vector<Sgrule> GetSgrulesFromSgid(const std::string& group) const;
  std::string CreateSg(const std::string& name, const std::string& vpc) const;
  absl::Status updateSg(const std::string& group, const Sgrule& rule) const;
  absl::Status deleteruleSg(const std::string& group, const Sgrule& rule) const;
  bool DeleteSg(const std::string& group) const;
  absl::StatusOr<std::vector<aws::RouteTable>> getRouteTables(const FilterMap& filters) const;
  absl::StatusOr<std::vector<aws::Instance>> getInstances(const std::string& instance, const FilterMap& filters) const;
  absl::StatusOr<std::vector<aws::AvailabilityZone>> getAvailabilityZones() const;
  absl::StatusOr<aws::XmlReply> stopInstance(const std::string& instance) const;
  absl::StatusOr<aws::XmlReply> startInstance(const std::string& instance) const;
  absl::StatusOr<aws::XmlReply> rebootInstance(const std::string& instance) const;

 private:
  absl::StatusOr<aws::XmlReply> Call(std::string_view action, aws::QueryParams params) const;
  // Every page of a listing, each reply's root handed to page in turn with
  // what the listing gathered so far: the action is asked again with the
  // page's nextToken until a page carries none. A page that fails fails
  // the listing, as does a page whose records find no room, a token seen
  // before or more than kMaxListingPages pages.
  class Gathered;
  absl::Status EachPage(std::string_view action, const aws::QueryParams& params,
                        const std::function<absl::Status(const pugi::xml_node&, Gathered&)>& page) const;
  template <typename T>
  absl::StatusOr<std::vector<T>> ListItems(std::string_view action, const aws::QueryParams& params, const char* set,
                                           T (*decode)(const pugi::xml_node&)) const;
  absl::StatusOr<std::vector<aws::NetworkInterface>> DescribeEnis(const std::vector<aws::Filter>& filters,
                                                                  const std::vector<std::string>& ids) const;
  absl::Status RuleCall(std::string_view action, const std::string& group, const Sgrule& rule,
                        std::string_view ok_code, std::string_view ok_text) const;

  std::shared_ptr<const aws::AwsApi> Svc;
  // Serialises the find-or-create of parking interfaces among the users of
  // this client (and its copies), so that concurrent callers make one.
  std::shared_ptr<std::mutex> parking_mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<RecentVips> recent_ = std::make_shared<RecentVips>();
};

// Why the instance is not an SE of the cloud (outside the cloud's VPC, or not
// tagged with the cloud's uuid), for a refusal; "" when it is one.
std::string NotSeOfCloud(const aws::Instance& vm, const std::string& vpc, const std::string& cloud);

// Filters of a map, one value each (name order).
std::vector<aws::Filter> ToFilters(const FilterMap& filters);

}  // namespace kuv::controller::cloudconnector
