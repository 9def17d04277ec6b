#include "controller/sedatastore/graph.h"

#include <deque>
#include <mutex>

#include "controller/sedatastore/registry.h"
#include "protobuf-ext/registry.h"
#include "protobuf/table_pb_name_map.h"

namespace kuv::controller::sedatastore {

Ref SanitizeRef(const Ref& ref) { return Ref{schema::LowerCaseName(ref.Model), ref.Uuid, ref.FileName}; }

std::vector<Ref> SanitizeRefs(const std::vector<Ref>& refs) {
  std::vector<Ref> out;
  out.reserve(refs.size());
  for (const Ref& r : refs) {
    Ref s = SanitizeRef(r);
    if (!s.FileName.empty() || HasConstructor(s.Model)) out.push_back(std::move(s));
  }
  return out;
}

void Graph::DropOutEdges(const Ref& ref) {
  auto it = down_.find(ref);
  if (it == down_.end()) return;
  for (const Ref& child : it->second) {
    auto parents = up_.find(child);
    if (parents != up_.end()) parents->second.erase(ref);
  }
}

void Graph::Set(const Ref& ref, const google::protobuf::Message& pb) {
  // Computed before the lock: the walk over the message needs no graph.
  std::vector<Ref> refs = SanitizeRefs(ext::ComputeRefs(&pb, ext::AllRefTypes()));
  std::unique_lock lock(mu_);
  DropOutEdges(ref);
  RefSet children;
  children.reserve(refs.size());
  for (Ref& r : refs) {
    up_[r].insert(ref);
    children.insert(std::move(r));
  }
  down_[ref] = std::move(children);
}

void Graph::Remove(const Ref& ref) {
  std::unique_lock lock(mu_);
  DropOutEdges(ref);
  down_.erase(ref);
}

RefSet Graph::Get(bool up, const Ref& ref, int depth) const {
  std::shared_lock lock(mu_);
  const auto& edges = up ? up_ : down_;
  RefSet result;
  // Breadth first, so that each reference is expanded once, at the smallest
  // distance at which it is reached.
  RefSet expanded;
  std::deque<std::pair<Ref, int>> queue;
  Ref start = SanitizeRef(ref);
  expanded.insert(start);
  queue.emplace_back(std::move(start), 0);
  while (!queue.empty()) {
    auto [at, distance] = std::move(queue.front());
    queue.pop_front();
    auto it = edges.find(at);
    if (it == edges.end()) continue;
    for (const Ref& next : it->second) {
      result.insert(next);
      if (depth != 0 && distance + 1 >= depth) continue;
      if (expanded.insert(next).second) queue.emplace_back(next, distance + 1);
    }
  }
  return result;
}

std::vector<std::string> Graph::GetAllFiles() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [ref, parents] : up_) {
    if (!ref.FileName.empty()) out.push_back(ref.FileName);
  }
  return out;
}

size_t Graph::UpSize() const {
  std::shared_lock lock(mu_);
  return up_.size();
}

size_t Graph::DownSize() const {
  std::shared_lock lock(mu_);
  return down_.size();
}

}  // namespace kuv::controller::sedatastore
