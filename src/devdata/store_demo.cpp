// Demo data of the store subsystem.
#include "devdata/demo_parts.hpp"

namespace brackmoor::devdata {

void add_store_flows(CorpusWriter& /*writer*/, DemoContext& /*context*/) {}

void write_store_catalogues(DemoContext& /*context*/) {}

}  // namespace brackmoor::devdata
