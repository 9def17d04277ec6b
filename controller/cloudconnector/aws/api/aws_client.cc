#include "controller/cloudconnector/aws/api/aws_client.h"

#include <arpa/inet.h>
#include <glog/logging.h>

#include <algorithm>
#include <set>
#include <pugixml.hpp>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "controller/cloudconnector/aws/texts.h"
#include "controller/cloudconnector/cc_utils.h"
#include "utils/log_safe.h"

namespace kuv::controller::cloudconnector {

namespace {

// An address, "/" and a prefix length.
bool LooksLikeCidr(const std::string& key) {
  const size_t slash = key.find('/');
  if (slash == std::string::npos || slash + 1 >= key.size()) return false;
  const std::string addr = key.substr(0, slash);
  const std::string bits = key.substr(slash + 1);
  if (bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return false;
  const int n = std::stoi(bits);
  unsigned char buf[16];
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) return n <= 32;
  if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) return n <= 128;
  return false;
}

// Addresses for a log line, each escaped: they come from EC2's replies.
template <class List>
std::string AddressesText(const List& ips) {
  std::string out = "[";
  for (const std::string& ip : ips) absl::StrAppend(&out, out.size() > 1 ? " " : "", utils::LogSafe(ip));
  return out + "]";
}

}  // namespace

std::string Sgrule::String() const {
  return "{" + std::to_string(sport) + " " + std::to_string(eport) + " " + proto + " " + cidr + "}";
}

void awsError(const absl::Status& err, AgentLog* logger) {
  if (err.ok() || logger == nullptr) return;
  logger->Error(std::string(err.message()));
}

void LogError(const absl::Status& err, const char* file, int line) {
  google::LogMessage(file, line, google::GLOG_ERROR).stream() << LogSafeError(err);
}

std::string getError(const absl::Status& err) { return std::string(err.message()); }

std::string NotSeOfCloud(const aws::Instance& vm, const std::string& vpc, const std::string& cloud) {
  if (vm.vpc_id != vpc) return absl::StrFormat(kSeOutsideVpc, vm.instance_id, vm.vpc_id, vpc);
  if (aws::TagValue(vm.tags, kCloudUuidTag) != cloud) return absl::StrFormat(kNotSeOfCloud, vm.instance_id, cloud);
  return "";
}

std::vector<aws::Filter> ToFilters(const FilterMap& filters) {
  std::vector<aws::Filter> out;
  for (const auto& [name, value] : filters) out.push_back({name, {value}});
  return out;
}

absl::StatusOr<aws::XmlReply> AwsClient::Call(std::string_view action, aws::QueryParams params) const {
  if (Svc == nullptr) return absl::FailedPreconditionError("no EC2 service configured");
  return Svc->Ec2(action, std::move(params));
}

// What a listing gathers from its pages while it reads them: the records
// decoded so far, their list and the token it asks the next page with.
// Counted against its cloud's part of the reply memory (aws_api.h) as what
// is decoded from its pages, claimed so that another cloud that waits for
// its part has it given back, and handed to the caller (uncounted) once the
// listing is whole.
class AwsClient::Gathered {
 public:
  Gathered(const aws::AwsApi& api, std::string_view action)
      : charge_(api.replies(), aws::ReplyUse::kDecoded), stop_(api.options().stop), action_(action) {
    charge_.Claim();
  }

  // Counts bytes more; false when the reply memory has no room for them
  // (or took back what the listing held): the listing fails (Failure).
  bool Hold(size_t more) {
    held_ += more;
    if (charge_.revoked()) return Refuse(charge_.EndClaim());
    if (held_ <= charge_.bytes()) return true;
    if (!charge_.Grow(held_ + Ahead(held_) - charge_.bytes(), stop_)) {
      return Refuse(charge_.revoked() ? charge_.EndClaim() : aws::LastReplyRefusal());
    }
    return true;
  }
  void Free(size_t less) {
    held_ -= std::min(less, held_);
    if (charge_.bytes() > held_ + 2 * Ahead(held_)) charge_.Shrink(charge_.bytes() - held_ - Ahead(held_));
  }
  // A record of the page, decoded into out: counted before it is decoded
  // for what it may take (bound), then for what it takes.
  template <typename T>
  bool Add(std::vector<T>& out, const pugi::xml_node& item, size_t bound, T (*decode)(const pugi::xml_node&)) {
    if (!Hold(bound)) return false;
    if (out.size() == out.capacity()) {
      // Both lists are held while the records move to the new one.
      const size_t was = out.capacity();
      const size_t grown = std::max<size_t>(16, 2 * was);
      if (!Hold(grown * sizeof(T))) return false;
      out.reserve(grown);
      Free(was * sizeof(T));
    }
    out.push_back(decode(item));
    const size_t takes = aws::Footprint(out.back()) - sizeof(T);  // its place in the list is counted
    if (takes > bound) return Hold(takes - bound);
    Free(bound - takes);
    return true;
  }

  absl::Status Failure() const { return failure_; }
  void NextPage() { ++pages_; }

 private:
  // The charge runs ahead of what the records take by an eighth of it
  // (from 4 KiB to 1 MiB), so that the reply memory is asked once every
  // few records, and never for much more than they take: the few records
  // of a small listing ask for a few KiB, which fit where a larger step
  // beside the replies its cloud holds may not.
  static constexpr size_t kLeastAhead = size_t{4} << 10;
  static constexpr size_t kMostAhead = size_t{1} << 20;
  static size_t Ahead(size_t n) { return std::clamp(n / 8, kLeastAhead, kMostAhead); }

  bool Refuse(absl::Status why) {
    if (why.ok()) return true;
    failure_ = absl::ResourceExhaustedError(
        absl::StrFormat(kListingTooLarge, action_, pages_, held_, why.message()));
    LOG_EVERY_T(WARNING, 1) << failure_.message();
    return false;
  }

  aws::ReplyCharge charge_;
  std::stop_token stop_;
  std::string action_;
  size_t held_ = 0;
  int pages_ = 0;
  absl::Status failure_;
};

absl::Status AwsClient::EachPage(std::string_view action, const aws::QueryParams& params,
                                 const std::function<absl::Status(const pugi::xml_node&, Gathered&)>& page) const {
  if (Svc == nullptr) return absl::FailedPreconditionError("no EC2 service configured");
  Gathered gathered(*Svc, action);
  std::string token;
  // What tells a loop: the digest of each token seen, not the token, which
  // may be large and is needed only for the next page.
  std::set<std::string> seen;
  for (int n = 1;; ++n) {
    aws::QueryParams p = params;
    if (!token.empty()) p.emplace_back("NextToken", token);
    auto r = Call(action, std::move(p));
    // A page that fails fails the whole listing: what the pages before it
    // held is not all there is.
    if (!r.ok()) return r.status();
    gathered.NextPage();
    if (absl::Status taken = page(r->root(), gathered); !taken.ok()) return taken;
    // What it holds may have been given back meanwhile.
    if (!gathered.Hold(0)) return gathered.Failure();
    std::string next = aws::ChildText(r->root(), "nextToken");
    if (next.empty()) return absl::OkStatus();
    // A token handed out again would read the same pages for ever.
    if (!seen.insert(aws::Sha256Hex(next)).second) {
      return absl::DataLossError(absl::StrFormat(kListingTokenRepeated, action, n));
    }
    if (n >= kMaxListingPages) return absl::ResourceExhaustedError(absl::StrFormat(kListingTooLong, action, n));
    gathered.Free(token.capacity());
    token = std::move(next);
    if (!gathered.Hold(token.capacity())) return gathered.Failure();
  }
}

template <typename T>
absl::StatusOr<std::vector<T>> AwsClient::ListItems(std::string_view action, const aws::QueryParams& params,
                                                    const char* set, T (*decode)(const pugi::xml_node&)) const {
  std::vector<T> out;
  absl::Status listed = EachPage(action, params, [&](const pugi::xml_node& root, Gathered& gathered) {
    const bool whole = aws::EachItem(
        root, set, [&](const pugi::xml_node& item, size_t bound) { return gathered.Add(out, item, bound, decode); });
    return whole ? absl::OkStatus() : gathered.Failure();
  });
  if (!listed.ok()) return listed;
  return out;
}

namespace {

// Every caller takes an address or association EC2 does not know for one
// released or taken off already (a reply lost and the call sent again,
// say): not a failure to log.
void LogUnlessGone(const absl::Status& st, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (!st.ok() && !absl::EndsWith(aws::ErrorCode(st), ".NotFound")) LogError(st, file, line);
}

}  // namespace

absl::Status AwsClient::ReleaseFip(const std::string& allocation_id) const {
  auto r = Call("ReleaseAddress", {{"AllocationId", allocation_id}});
  LogUnlessGone(r.status());
  return r.status();
}

absl::Status AwsClient::DisassociateFip(const std::string& association_id) const {
  auto r = Call("DisassociateAddress", {{"AssociationId", association_id}});
  LogUnlessGone(r.status());
  return r.status();
}

absl::Status AwsClient::AssociateFip(const std::string& allocation_id, const std::string& eni,
                                     const std::string& private_ip) const {
  return Call("AssociateAddress", {{"AllocationId", allocation_id},
                                   {"AllowReassociation", "true"},
                                   {"NetworkInterfaceId", eni},
                                   {"PrivateIpAddress", private_ip}})
      .status();
}

namespace {

// TagSpecification.1 of a resource made with the tags.
void AddTagSpecification(aws::QueryParams* p, const std::string& type, const std::map<std::string, std::string>& tags) {
  p->emplace_back("TagSpecification.1.ResourceType", type);
  int n = 0;
  for (const auto& [k, v] : tags) {
    ++n;
    p->emplace_back("TagSpecification.1.Tag." + std::to_string(n) + ".Key", k);
    p->emplace_back("TagSpecification.1.Tag." + std::to_string(n) + ".Value", v);
  }
}

}  // namespace

absl::StatusOr<aws::AllocatedAddress> AwsClient::AllocateFip(const std::string& cloud) const {
  aws::QueryParams p = {{"Domain", "vpc"}};
  AddTagSpecification(&p, "elastic-ip",
                      {{"Name", kVipFipName},
                       {kCloudUuidTag, cloud},
                       {kReleaseOwedTag, ReleaseOwedValue(cloud, std::chrono::system_clock::now())}});
  auto r = Call("AllocateAddress", std::move(p));
  if (!r.ok()) {
    LogError(r.status());
    return r.status();
  }
  aws::AllocatedAddress made{aws::ChildText(r->root(), "allocationId"), aws::ChildText(r->root(), "publicIp")};
  // Not yet associated: the reconcile's take-up of unused addresses spares
  // it a while.
  recent_->HandedOut({made.public_ip});
  return made;
}

absl::Status AwsClient::MarkReleaseOwed(const std::string& allocation_id, const std::string& cloud,
                                        const std::string& association, const std::string& act) const {
  std::map<std::string, std::string> tags = {
      {kReleaseOwedTag, ReleaseOwedValue(cloud, std::chrono::system_clock::now())}};
  if (!association.empty()) tags.emplace(kReleaseOwedAssociationTag, association);
  if (!act.empty()) tags.emplace(kReleaseOwedVipTag, act);
  return UpdateTags({allocation_id}, tags);
}

absl::Status AwsClient::ClearReleaseOwed(const std::string& allocation_id) const {
  aws::QueryParams p;
  aws::AddList(&p, "ResourceId", {allocation_id});
  p.emplace_back("Tag.1.Key", kReleaseOwedTag);
  p.emplace_back("Tag.2.Key", kReleaseOwedAssociationTag);
  p.emplace_back("Tag.3.Key", kReleaseOwedVipTag);
  auto r = Call("DeleteTags", std::move(p));
  if (!r.ok()) LogError(r.status());
  return r.status();
}

absl::StatusOr<std::vector<aws::Address>> AwsClient::ListReleaseOwed(const std::string& cloud) const {
  auto all = GetFip("", {{"domain", "vpc"}, {"tag-key", kReleaseOwedTag}});
  if (!all.ok()) return all.status();
  std::vector<aws::Address> out;
  for (aws::Address& a : *all) {
    for (const aws::Tag& t : a.tags) {
      std::string of;
      std::chrono::system_clock::time_point when;
      if (t.key == kReleaseOwedTag && ParseReleaseOwed(t.value, &of, &when) && of == cloud) {
        out.push_back(std::move(a));
        break;
      }
    }
  }
  return out;
}

std::string ReleaseOwedValue(const std::string& cloud, std::chrono::system_clock::time_point when) {
  return absl::StrCat(std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count(), " ", cloud);
}

bool ParseReleaseOwed(const std::string& value, std::string* cloud, std::chrono::system_clock::time_point* when) {
  const size_t space = value.find(' ');
  if (space == std::string::npos || space == 0 || space + 1 >= value.size()) return false;
  int64_t seconds = 0;
  if (!absl::SimpleAtoi(value.substr(0, space), &seconds) || seconds < 0) return false;
  *cloud = value.substr(space + 1);
  *when = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  return true;
}

absl::StatusOr<std::vector<aws::Address>> AwsClient::GetFip(const std::string& public_ip,
                                                            const FilterMap& filters) const {
  aws::QueryParams p;
  aws::AddFilters(&p, ToFilters(filters));
  if (!public_ip.empty()) aws::AddList(&p, "PublicIp", {public_ip});
  return ListItems("DescribeAddresses", p, "addressesSet", &aws::DecodeAddress);
}

absl::StatusOr<std::vector<aws::Vpc>> AwsClient::getVpc(const std::string& vpc_id) const {
  aws::QueryParams p;
  aws::AddList(&p, "VpcId", {vpc_id});
  return ListItems("DescribeVpcs", p, "vpcSet", &aws::DecodeVpc);
}

std::pair<std::string, std::string> AwsClient::GetVpcCidr(const std::string& vpc_id) const {
  auto vpcs = getVpc(vpc_id);
  if (!vpcs.ok()) {
    LogError(vpcs.status());
    return {};
  }
  if (vpcs->empty()) return {};
  return {vpcs->front().cidr_block, vpcs->front().instance_tenancy};
}

bool AwsClient::DeleteEni(const std::string& eni) const {
  auto r = Call("DeleteNetworkInterface", {{"NetworkInterfaceId", eni}});
  if (!r.ok()) LogError(r.status());
  return r.ok();
}

absl::StatusOr<std::string> AwsClient::CreateParkingEni(const std::string& subnet_id, const std::string& cloud) const {
  aws::QueryParams p = {{"Description", kParkingDescription}, {"SubnetId", subnet_id}};
  AddTagSpecification(&p, "network-interface", {{"Name", kParkingName}, {kCloudUuidTag, cloud}});
  auto r = Call("CreateNetworkInterface", std::move(p));
  if (!r.ok()) {
    LogError(r.status());
    return r.status();
  }
  return aws::ChildText(r->root().child("networkInterface"), "networkInterfaceId");
}

absl::Status AwsClient::UpdateTags(const std::vector<std::string>& resources,
                                   const std::map<std::string, std::string>& tags) const {
  aws::QueryParams p;
  aws::AddList(&p, "ResourceId", resources);
  int n = 0;
  for (const auto& [k, v] : tags) {
    ++n;
    p.emplace_back("Tag." + std::to_string(n) + ".Key", k);
    p.emplace_back("Tag." + std::to_string(n) + ".Value", v);
  }
  auto r = Call("CreateTags", std::move(p));
  if (!r.ok()) LogError(r.status());
  return r.status();
}

absl::StatusOr<std::string> AwsClient::GetParkingNicFromSubnet(const aws::Subnet& subnet, const std::string& vpc,
                                                               const std::string& cloud) const {
  std::lock_guard lock(*parking_mu_);
  // Only a listing that answered says the subnet has no parking interface:
  // after a failed one, creating would leave one more interface in the
  // subnet for good (each counts against the account's quota).
  auto find = [&]() -> absl::StatusOr<std::string> {
    const auto found = DescribeEnis(ToFilters({{"vpc-id", vpc},
                                               {"subnet-id", subnet.subnet_id},
                                               {"tag:Name", kParkingName},
                                               {std::string("tag:") + kCloudUuidTag, cloud}}),
                                    {});
    if (!found.ok()) {
      LogError(found.status());
      return found.status();
    }
    if (found->empty()) return std::string();
    // Of several (two runs made one each), every caller takes the same.
    return std::min_element(found->begin(), found->end(), [](const auto& a, const auto& b) {
             return a.network_interface_id < b.network_interface_id;
           })->network_interface_id;
  };
  absl::StatusOr<std::string> found = find();
  if (!found.ok() || !found->empty()) return found;
  // Made with its tags in one call: no interface is left that a later
  // listing would not find.
  auto created = CreateParkingEni(subnet.subnet_id, cloud);
  if (!created.ok() && aws::ErrorCode(created.status()).empty()) {
    // Not answered by EC2 (its reply lost, say): it may have been made. It
    // is looked up by its tags; only a later call, whose listing answers
    // that there is none, creates one.
    absl::StatusOr<std::string> made = find();
    if (made.ok() && !made->empty()) {
      LOG(INFO) << absl::StrFormat(kParkingFoundAfterLostReply, utils::LogSafe(*made), created.status().message());
      return made;
    }
  }
  if (!created.ok()) return created.status();
  LOG(INFO) << "parking nic " << utils::LogSafe(*created) << " created";
  return *created;
}

absl::StatusOr<std::vector<aws::Subnet>> AwsClient::GetSubnets(const std::string& subnet_id,
                                                                const FilterMap& filters) const {
  aws::QueryParams p;
  if (!subnet_id.empty()) aws::AddList(&p, "SubnetId", {subnet_id});
  aws::AddFilters(&p, ToFilters(filters));
  auto subnets = ListItems("DescribeSubnets", p, "subnetSet", &aws::DecodeSubnet);
  if (!subnets.ok()) LogError(subnets.status());
  return subnets;
}

absl::StatusOr<aws::Subnet> AwsClient::GetSubnetByKey(const std::string& key, FilterMap* filters) const {
  absl::StatusOr<std::vector<aws::Subnet>> subnets;
  if (LooksLikeCidr(key)) {
    (*filters)["cidrBlock"] = key;
    subnets = GetSubnets("", *filters);
  } else {
    subnets = GetSubnets(key, *filters);
  }
  if (!subnets.ok()) return subnets.status();
  if (subnets->empty()) return absl::NotFoundError("subnet " + key + " not found");
  return subnets->front();
}

std::string AwsClient::getCidrFromSubnet(const std::string& key) const {
  FilterMap none;
  auto s = GetSubnetByKey(key, &none);
  return s.ok() ? s->cidr_block : std::string();
}

absl::StatusOr<std::vector<aws::NetworkInterface>> AwsClient::DescribeEnis(
    const std::vector<aws::Filter>& filters, const std::vector<std::string>& ids) const {
  aws::QueryParams p;
  aws::AddList(&p, "NetworkInterfaceId", ids);
  aws::AddFilters(&p, filters);
  return ListItems("DescribeNetworkInterfaces", p, "networkInterfaceSet", &aws::DecodeNetworkInterface);
}

std::vector<std::string> AwsClient::GetallEnis(const FilterMap& filters) const {
  auto enis = DescribeEnis(ToFilters(filters), {});
  if (!enis.ok()) {
    LogError(enis.status());
    return {};
  }
  std::vector<std::string> out;
  for (const auto& e : *enis) out.push_back(e.network_interface_id);
  return out;
}

std::vector<aws::NetworkInterface> AwsClient::GetallEniObjs(const MultiFilterMap& filters) const {
  auto enis = ListEniObjs(filters);
  if (!enis.ok()) {
    LogError(enis.status());
    return {};
  }
  return *std::move(enis);
}

absl::StatusOr<std::vector<aws::NetworkInterface>> AwsClient::ListEniObjs(const MultiFilterMap& filters) const {
  std::vector<aws::Filter> f;
  for (const auto& [name, value] : filters) {
    if (const auto* one = std::get_if<std::string>(&value)) {
      f.push_back({name, {*one}});
    } else {
      f.push_back({name, std::get<std::vector<std::string>>(value)});
    }
  }
  return DescribeEnis(f, {});
}

std::string AwsClient::GetEniSubnet(const FilterMap& filters) const {
  auto enis = DescribeEnis(ToFilters(filters), {});
  if (!enis.ok()) {
    LogError(enis.status());
    return "";
  }
  return enis->empty() ? std::string() : enis->front().subnet_id;
}

std::string AwsClient::getawseni(const FilterMap& filters) const {
  auto ids = GetallEnis(filters);
  return ids.empty() ? std::string() : ids.front();
}

std::string AwsClient::GetNicFromMac(const std::string& vpc, const std::string& mac) const {
  return getawseni({{"vpc-id", vpc}, {"mac-address", mac}});
}

std::string AwsClient::GetNicFromIP(const std::string& vpc, const std::string& ip) const {
  return getawseni({{"vpc-id", vpc}, {"addresses.private-ip-address", ip}});
}

absl::StatusOr<AwsClient::CloudDataEnis> AwsClient::ListCloudDataEnis(const std::string& cloud,
                                                                      const std::string& vpc) const {
  auto tagged = DescribeEnis(ToFilters({{"tag:Name", kDataInterfaceName}, {std::string("tag:") + kCloudUuidTag, cloud}}), {});
  if (!tagged.ok()) return tagged.status();
  CloudDataEnis out;
  if (tagged->empty()) return out;
  auto ses = getInstances("", {{"vpc-id", vpc}, {std::string("tag:") + kCloudUuidTag, cloud}});
  if (!ses.ok()) return ses.status();
  std::map<std::string, std::string> of_ses;  // interface -> instance
  for (const aws::Instance& vm : *ses) {
    for (const aws::NetworkInterface& n : vm.network_interfaces) of_ses.emplace(n.network_interface_id, vm.instance_id);
  }
  for (aws::NetworkInterface& e : *tagged) {
    if (e.vpc_id != vpc) {
      out.outside.emplace_back(e.network_interface_id,
                               absl::StrFormat(kEniOutsideVpc, utils::LogSafe(e.vpc_id), utils::LogSafe(vpc)));
    } else if (!of_ses.count(e.network_interface_id)) {
      out.outside.emplace_back(e.network_interface_id, absl::StrFormat(kEniOfNoSe, utils::LogSafe(cloud)));
    } else {
      out.instance_of.emplace(e.network_interface_id, of_ses[e.network_interface_id]);
      out.inside.push_back(std::move(e));
    }
  }
  return out;
}

absl::StatusOr<std::vector<aws::SecurityGroup>> AwsClient::GetSGs(const FilterMap& filters) const {
  aws::QueryParams p;
  aws::AddFilters(&p, ToFilters(filters));
  return ListItems("DescribeSecurityGroups", p, "securityGroupInfo", &aws::DecodeSecurityGroup);
}

std::vector<std::string> AwsClient::GetallSGs(const FilterMap& filters) const {
  auto groups = GetSGs(filters);
  if (!groups.ok()) {
    LogError(groups.status());
    return {};
  }
  std::vector<std::string> out;
  for (const auto& g : *groups) out.push_back(g.group_id);
  return out;
}

AddressSet AwsClient::GetSecipsFromEni(const std::string& eni) const {
  auto ips = LookupSecips(eni);
  if (!ips.ok()) {
    LogError(ips.status());
    return {};
  }
  return *std::move(ips);
}

absl::StatusOr<AddressSet> AwsClient::LookupSecips(const std::string& eni) const {
  auto enis = DescribeEnis({}, {eni});
  if (!enis.ok()) return enis.status();
  if (enis->empty()) return absl::NotFoundError("network interface " + eni + " not found");
  const auto& e = enis->front();
  LOG(INFO) << "Eni " << utils::LogSafe(eni) << " private ip " << utils::LogSafe(e.private_ip_address);
  AddressSet out;
  for (const auto& ip : e.private_ip_addresses) {
    if (!ip.primary) out.insert(ip.private_ip_address);
  }
  return out;
}

absl::StatusOr<std::optional<aws::NetworkInterface>> AwsClient::LookupEni(const FilterMap& filters) const {
  auto enis = DescribeEnis(ToFilters(filters), {});
  if (!enis.ok()) return enis.status();
  if (enis->empty()) return std::optional<aws::NetworkInterface>();
  return std::optional<aws::NetworkInterface>(std::move(enis->front()));
}

bool AwsClient::VerifyIPonmac(const std::string& ip, const std::string& mac, const std::string& vpc) const {
  // A read that failed answers "not verified", as one that found nothing:
  // the answer changes nothing here, and nothing calls on it to act.
  const std::string eni = GetNicFromMac(vpc, mac);
  if (eni.empty()) return false;
  return GetSecipsFromEni(eni).count(ip) > 0;
}

namespace {

// One lock per parking interface, so that allocations on one subnet run one
// after the other whichever name (id, "Name" tag or CIDR) their requests
// used: the clean-up of one allocation must never see the addresses that
// another just got as stale. A lock lives while an allocation holds it or
// waits for it, so the table holds the interfaces allocated on now, not
// every one a cloud of the process ever used.
std::shared_ptr<std::mutex> AllocationLock(const std::string& eni) {
  // Never destroyed: a handler may still allocate while the program exits.
  static auto* const table_mu = new std::mutex;
  static auto* const table = new std::map<std::string, std::weak_ptr<std::mutex>>;
  std::lock_guard lock(*table_mu);
  std::weak_ptr<std::mutex>& slot = (*table)[eni];
  if (std::shared_ptr<std::mutex> live = slot.lock()) return live;
  std::shared_ptr<std::mutex> made(new std::mutex, [eni](std::mutex* gone) {
    {
      std::lock_guard lock(*table_mu);
      if (auto it = table->find(eni); it != table->end() && it->second.expired()) table->erase(it);
    }
    delete gone;
  });
  slot = made;
  return made;
}

}  // namespace

absl::StatusOr<std::vector<std::string>> AwsClient::AllocatePrivateVips(const std::string& eni, int count,
                                                                        VsIpSource& ds) const {
  const std::shared_ptr<std::mutex> lane = AllocationLock(eni);
  std::lock_guard serial(*lane);
  // What was parked before: the clean-up's candidates. Without an answer
  // nothing is asked of EC2 (the allocation fails with the cause).
  absl::StatusOr<AddressSet> parked = LookupSecips(eni);
  if (!parked.ok()) {
    LogError(parked.status());
    return parked.status();
  }
  const AddressSet before = *std::move(parked);
  LOG(INFO) << "Allocating " << count << " IP addresses. ENI " << utils::LogSafe(eni);
  auto assigned = Call("AssignPrivateIpAddresses",
                       {{"NetworkInterfaceId", eni}, {"SecondaryPrivateIpAddressCount", std::to_string(count)}});
  if (!assigned.ok()) {
    LogError(assigned.status());
    return assigned.status();
  }
  // The new addresses are those EC2 says it assigned: the interface's
  // addresses after minus before would also count what another caller got
  // on the same interface meanwhile.
  AddressSet fresh;
  for (pugi::xml_node item : assigned->root().child("assignedPrivateIpAddressesSet").children("item")) {
    const std::string ip = item.child("privateIpAddress").text().as_string();
    if (!ip.empty()) fresh.insert(ip);
  }
  // Remembered before anything else is asked, so that an allocation on the
  // same interface after this one spares them.
  recent_->HandedOut(fresh);
  // Without the virtual services' addresses the new ones cannot be told
  // apart from used ones, and parked ones cannot be told stale: the
  // allocation fails and the interface is left as it is; the addresses it
  // just got stay parked for a later allocation to sort out.
  auto vs_ips = ds.GetallVsIps();
  if (!vs_ips.ok()) {
    LOG(ERROR) << "parking interface " << utils::LogSafe(eni)
               << " not cleaned: the virtual services could not be listed: " << LogSafeError(vs_ips.status());
    return vs_ips.status();
  }
  std::vector<std::string> out;
  for (const auto& ip : fresh) {
    if (vs_ips->ips.count(ip)) {
      LOG(INFO) << utils::LogSafe(ip) << " IP is used by other virtualservice, skipping..";
      continue;
    }
    out.push_back(ip);
  }
  if (!vs_ips->complete()) {
    // An unreadable virtual service may own any parked address: nothing is
    // taken back until every one of them reads again.
    std::vector<std::string> keys;
    for (const std::string& k : vs_ips->unreadable) keys.push_back(utils::LogSafe(k));
    LOG(ERROR) << absl::StrFormat(kParkingNotCleaned, utils::LogSafe(eni), "[" + absl::StrJoin(keys, " ") + "]");
    LOG(INFO) << "Alloced IPs " << AddressesText(out);
    return out;
  }
  AddressSet stale;
  for (const auto& ip : before) {
    if (!vs_ips->ips.count(ip)) stale.insert(ip);
  }
  // An address handed out lately may be waiting for its virtual service to
  // be saved: taking it back would pull a VIP from under its caller.
  const AddressSet young = recent_->Young(stale);
  if (!young.empty()) {
    LOG(INFO) << absl::StrFormat(kSparedRecentVips, AddressesText(young), utils::LogSafe(eni));
    for (const auto& ip : young) stale.erase(ip);
  }
  if (!stale.empty()) {
    absl::Status cleaned = removeIPFromEni(eni, &stale);
    if (!cleaned.ok()) LogError(cleaned);
  }
  LOG(INFO) << "Alloced IPs " << AddressesText(out);
  return out;
}

void RecentVips::HandedOut(const AddressSet& ips) {
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  ForgetOld(now);
  for (const auto& ip : ips) handed_out_[ip] = now;
}

AddressSet RecentVips::Young(const AddressSet& ips) {
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  ForgetOld(now);
  if (now < hold_until_) return ips;
  AddressSet out;
  for (const auto& ip : ips) {
    if (handed_out_.count(ip)) out.insert(ip);
  }
  return out;
}

void RecentVips::HoldAll(Clock::duration hold) {
  std::lock_guard lock(mu_);
  hold_until_ = std::max(hold_until_, now_() + hold);
}

std::shared_ptr<RecentVips> RecentVipsOfCloud(const std::string& cloud_uuid,
                                              RecentVips::Clock::duration hold_after_start) {
  // Never destroyed: an agent being made may still look while the program exits.
  static auto* const mu = new std::mutex;
  static auto* const records = new std::map<std::string, std::weak_ptr<RecentVips>>;
  std::lock_guard lock(*mu);
  std::weak_ptr<RecentVips>& slot = (*records)[cloud_uuid];
  if (std::shared_ptr<RecentVips> live = slot.lock()) return live;
  // Gone with the last client of the cloud, so that a deleted cloud leaves
  // no record behind.
  std::shared_ptr<RecentVips> made(new RecentVips(), [cloud_uuid](RecentVips* gone) {
    {
      std::lock_guard lock(*mu);
      if (auto it = records->find(cloud_uuid); it != records->end() && it->second.expired()) records->erase(it);
    }
    delete gone;
  });
  made->HoldAll(hold_after_start);
  slot = made;
  return made;
}

size_t RecentVips::size() {
  std::lock_guard lock(mu_);
  ForgetOld(now_());
  return handed_out_.size();
}

void RecentVips::ForgetOld(Clock::time_point now) {
  std::erase_if(handed_out_, [&](const auto& entry) { return now - entry.second >= grace_; });
}

absl::Status AwsClient::moveIPsToEni(const std::string& eni, AddressSet* ips) const {
  // Moves only after a read that answered: a failed one is the move's
  // failure, and nothing is sent.
  absl::StatusOr<AddressSet> present = LookupSecips(eni);
  if (!present.ok()) return present.status();
  for (const auto& ip : *present) ips->erase(ip);
  if (ips->empty()) return absl::OkStatus();
  aws::QueryParams p = {{"NetworkInterfaceId", eni}};
  aws::AddList(&p, "PrivateIpAddress", std::vector<std::string>(ips->begin(), ips->end()));
  p.emplace_back("AllowReassignment", "true");
  return Call("AssignPrivateIpAddresses", std::move(p)).status();
}

absl::Status AwsClient::removeIPFromEni(const std::string& eni, AddressSet* ips) const {
  // An interface that answers with no secondary addresses keeps the
  // caller's set whole (EC2 refuses what it does not hold); one whose read
  // failed is the removal's failure, and nothing is sent.
  absl::StatusOr<AddressSet> read = LookupSecips(eni);
  if (!read.ok()) return read.status();
  const AddressSet present = *std::move(read);
  if (!present.empty()) {
    for (auto it = ips->begin(); it != ips->end();) {
      it = present.count(*it) ? std::next(it) : ips->erase(it);
    }
  }
  if (ips->empty()) return absl::OkStatus();
  aws::QueryParams p = {{"NetworkInterfaceId", eni}};
  aws::AddList(&p, "PrivateIpAddress", std::vector<std::string>(ips->begin(), ips->end()));
  return Call("UnassignPrivateIpAddresses", std::move(p)).status();
}

std::string AwsClient::GetSgidFromVM(const std::string& instance) const {
  auto r = Call("DescribeInstanceAttribute", {{"Attribute", "groupSet"}, {"InstanceId", instance}});
  if (!r.ok()) {
    LogError(r.status());
    return "";
  }
  return aws::ChildText(r->root().child("groupSet").child("item"), "groupId");
}

std::string AwsClient::GetSgidFromSE(const std::string& instance) const {
  if (instance.empty()) return "";
  // Through the listing: its first page may hold no reservation and a
  // token for the next.
  auto vms = getInstances(instance, {});
  if (!vms.ok() || vms->empty() || vms->front().security_groups.empty()) return "";
  return vms->front().security_groups.front().group_id;
}

absl::StatusOr<std::vector<aws::SecurityGroup>> AwsClient::getSgFromSgid(const std::string& group) const {
  aws::QueryParams p;
  aws::AddList(&p, "GroupId", {group});
  return ListItems("DescribeSecurityGroups", p, "securityGroupInfo", &aws::DecodeSecurityGroup);
}

std::vector<Sgrule> AwsClient::GetSgrulesFromSgid(const std::string& group) const {
  auto groups = getSgFromSgid(group);
  if (!groups.ok()) return {};
  std::vector<Sgrule> out;
  for (const auto& g : *groups) {
    for (const auto& perm : g.ip_permissions) {
      for (const auto& cidr : perm.cidr_ips) out.push_back({perm.from_port, perm.to_port, perm.ip_protocol, cidr});
    }
  }
  return out;
}

std::string AwsClient::CreateSg(const std::string& name, const std::string& vpc) const {
  auto r = Call("CreateSecurityGroup", {{"GroupDescription", "test-creation"}, {"GroupName", name}, {"VpcId", vpc}});
  if (!r.ok()) {
    LogError(r.status());
    return "";
  }
  return aws::ChildText(r->root(), "groupId");
}

absl::Status AwsClient::RuleCall(std::string_view action, const std::string& group, const Sgrule& rule,
                                 std::string_view ok_code, std::string_view ok_text) const {
  aws::QueryParams p = {{"GroupId", group},
                        {"IpPermissions.1.IpProtocol", rule.proto},
                        {"IpPermissions.1.FromPort", std::to_string(rule.sport)},
                        {"IpPermissions.1.ToPort", std::to_string(rule.eport)},
                        {"IpPermissions.1.IpRanges.1.CidrIp", rule.cidr}};
  auto r = Call(action, std::move(p));
  if (r.ok()) return absl::OkStatus();
  if (aws::ErrorCode(r.status()) == ok_code) {
    LOG(INFO) << "rule " << utils::LogSafe(rule.String()) << " " << ok_text << " sg " << utils::LogSafe(group);
    return absl::OkStatus();
  }
  LOG(ERROR) << LogSafeError(r.status());
  return r.status();
}

absl::Status AwsClient::updateSg(const std::string& group, const Sgrule& rule) const {
  return RuleCall("AuthorizeSecurityGroupIngress", group, rule, "InvalidPermission.Duplicate", "already exists on");
}

absl::Status AwsClient::deleteruleSg(const std::string& group, const Sgrule& rule) const {
  return RuleCall("RevokeSecurityGroupIngress", group, rule, "InvalidPermission.NotFound", "not found on");
}

bool AwsClient::DeleteSg(const std::string& group) const {
  auto r = Call("DeleteSecurityGroup", {{"GroupId", group}});
  if (!r.ok()) LogError(r.status());
  return r.ok();
}

absl::StatusOr<std::vector<aws::RouteTable>> AwsClient::getRouteTables(const FilterMap& filters) const {
  aws::QueryParams p;
  aws::AddFilters(&p, ToFilters(filters));
  auto tables = ListItems("DescribeRouteTables", p, "routeTableSet", &aws::DecodeRouteTable);
  if (!tables.ok()) LogError(tables.status());
  return tables;
}

absl::StatusOr<std::vector<aws::Instance>> AwsClient::getInstances(const std::string& instance,
                                                                   const FilterMap& filters) const {
  aws::QueryParams p;
  if (!instance.empty()) aws::AddList(&p, "InstanceId", {instance});
  aws::AddFilters(&p, ToFilters(filters));
  std::vector<aws::Instance> out;
  absl::Status listed = EachPage("DescribeInstances", p, [&](const pugi::xml_node& root, Gathered& gathered) {
    const bool whole = aws::EachInstance(root, [&](const pugi::xml_node& item, size_t bound) {
      return gathered.Add(out, item, bound, &aws::DecodeInstance);
    });
    return whole ? absl::OkStatus() : gathered.Failure();
  });
  if (!listed.ok()) {
    LogError(listed);
    return listed;
  }
  return out;
}

absl::StatusOr<std::vector<aws::AvailabilityZone>> AwsClient::getAvailabilityZones() const {
  auto zones = ListItems("DescribeAvailabilityZones", {}, "availabilityZoneInfo", &aws::DecodeAvailabilityZone);
  if (!zones.ok()) LogError(zones.status());
  return zones;
}

absl::StatusOr<aws::XmlReply> AwsClient::stopInstance(const std::string& instance) const {
  aws::QueryParams p;
  if (!instance.empty()) aws::AddList(&p, "InstanceId", {instance});
  p.emplace_back("Force", "false");
  return Call("StopInstances", std::move(p));
}

absl::StatusOr<aws::XmlReply> AwsClient::startInstance(const std::string& instance) const {
  aws::QueryParams p;
  if (!instance.empty()) aws::AddList(&p, "InstanceId", {instance});
  return Call("StartInstances", std::move(p));
}

absl::StatusOr<aws::XmlReply> AwsClient::rebootInstance(const std::string& instance) const {
  aws::QueryParams p;
  if (!instance.empty()) aws::AddList(&p, "InstanceId", {instance});
  return Call("RebootInstances", std::move(p));
}

}  // namespace kuv::controller::cloudconnector
