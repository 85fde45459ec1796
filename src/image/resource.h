#pragma once

#include <string_view>

#include "base/bytes.h"

namespace fwu {

/// The bytes of the resource that the build placed into the program under `name`, read whole;
/// empty when there is no such resource.
Bytes read_resource(std::string_view name);

}  // namespace fwu
