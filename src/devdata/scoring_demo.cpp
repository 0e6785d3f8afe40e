// Demo data of the scoring subsystem.
#include "devdata/demo_parts.hpp"

namespace brackmoor::devdata {

void add_scoring_flows(CorpusWriter& /*writer*/, DemoContext& /*context*/) {}

void write_scoring_catalogues(DemoContext& /*context*/) {}

}  // namespace brackmoor::devdata
