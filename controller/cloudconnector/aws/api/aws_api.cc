#include "controller/cloudconnector/aws/api/aws_api.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <glog/logging.h>

#include <pugixml.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "absl/time/time.h"
#include "controller/cloudconnector/aws/texts.h"
#include "infra/paths.h"
#include "utils/curl_handle.h"
#include "utils/freed_memory.h"
#include "utils/sleep.h"

namespace kuv::controller::cloudconnector::aws {

namespace {

constexpr char kErrorCodePayload[] = "kuv.aws/error-code";
constexpr std::string_view kEc2Version = "2016-11-15";
constexpr std::string_view kStsVersion = "2011-06-15";
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

std::chrono::milliseconds Backoff(int attempt, std::chrono::milliseconds base, std::chrono::milliseconds cap) {
  thread_local std::mt19937_64 rng(std::random_device{}());
  const int shift = std::min(attempt, 20);
  const auto ceiling = std::min<std::int64_t>(cap.count(), base.count() << shift);
  if (ceiling <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(ceiling / 2, ceiling)(rng));
}

}  // namespace

// One owner's replies: what they hold and how many of them wait for room.
// Guarded by the pool's lock.
struct ReplyAccount {
  std::string owner;
  size_t held = 0;
  int waiting = 0;
};

// A charge that may be given back before its call ends (ReplyCharge::Claim):
// what it holds and whether it was revoked, guarded by the pool's lock; the
// flag is also kept where the transfer's callbacks read it without one.
struct ReplyCharge::ClaimState {
  ReplyAccount* account = nullptr;
  size_t held = 0;
  bool revoked = false;
  std::atomic<bool> cut{false};
  // The owner's replies and its part when it was revoked.
  size_t owner_held = 0;
  size_t part = 0;
};

namespace {

using ClaimState = ReplyCharge::ClaimState;

// Why the last refusal of this thread's reply memory came.
enum class Refusal { kFull, kOwnPart };
thread_local Refusal t_refusal = Refusal::kFull;
thread_local size_t t_refused_held = 0;
thread_local size_t t_refused_part = 0;
thread_local size_t t_refused_room = 0;

// The reply memory of the process (see kReplyMemoryBound), shared by the
// owners.
class ReplyPool {
 public:
  // Frees the memory of the system once this much has come back since the
  // last time, and the replies hold at most a quarter of their peak since.
  static constexpr size_t kTrimAfter = size_t{16} << 20;

  bool Take(ReplyAccount& a, size_t n, std::stop_token stop, ClaimState* claim, ReplyUse use) {
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    bool waits = false;
    bool taken = false;
    for (;;) {
      const int sharing = active_ + (Active(a) ? 0 : 1);
      const size_t part = BodyRoom() / static_cast<size_t>(std::max(1, sharing));
      const size_t room = RoomOf(use);
      if (claim != nullptr && claim->revoked) {
        t_refusal = Refusal::kOwnPart;
        t_refused_held = claim->owner_held;
        t_refused_part = claim->part;
        break;
      }
      const int others_wait = waiting_ - a.waiting;
      const bool fits = n <= room && held_ <= room - n;
      const bool within_part = n <= part && a.held <= part - n;
      if (fits && (within_part || others_wait == 0)) {
        taken = true;
        break;
      }
      // A claim that would pass its room with what it holds itself never
      // fits, whatever the others give back.
      const bool never = n > room || (claim != nullptr && claim->held > room - n);
      if (never || (!within_part && others_wait > 0) || stop.stop_requested() ||
          std::chrono::steady_clock::now() >= deadline) {
        t_refusal = !within_part && others_wait > 0 ? Refusal::kOwnPart : Refusal::kFull;
        t_refused_held = t_refusal == Refusal::kOwnPart ? a.held : held_;
        t_refused_part = part;
        t_refused_room = room;
        break;
      }
      if (!waits) {
        waits = true;
        Change(a, [&] { ++a.waiting; });
        ++waiting_;
        // A waiter of another owner may now be past its part: it looks again.
        ++changes_;
        cv_.notify_all();
      }
      if (within_part) RevokeFor(a, n, room);
      const uint64_t seen = changes_;
      cv_.wait_until(lock, stop, deadline, [&] { return changes_ != seen; });
    }
    if (waits) {
      Change(a, [&] { --a.waiting; });
      --waiting_;
      ++changes_;
      cv_.notify_all();
    }
    if (taken) {
      Change(a, [&] { a.held += n; });
      held_ += n;
      if (claim != nullptr) claim->held += n;
      peak_ = std::max(peak_, held_);
    }
    return taken;
  }

  void Give(ReplyAccount& a, size_t n, ClaimState* claim) {
    if (n == 0) return;
    bool trim = false;
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      wake = waiting_ > 0;
      Change(a, [&] { a.held -= std::min(n, a.held); });
      held_ -= std::min(n, held_);
      if (claim != nullptr) claim->held -= std::min(n, claim->held);
      ++changes_;
      if (peak_ - held_ >= kTrimAfter && held_ <= peak_ / 4) {
        peak_ = held_;
        trim = true;
      }
    }
    if (wake) cv_.notify_all();
    if (trim) Trim();
  }

  void AddClaim(ClaimState* claim, size_t held) {
    std::lock_guard lock(mu_);
    claim->held = held;
    claims_.push_back(claim);
  }
  // True when it had been revoked.
  bool EndClaim(ClaimState* claim) {
    bool wake = false;
    bool revoked = false;
    {
      std::lock_guard lock(mu_);
      std::erase(claims_, claim);
      revoked = claim->revoked;
      // What it holds is no longer on its way back: a waiter counts again.
      wake = revoked && waiting_ > 0;
      if (wake) ++changes_;
    }
    if (wake) cv_.notify_all();
    return revoked;
  }

  ReplyOwner OwnerOf(const std::string& owner) {
    if (owner.empty()) return nullptr;
    std::lock_guard lock(mu_);
    auto& slot = owners_[owner];
    if (ReplyOwner live = slot.lock()) return live;
    ReplyOwner made(new ReplyAccount{owner}, [this](ReplyAccount* gone) {
      {
        std::lock_guard lock(mu_);
        if (auto it = owners_.find(gone->owner); it != owners_.end() && it->second.expired()) owners_.erase(it);
      }
      delete gone;
    });
    slot = made;
    return made;
  }

  // The account of the calls of no cloud.
  ReplyAccount& Unowned() { return unowned_; }

  size_t Held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  size_t HeldBy(const std::string& owner) {
    std::lock_guard lock(mu_);
    if (owner.empty()) return unowned_.held;
    auto it = owners_.find(owner);
    ReplyOwner live = it == owners_.end() ? nullptr : it->second.lock();
    return live == nullptr ? 0 : live->held;
  }
  size_t bound() {
    std::lock_guard lock(mu_);
    return bound_;
  }
  size_t SetBound(size_t bound) {
    std::lock_guard lock(mu_);
    return std::exchange(bound_, bound);
  }
  std::chrono::milliseconds SetWait(std::chrono::milliseconds wait) {
    std::lock_guard lock(mu_);
    return std::exchange(wait_, wait);
  }

 private:
  static bool Active(const ReplyAccount& a) { return a.held > 0 || a.waiting > 0; }
  // What bodies being read may take of the bound, and what the owners'
  // parts divide: the rest is kept for decoding the replies already read.
  size_t BodyRoom() const { return bound_ - bound_ / kReplyDecodingShare; }
  size_t RoomOf(ReplyUse use) const { return use == ReplyUse::kDecoded ? bound_ : BodyRoom(); }
  // Changes an account, keeping the count of the owners that share.
  template <class Fn>
  void Change(ReplyAccount& a, Fn fn) {
    const bool was = Active(a);
    fn();
    active_ += static_cast<int>(Active(a)) - static_cast<int>(was);
  }

  // For an owner that waits within its part for n bytes of a room (what
  // its use may take of the bound): revokes, of the other owners past their
  // parts, the claims that hold the most, until what is on its way back
  // would make room, or none of them is past its part for what is not yet
  // revoked. (A revoked claim's holder sees it at its next bytes, or within
  // a second of a silent transfer.)
  void RevokeFor(const ReplyAccount& a, size_t n, size_t room) {
    const size_t part = BodyRoom() / static_cast<size_t>(std::max(1, active_));
    std::map<const ReplyAccount*, size_t> coming;  // revoked, not yet given back, by owner
    size_t on_the_way = 0;
    std::vector<ClaimState*> candidates;
    for (ClaimState* c : claims_) {
      if (c->revoked) {
        coming[c->account] += c->held;
        on_the_way += c->held;
      } else if (c->account != &a && c->held > 0 && c->account->held > part) {
        candidates.push_back(c);
      }
    }
    const size_t free = room - std::min(held_, room);
    if (free + on_the_way >= n) return;
    size_t need = n - free - on_the_way;
    std::sort(candidates.begin(), candidates.end(),
              [](const ClaimState* x, const ClaimState* y) { return x->held > y->held; });
    bool revoked = false;
    for (ClaimState* c : candidates) {
      if (need == 0) break;
      const size_t kept = c->account->held - std::min(coming[c->account], c->account->held);
      if (kept <= part) continue;
      c->revoked = true;
      c->cut = true;
      c->owner_held = c->account->held;
      c->part = part;
      coming[c->account] += c->held;
      need -= std::min(need, c->held);
      revoked = true;
    }
    // A revoked claim's holder that waits for room itself ends its wait.
    if (revoked) {
      ++changes_;
      cv_.notify_all();
    }
  }

  // Hands the memory the freed replies leave in the allocator's free lists
  // back to the system: large bodies freed outside the mapped range (the
  // allocator maps only blocks above a threshold that grows with the blocks
  // it sees freed) and the trees' pages would otherwise stay with the
  // process.
  void Trim() { utils::ReturnFreedMemory(); }

  std::mutex mu_;
  std::condition_variable_any cv_;
  size_t bound_ = kReplyMemoryBound;
  std::chrono::milliseconds wait_ = kReplyRoomWait;
  size_t held_ = 0;
  size_t peak_ = 0;
  int waiting_ = 0;
  int active_ = 0;
  uint64_t changes_ = 0;  // wakes the waiters
  ReplyAccount unowned_;
  std::map<std::string, std::weak_ptr<ReplyAccount>> owners_;
  std::vector<ClaimState*> claims_;  // the charges that may be given back
};

ReplyPool& Replies() {
  // Never destroyed: a reply may still be freed while the program exits.
  // Large reply bodies are mapped for themselves, so one goes back to the
  // system as soon as it goes.
  static auto* pool = [] {
    utils::MapLargeBlocks();
    return new ReplyPool;
  }();
  return *pool;
}

ReplyAccount& AccountOf(const ReplyOwner& owner) { return owner != nullptr ? *owner : Replies().Unowned(); }

// The owner whose tree this thread decodes now (none: the calls of no
// cloud).
thread_local ReplyAccount* t_tree_owner = nullptr;

// The decoder's allocations count against the same bound: a tree that
// would pass it fails to decode (pugixml reports it out of memory). Each
// block carries its size and its owner's account before it; a tree is
// freed before its owner's account goes (XmlReply::Held).
struct BlockHeader {
  size_t size;
  ReplyAccount* account;
};
constexpr size_t kBlockHeader = alignof(std::max_align_t);
static_assert(sizeof(BlockHeader) <= kBlockHeader);

void* TreeAllocate(size_t n) {
  ReplyAccount& a = t_tree_owner != nullptr ? *t_tree_owner : Replies().Unowned();
  if (!Replies().Take(a, n + kBlockHeader, {}, nullptr, ReplyUse::kDecoded)) return nullptr;
  void* block = std::malloc(n + kBlockHeader);
  if (block == nullptr) {
    Replies().Give(a, n + kBlockHeader, nullptr);
    return nullptr;
  }
  *static_cast<BlockHeader*>(block) = BlockHeader{n + kBlockHeader, &a};
  return static_cast<char*>(block) + kBlockHeader;
}

void TreeDeallocate(void* p) {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - kBlockHeader;
  const BlockHeader header = *static_cast<BlockHeader*>(block);
  std::free(block);
  Replies().Give(*header.account, header.size, nullptr);
}

// Before any tree exists (the decoder's functions are process-wide).
[[maybe_unused]] const bool kTreeMemoryCounted = [] {
  pugi::set_memory_management_functions(&TreeAllocate, &TreeDeallocate);
  return true;
}();

// The text of a refusal within an owner's part, or of a full bound.
absl::Status OwnPartRefusal(size_t held, size_t part) {
  return absl::ResourceExhaustedError(
      absl::StrCat("RequestError: reply not read: this cloud's replies being read and decoded hold ", held,
                   " bytes, its part of the ", Replies().bound(),
                   " the process allows while other clouds' replies wait for room (", part, " bytes)"));
}

// The refusal of this thread's last Take.
absl::Status ReplyMemoryFull() {
  if (t_refusal == Refusal::kOwnPart) return OwnPartRefusal(t_refused_held, t_refused_part);
  return absl::ResourceExhaustedError(absl::StrCat("RequestError: reply not read: replies being read and decoded ",
                                                   "hold ", t_refused_held, " bytes of the ", t_refused_room,
                                                   " the process allows"));
}

struct BoundedBody {
  std::string text;
  ReplyCharge charge;  // covers text's capacity; claimed while the transfer runs
  size_t cap = 0;
  bool over = false;
  bool no_memory = false;
  CURL* curl = nullptr;
  std::stop_token stop;
  // A yield request lets the transfer run on for the grace from when it
  // was requested (the steady clock's count then; 0: not yet).
  std::stop_token yield;
  std::chrono::milliseconds grace{0};
  std::atomic<int64_t> yield_at{0};
};

// Keeps at most the cap; one byte more ends the transfer (libcurl then
// reports a write error), as does a body the reply memory has no room for
// or whose charge was revoked. A body of a known length takes it at once
// (so that no body holds part of its room while it waits for the rest);
// one of unknown length grows by doubling, charged for both buffers while
// it is copied.
size_t AppendBody(char* data, size_t size, size_t n, void* out) {
  auto* body = static_cast<BoundedBody*>(out);
  const size_t need = body->text.size() + size * n;
  if (need > body->cap) {
    body->over = true;
    return 0;
  }
  if (body->charge.revoked()) {
    body->no_memory = true;
    return 0;
  }
  if (need > body->text.capacity()) {
    size_t grown = std::min(body->cap, std::max(need, 2 * body->text.capacity()));
    curl_off_t length = -1;
    if (body->text.capacity() < need && body->text.empty() &&
        curl_easy_getinfo(body->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= static_cast<curl_off_t>(need) && static_cast<size_t>(length) <= body->cap) {
      grown = static_cast<size_t>(length);
    }
    const size_t old = body->charge.bytes();
    if (!body->charge.Grow(grown, body->stop)) {
      body->no_memory = true;
      return 0;
    }
    body->text.reserve(grown);
    body->charge.Shrink(old);
  }
  body->text.append(data, size * n);
  return size * n;
}

Endpoint WithOverride(std::string_view kind, Endpoint def) {
  const std::string var = "KUV_ENDPOINT_AWS_" + std::string(kind);
  const char* v = std::getenv(var.c_str());
  if (v == nullptr || *v == '\0') return def;
  std::string_view text(v);
  const size_t colon = text.rfind(':');
  int port = 0;
  if (colon == std::string_view::npos || !absl::SimpleAtoi(std::string(text.substr(colon + 1)), &port) || port <= 0 ||
      port > 65535) {
    LOG(WARNING) << var << " is not host:port; using " << def.HostHeader();
    return def;
  }
  def.host = std::string(text.substr(0, colon));
  def.port = port;
  return def;
}

}  // namespace

std::string EncodeForm(const QueryParams& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += UriEncode(k);
    out += '=';
    out += UriEncode(v);
  }
  return out;
}

void AddFilters(QueryParams* params, const std::vector<Filter>& filters) {
  int n = 0;
  for (const auto& f : filters) {
    ++n;
    params->emplace_back(absl::StrCat("Filter.", n, ".Name"), f.name);
    int m = 0;
    for (const auto& v : f.values) params->emplace_back(absl::StrCat("Filter.", n, ".Value.", ++m), v);
  }
}

void AddList(QueryParams* params, std::string_view prefix, const std::vector<std::string>& values) {
  int n = 0;
  for (const auto& v : values) params->emplace_back(std::string(prefix) + "." + std::to_string(++n), v);
}

absl::Status ApiErrorStatus(const ApiError& error) {
  absl::StatusCode code = absl::StatusCode::kUnknown;
  if (error.http_status == 400 || error.http_status == 404 || error.http_status == 409) {
    code = absl::StatusCode::kFailedPrecondition;
  } else if (error.http_status == 401 || error.http_status == 403) {
    code = absl::StatusCode::kPermissionDenied;
  } else if (IsRetryable(error)) {
    code = absl::StatusCode::kUnavailable;
  }
  absl::Status status(code, absl::StrCat(error.code, ": ", error.message));
  status.SetPayload(kErrorCodePayload, absl::Cord(error.code));
  return status;
}

std::string ErrorCode(const absl::Status& status) {
  auto payload = status.GetPayload(kErrorCodePayload);
  return payload.has_value() ? std::string(*payload) : std::string();
}

ApiError ParseErrorBody(std::string_view body, int http_status) {
  ApiError out;
  out.http_status = http_status;
  pugi::xml_document doc;
  if (doc.load_buffer(body.data(), body.size())) {
    pugi::xml_node root = doc.document_element();
    pugi::xml_node err = root.child("Errors").child("Error");
    if (!err) err = root.child("Error");
    out.code = err.child("Code").text().as_string();
    out.message = err.child("Message").text().as_string();
    out.request_id = root.child("RequestID").text().as_string();
    if (out.request_id.empty()) out.request_id = root.child("RequestId").text().as_string();
  }
  if (out.code.empty()) {
    out.code = http_status >= 500 ? "ServiceUnavailable" : "Unknown";
    out.message = absl::StrCat("HTTP status ", http_status);
  }
  return out;
}

bool IsRetryable(const ApiError& error) {
  static constexpr std::string_view kThrottling[] = {
      "Throttling",        "ThrottlingException",      "ThrottledException", "RequestThrottledException",
      "RequestLimitExceeded", "RequestThrottled",       "TooManyRequestsException", "SlowDown",
      "PriorRequestNotComplete", "EC2ThrottledException", "BandwidthLimitExceeded"};
  for (auto c : kThrottling) {
    if (error.code == c) return true;
  }
  return error.http_status == 429 || error.http_status >= 500;
}

std::optional<std::string_view> RootElementName(std::string_view body) {
  size_t at = 0;
  if (body.substr(0, 3) == "\xEF\xBB\xBF") at = 3;  // a UTF-8 byte order mark
  for (;;) {
    at = body.find('<', at);
    if (at == std::string_view::npos || at + 1 >= body.size()) return std::nullopt;
    const std::string_view rest = body.substr(at);
    size_t end = std::string_view::npos;
    if (rest.substr(0, 4) == "<!--") {
      end = rest.find("-->");
      if (end != std::string_view::npos) end += 3;
    } else if (rest[1] == '?') {
      end = rest.find("?>");
      if (end != std::string_view::npos) end += 2;
    } else if (rest[1] == '!') {
      // A document type: its internal subset, in brackets, may hold '>'.
      const size_t open = rest.find('[');
      const size_t close = rest.find('>');
      end = open != std::string_view::npos && open < close ? rest.find("]", open) : close;
      if (end != std::string_view::npos) end = rest.find('>', end);
      if (end != std::string_view::npos) end += 1;
    } else {
      size_t n = 1;
      while (n < rest.size() && rest[n] != '>' && rest[n] != '/' &&
             !absl::ascii_isspace(static_cast<unsigned char>(rest[n]))) {
        ++n;
      }
      return rest.substr(1, n - 1);
    }
    if (end == std::string_view::npos) return std::nullopt;
    at += end;
  }
}

namespace {

// A name that came from outside, for an error text: short and printable.
std::string NameForError(std::string_view name) {
  constexpr size_t kLongest = 64;
  std::string out;
  for (char c : name.substr(0, kLongest)) {
    out += absl::ascii_isprint(static_cast<unsigned char>(c)) ? c : '?';
  }
  if (name.size() > kLongest) out += "...";
  return out;
}

// The local part of an element name ("ec2:Foo" gives "Foo").
std::string_view LocalName(std::string_view name) {
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

absl::Status UnexpectedRoot(std::string_view came, std::string_view expected) {
  return absl::DataLossError(absl::StrCat("unexpected reply: <", NameForError(came), "> where <", std::string(expected),
                                          "> was expected"));
}

}  // namespace

// The body and the tree that points into it, freed together (the tree
// first, then the body, then their charges, then the owner's account that
// the tree's blocks name).
struct XmlReply::Held {
  ReplyOwner owner;
  ReplyCharge charge;
  std::string body;
  pugi::xml_document doc;
};

absl::StatusOr<XmlReply> XmlReply::Parse(std::string_view body, std::string_view expected_root) {
  ReplyCharge charge;
  if (!charge.Grow(body.size())) return ReplyMemoryFull();
  return Parse(std::string(body), std::move(charge), expected_root);
}

absl::StatusOr<XmlReply> XmlReply::Parse(std::string&& body, ReplyCharge charge, std::string_view expected_root) {
  // Another kind of document is refused before it is decoded: a large body
  // of another kind costs no tree in memory.
  if (const std::optional<std::string_view> root = RootElementName(body);
      root.has_value() && LocalName(*root) != expected_root) {
    return UnexpectedRoot(*root, expected_root);
  }
  XmlReply r;
  r.held_ = std::make_shared<Held>();
  r.held_->owner = charge.owner();
  r.held_->body = std::move(body);
  r.held_->charge = std::move(charge);
  std::string& text = r.held_->body;
  // The tree is charged to the body's owner.
  t_tree_owner = &AccountOf(r.held_->owner);
  const pugi::xml_parse_result res = r.held_->doc.load_buffer_inplace(text.data(), text.size());
  t_tree_owner = nullptr;
  if (res.status == pugi::status_out_of_memory) return ReplyMemoryFull();
  if (!res) return absl::DataLossError(absl::StrCat("malformed XML reply: ", res.description()));
  // What the decoder took for the root decides, should the scan above have
  // read the prolog otherwise.
  if (const std::string_view name = r.held_->doc.document_element().name(); LocalName(name) != expected_root) {
    return UnexpectedRoot(name, expected_root);
  }
  return r;
}

pugi::xml_node XmlReply::root() const { return held_->doc.document_element(); }

size_t ReplyMemoryHeld() { return Replies().Held(); }

absl::Status LastReplyRefusal() { return ReplyMemoryFull(); }

size_t ReplyMemoryHeld(const std::string& owner) { return Replies().HeldBy(owner); }

ReplyOwner ReplyOwnerOf(const std::string& owner) { return Replies().OwnerOf(owner); }

size_t SetReplyMemoryBoundForTest(size_t bound) { return Replies().SetBound(bound); }

std::chrono::milliseconds SetReplyRoomWaitForTest(std::chrono::milliseconds wait) { return Replies().SetWait(wait); }

bool ReplyCharge::Grow(size_t n, std::stop_token stop) {
  if (!Replies().Take(AccountOf(owner_), n, std::move(stop), claim_.get(), use_)) return false;
  bytes_ += n;
  return true;
}

void ReplyCharge::Shrink(size_t n) {
  n = std::min(n, bytes_);
  bytes_ -= n;
  Replies().Give(AccountOf(owner_), n, claim_.get());
}

void ReplyCharge::Claim() {
  if (claim_ != nullptr) return;
  claim_ = std::make_unique<ClaimState>();
  claim_->account = &AccountOf(owner_);
  // What the charge holds already is claimed too.
  Replies().AddClaim(claim_.get(), bytes_);
}

absl::Status ReplyCharge::EndClaim() {
  if (claim_ == nullptr) return absl::OkStatus();
  absl::Status out;
  if (Replies().EndClaim(claim_.get())) out = OwnPartRefusal(claim_->owner_held, claim_->part);
  // Its bytes stay with the charge, no longer claimed.
  claim_.reset();
  return out;
}

bool ReplyCharge::revoked() const { return claim_ != nullptr && claim_->cut.load(std::memory_order_relaxed); }

void ReplyCharge::Release() {
  Replies().Give(AccountOf(owner_), std::exchange(bytes_, 0), claim_.get());
  if (claim_ != nullptr) Replies().EndClaim(claim_.get());
  claim_.reset();
}

ReplyCharge::ReplyCharge() = default;

ReplyCharge::ReplyCharge(ReplyOwner owner, ReplyUse use) : owner_(std::move(owner)), use_(use) {}

ReplyCharge::ReplyCharge(ReplyCharge&& other) noexcept
    : owner_(std::move(other.owner_)),
      use_(other.use_),
      bytes_(std::exchange(other.bytes_, 0)),
      claim_(std::move(other.claim_)) {}

ReplyCharge& ReplyCharge::operator=(ReplyCharge&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::move(other.owner_);
    use_ = other.use_;
    bytes_ = std::exchange(other.bytes_, 0);
    claim_ = std::move(other.claim_);
  }
  return *this;
}

ReplyCharge::~ReplyCharge() { Release(); }

std::string ChildText(const pugi::xml_node& node, const char* name) { return node.child(name).text().as_string(); }

std::vector<pugi::xml_node> Items(const pugi::xml_node& node, const char* set_name) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node item : node.child(set_name).children("item")) out.push_back(item);
  return out;
}

std::string ProxyUrl(const ProxySettings& proxy) {
  std::string url = "http://";
  if (!proxy.username.empty() || !proxy.password.empty()) {
    url += UriEncode(proxy.username);
    url += ':';
    url += UriEncode(proxy.password);
    url += '@';
  }
  url += proxy.host;
  url += ':';
  url += std::to_string(proxy.port);
  return url;
}

std::string Endpoint::Url() const { return absl::StrCat(scheme, "://", HostHeader(), "/"); }

std::string Endpoint::HostHeader() const {
  const bool default_port = (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
  return default_port ? host : absl::StrCat(host, ":", port);
}

Endpoint Ec2Endpoint(std::string_view region) {
  return WithOverride("EC2", Endpoint{"https", "ec2." + std::string(region) + ".amazonaws.com", 443});
}
Endpoint StsEndpoint(std::string_view region) {
  return WithOverride("STS", Endpoint{"https", "sts." + std::string(region) + ".amazonaws.com", 443});
}
Endpoint MetadataEndpoint() { return WithOverride("METADATA", Endpoint{"http", "169.254.169.254", 80}); }

namespace {

// How long after a change of a trust bundle's file its content is read on
// every call, besides its times: a rewrite within one tick of the file
// system's clock that keeps the size leaves the times as they were.
constexpr std::chrono::seconds kBundleSettling{2};
constexpr size_t kLargestBundle = size_t{16} << 20;

// What a trust bundle is now: its file's identity, size and times (and,
// while it changed lately, its content). A file replaced (renamed over),
// rewritten or removed reads otherwise.
std::string BundleState(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return "absent";
  std::string state = absl::StrCat(st.st_dev, ":", st.st_ino, ":", st.st_size, ":", st.st_mtim.tv_sec, ".",
                                   st.st_mtim.tv_nsec, ":", st.st_ctim.tv_sec, ".", st.st_ctim.tv_nsec);
  const auto changed = std::chrono::system_clock::from_time_t(std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec));
  if (std::chrono::system_clock::now() - changed < kBundleSettling + std::chrono::seconds(1)) {
    std::ifstream in(path, std::ios::binary);
    std::string text(std::min<size_t>(static_cast<size_t>(std::max<off_t>(st.st_size, 0)), kLargestBundle), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    absl::StrAppend(&state, ":", std::hash<std::string_view>()(std::string_view(text.data(), in.gcount())));
  }
  return state;
}

// Idle handles by where they lead (endpoint and proxy): a call takes one and
// so reuses its live connection and TLS session instead of connecting and
// shaking hands again, which costs a round trip or more and the CPU of a
// handshake on every call. A handle whose call failed is not kept.
// Bounded: at most kIdlePerWay idle handles for each of at most kWays
// ways; beyond that a handle is closed when its call ends.
//
// A kept connection was verified against the trust bundle of its
// handshake, and its handle caches what it read of the bundle: once the
// bundle a way trusts is another one (another path, or its file changed),
// every handle of that way is closed, the idle ones at once and those in a
// call when it ends, so that an authority taken out of the bundle is
// trusted by no connection made before.
class HandlePool {
 public:
  static constexpr size_t kIdlePerWay = 16;
  static constexpr size_t kWays = 64;

  // A handle of the way for a call that trusts `bundle` (path and state).
  utils::CurlPtr Take(const std::string& way, const std::string& bundle) {
    std::vector<utils::CurlPtr> dropped;  // closed outside the lock
    {
      std::lock_guard lock(mu_);
      auto it = ways_.find(way);
      if (it != ways_.end() && it->second.bundle != bundle) {
        dropped = std::move(it->second.idle);
        it->second.idle.clear();
        it->second.bundle = bundle;
      }
      if (it != ways_.end() && !it->second.idle.empty()) {
        utils::CurlPtr h = std::move(it->second.idle.back());
        it->second.idle.pop_back();
        // Options back to their defaults; the live connections stay.
        curl_easy_reset(h.get());
        return h;
      }
    }
    return utils::CurlPtr(curl_easy_init());
  }

  // Keeps the handle of a call that trusted `bundle` (as it was when the
  // handle was taken), unless the way trusts another one by now.
  void Give(const std::string& way, const std::string& bundle, utils::CurlPtr h) {
    std::lock_guard lock(mu_);
    auto it = ways_.find(way);
    if (it == ways_.end()) {
      if (ways_.size() >= kWays) return;
      it = ways_.emplace(way, Way{bundle, {}}).first;
    }
    // The bundle changed while the call ran: closed (after the lock).
    if (it->second.bundle != bundle) return;
    if (it->second.idle.size() < kIdlePerWay) it->second.idle.push_back(std::move(h));
  }

 private:
  struct Way {
    std::string bundle;
    std::vector<utils::CurlPtr> idle;
  };
  std::mutex mu_;
  std::map<std::string, Way> ways_;
};

HandlePool& Handles() {
  // Never destroyed: a call may still end while the program exits.
  static auto* pool = new HandlePool;
  return *pool;
}

// The scheme, host and port of a URL.
std::string_view Origin(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t path = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  return url.substr(0, path);
}

}  // namespace

namespace {

// The progress callback of a call that a stop request or the revocation
// of its body's charge may cut: libcurl calls it about once a second while
// it waits, and more often while data flows; non-zero ends the transfer.
int CutRequested(void* out, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* body = static_cast<BoundedBody*>(out);
  if (body->stop.stop_requested() || body->charge.revoked()) return 1;
  const int64_t at = body->yield_at.load();
  if (at == 0) return 0;
  const auto since = std::chrono::steady_clock::now().time_since_epoch() - std::chrono::steady_clock::duration(at);
  return since >= body->grace ? 1 : 0;
}

absl::Status CancelledCall() { return absl::CancelledError("RequestError: send request failed: stopped"); }

// Called right before each send of the request: a second one is libcurl
// sending it again after the connection it reused closed unanswered.
int SendOnce(void* sends, char*, char*, int, int) {
  return ++*static_cast<int*>(sends) > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

}  // namespace

absl::StatusOr<HttpResponse> Perform(const HttpCall& call, const std::optional<ProxySettings>& proxy,
                                     std::chrono::milliseconds connect_timeout,
                                     std::chrono::milliseconds total_timeout, const std::string& ca_file,
                                     bool use_tls, size_t max_body, std::stop_token stop, ReplyOwner owner,
                                     std::stop_token yield, std::chrono::milliseconds grace) {
  if (stop.stop_requested() || yield.stop_requested()) return CancelledCall();
  utils::EnsureCurlGlobalInit();
  const std::string bundle = use_tls ? (ca_file.empty() ? infra::SystemPath(kSystemBundle) : ca_file) : "";
  std::string proxy_url;
  if (proxy.has_value()) proxy_url = ProxyUrl(*proxy);
  // Held in memory only, never logged: the proxy's URL carries its login.
  const std::string way = absl::StrCat(std::string(Origin(call.url)), "\n", proxy_url);
  const std::string trust = use_tls ? absl::StrCat(bundle, "\n", BundleState(bundle)) : "";
  utils::CurlPtr curl = Handles().Take(way, trust);
  if (!curl) return absl::InternalError("curl_easy_init failed");
  CURL* c = curl.get();
  utils::SlistPtr headers;
  for (const auto& [name, value] : call.headers) {
    const std::string line = absl::StrCat(name, ": ", value);
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return absl::InternalError("curl_slist_append failed");
    headers.release();
    headers.reset(next);
  }
  // libcurl adds these by itself otherwise; they are not signed.
  for (const char* drop : {"Expect:", "Accept:"}) {
    curl_slist* next = curl_slist_append(headers.get(), drop);
    if (next == nullptr) return absl::InternalError("curl_slist_append failed");
    headers.release();
    headers.reset(next);
  }
  BoundedBody body;
  body.cap = max_body;
  body.charge = ReplyCharge(std::move(owner));
  // Until it is whole, what the body holds may be given back to another
  // cloud that needs its part.
  body.charge.Claim();
  body.curl = c;
  body.stop = stop;
  body.yield = yield;
  body.grace = grace;
  const std::stop_callback on_yield(yield, [&body] {
    body.yield_at.store(std::max<int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count()));
  });
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, use_tls ? "https" : "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &CutRequested);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &body);
  int sends = 0;
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, call.send_once ? &SendOnce : nullptr);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &sends);
  if (call.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
  } else if (call.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  if (use_tls) {
    curl_easy_setopt(c, CURLOPT_CAINFO, bundle.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  }
  if (proxy.has_value()) {
    curl_easy_setopt(c, CURLOPT_PROXY, proxy_url.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
    // HTTPS goes through a CONNECT tunnel, so the proxy never sees the
    // signed request.
    curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, use_tls ? 1L : 0L);
  } else {
    // Only a configured proxy is used, never one of the environment.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  }
  const CURLcode rc = curl_easy_perform(c);
  // The body is whole, or the call ends: what it holds is its own from here.
  const absl::Status revoked = body.charge.EndClaim();
  if (body.over) {
    return absl::ResourceExhaustedError(absl::StrCat("RequestError: reply larger than ", max_body, " bytes"));
  }
  // A stop request ends a wait for room as it cuts a transfer.
  if ((body.no_memory || !revoked.ok()) && stop.stop_requested()) return CancelledCall();
  if (!revoked.ok()) {
    // Given back to another cloud's replies: this call fails within its
    // cloud's part, as one refused at its start would.
    LOG_EVERY_T(WARNING, 1) << revoked.message();
    return revoked;
  }
  if (body.no_memory) {
    const absl::Status full = ReplyMemoryFull();
    LOG_EVERY_T(WARNING, 1) << full.message();
    return full;
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && sends > 1) {
    return absl::UnavailableError(kNotSentAgain);
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) return CancelledCall();
  if (rc != CURLE_OK) {
    // The text names the failure, never the URL's user information.
    const auto code = rc == CURLE_OPERATION_TIMEDOUT ? absl::StatusCode::kDeadlineExceeded
                                                      : absl::StatusCode::kUnavailable;
    return absl::Status(code, absl::StrCat("RequestError: send request failed: ", curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The header list and the body go with this call; the handle is kept
  // for the next call the same way.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, nullptr);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, nullptr);
  Handles().Give(way, trust, std::move(curl));
  return HttpResponse{static_cast<int>(status), std::move(body.text), std::move(body.charge)};
}

std::optional<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text) {
  absl::Time t;
  std::string err;
  if (!absl::ParseTime(absl::RFC3339_full, std::string(text), &t, &err)) return std::nullopt;
  return absl::ToChronoTime(t);
}

AwsApi::AwsApi(ApiOptions options, Credentials credentials)
    : options_(std::move(options)), replies_(ReplyOwnerOf(options_.replies_of)), credentials_(std::move(credentials)) {
  if (options_.ec2.host.empty()) options_.ec2 = Ec2Endpoint(options_.region);
  if (options_.sts.host.empty()) options_.sts = StsEndpoint(options_.region);
}

void AwsApi::SetCredentials(Credentials credentials) {
  std::lock_guard lock(mu_);
  credentials_ = std::move(credentials);
}

Credentials AwsApi::credentials() const {
  std::lock_guard lock(mu_);
  return credentials_;
}

absl::StatusOr<XmlReply> AwsApi::Ec2(std::string_view action, QueryParams params) const {
  return Call(options_.ec2, "ec2", action, kEc2Version, std::move(params));
}

absl::StatusOr<Credentials> AwsApi::AssumeRole(std::string_view role_arn, std::string_view session_name) const {
  QueryParams params = {{"RoleArn", std::string(role_arn)}, {"RoleSessionName", std::string(session_name)}};
  auto reply = Call(options_.sts, "sts", "AssumeRole", kStsVersion, std::move(params));
  if (!reply.ok()) return reply.status();
  return DecodeAssumedRole(reply->root());
}

absl::StatusOr<Credentials> DecodeAssumedRole(const pugi::xml_node& root) {
  pugi::xml_node creds = root.child("AssumeRoleResult").child("Credentials");
  Credentials out;
  out.access_key_id = ChildText(creds, "AccessKeyId");
  out.secret_access_key = ChildText(creds, "SecretAccessKey");
  out.session_token = ChildText(creds, "SessionToken");
  auto expiry = ParseRfc3339(ChildText(creds, "Expiration"));
  if (out.empty() || !expiry.has_value()) {
    return absl::DataLossError("AssumeRole reply without credentials or expiration");
  }
  out.expiry = *expiry;
  return out;
}

bool IsReadOnlyAction(std::string_view action) { return action.starts_with("Describe"); }

bool SentOnce(std::string_view action) { return action == "CreateNetworkInterface"; }

absl::StatusOr<XmlReply> AwsApi::Call(const Endpoint& endpoint, std::string_view service, std::string_view action,
                                      std::string_view version, QueryParams params) const {
  // Asked at each write itself, not where the work was queued: a write
  // waits for the answer and is not sent without a yes.
  const bool fenced = service == "ec2" && options_.before_write && !IsReadOnlyAction(action);
  params.insert(params.begin(), {{"Action", std::string(action)}, {"Version", std::string(version)}});
  const std::string body = EncodeForm(params);
  const Credentials creds = credentials();
  absl::Status last;
  for (int attempt = 0; attempt <= options_.max_retries; ++attempt) {
    if (attempt > 0) {
      // The pause ends at a yield as at a stop: work that gives way frees
      // its thread now, not after the back-off.
      std::stop_source either;
      const std::stop_callback on_stop(options_.stop, [&either] { either.request_stop(); });
      const std::stop_callback on_yield(options_.yield, [&either] { either.request_stop(); });
      utils::SleepFor(Backoff(attempt - 1, options_.backoff_base, options_.backoff_cap), either.get_token());
    }
    if (options_.stop.stop_requested() || options_.yield.stop_requested()) return CancelledCall();
    if (fenced) {
      if (absl::Status may = options_.before_write(); !may.ok()) return may;
    }
    SigningRequest req;
    req.method = "POST";
    req.path = "/";
    req.headers = {{"host", endpoint.HostHeader()},
                   {"content-type", "application/x-www-form-urlencoded; charset=utf-8"}};
    req.body = body;
    Sign(&req, creds, options_.region, service, options_.now());
    HttpCall call;
    call.url = endpoint.Url();
    call.headers = std::move(req.headers);
    call.body = body;
    call.send_once = SentOnce(action);
    auto response = Perform(call, options_.proxy, options_.connect_timeout, options_.total_timeout,
                            options_.ca_file, endpoint.scheme == "https", options_.max_reply_bytes, options_.stop,
                            replies_, options_.yield, options_.yield_grace);
    if (!response.ok()) return response.status();  // transport failures are not retried
    // The account answered (a reply or an error of its own).
    if (options_.heard != nullptr) options_.heard->store(true);
    if (response->status >= 200 && response->status < 300) {
      return XmlReply::Parse(std::move(response->body), std::move(response->charge), std::string(action) + "Response");
    }
    const ApiError error = ParseErrorBody(response->body, response->status);
    last = ApiErrorStatus(error);
    if (!IsRetryable(error)) return last;
  }
  return last;
}

MetadataClient::MetadataClient(Options options) : options_(std::move(options)) {
  if (options_.endpoint.host.empty()) options_.endpoint = MetadataEndpoint();
}

absl::StatusOr<std::string> MetadataClient::Get(std::string_view path) const {
  const std::string base = options_.endpoint.Url();
  absl::Status last;
  for (int attempt = 0; attempt <= options_.max_retries; ++attempt) {
    if (attempt > 0) utils::SleepFor(Backoff(attempt - 1, options_.backoff_base, std::chrono::seconds(5)), options_.stop);
    if (options_.stop.stop_requested()) return CancelledCall();
    // The session token: refused (403, 404, 405) means the plain form.
    std::string token;
    HttpCall put;
    put.method = "PUT";
    put.url = base + "latest/api/token";
    put.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}};
    auto tr = Perform(put, std::nullopt, options_.timeout, options_.timeout, "", false, kMaxReplyBytes, options_.stop);
    if (tr.ok() && tr->status == 200) {
      token = tr->body;
    } else if (tr.ok() && tr->status >= 500) {
      last = absl::UnavailableError(absl::StrCat("EC2MetadataError: token request failed with status ", tr->status));
      continue;
    } else if (!tr.ok()) {
      last = tr.status();
      continue;
    }
    HttpCall get;
    get.method = "GET";
    get.url = base + "latest/meta-data/" + std::string(path);
    if (!token.empty()) get.headers = {{"X-aws-ec2-metadata-token", token}};
    auto r = Perform(get, std::nullopt, options_.timeout, options_.timeout, "", false, kMaxReplyBytes, options_.stop);
    if (!r.ok()) {
      last = r.status();
      continue;
    }
    if (r->status == 200) return r->body;
    last = absl::Status(r->status == 404 ? absl::StatusCode::kNotFound : absl::StatusCode::kUnavailable,
                        "EC2MetadataError: failed to get metadata " + std::string(path) + ", status " + std::to_string(r->status));
    if (r->status < 500 && r->status != 429) return last;
  }
  return last;
}

}  // namespace kuv::controller::cloudconnector::aws
