// The size of a built schema file's serialized descriptor as embedded in the
// generated code, or -1 when the file is not built.
#pragma once

#include <string_view>

namespace kuv::schemas {

long EmbeddedDescriptorSize(std::string_view file);

}  // namespace kuv::schemas
