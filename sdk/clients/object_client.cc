#include "sdk/clients/object_client.h"

#include "protobuf/table_pb_name_map.h"

namespace kuv::sdk {

std::string PathWord(std::string_view type_name) { return schema::TableName(type_name); }

#define KUV_REST_CLIENT_INSTANCE_(Name, Class) template class ObjectClient<Class>;
KUV_REST_OBJECT_TYPES(KUV_REST_CLIENT_INSTANCE_)
#undef KUV_REST_CLIENT_INSTANCE_

}  // namespace kuv::sdk
