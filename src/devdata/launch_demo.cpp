// Demo data of the launch subsystem.
#include "devdata/demo_parts.hpp"

namespace brackmoor::devdata {

void add_launch_flows(CorpusWriter& /*writer*/, DemoContext& /*context*/) {}

void write_launch_catalogues(DemoContext& /*context*/) {}

}  // namespace brackmoor::devdata
