// Demo data of the progression subsystem.
#include "devdata/demo_parts.hpp"

namespace brackmoor::devdata {

void add_progression_flows(CorpusWriter& /*writer*/, DemoContext& /*context*/) {}

void write_progression_catalogues(DemoContext& /*context*/) {}

}  // namespace brackmoor::devdata
