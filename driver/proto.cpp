#include "driver/proto.h"

namespace ostrel::proto {

std::vector<ctp::method_item> proto3_desc::method_table(proto3_invoke*) { return {}; }

} // namespace ostrel::proto
