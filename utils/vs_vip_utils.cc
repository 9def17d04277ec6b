#include "utils/vs_vip_utils.h"

#include <glog/logging.h>

#include "absl/strings/str_format.h"
#include "utils/stored_object.h"
#include "utils/texts.h"
#include "vs.pb.h"
#include "utils/log_safe.h"

namespace kuv::utils {

void MergeVsVipProtobuf(VirtualService* vs) {
  if (vs == nullptr || vs->vsvip_uuid().empty()) return;
  auto vsvip = ReadStored<VsVip>("VsVip", vs->vsvip_uuid());
  if (!vsvip.ok()) {
    LOG(ERROR) << absl::StrFormat(texts::kVsVipReadError, LogSafe(vs->vsvip_uuid()), vsvip.status().message());
    return;
  }
  *vs->mutable_vip() = (*vsvip)->vip();
  *vs->mutable_dns_info() = (*vsvip)->dns_info();
  if ((*vsvip)->has_east_west_placement()) {
    vs->set_east_west_placement((*vsvip)->east_west_placement());
  } else {
    vs->clear_east_west_placement();
  }
}

}  // namespace kuv::utils
