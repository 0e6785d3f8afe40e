// The seven digests the operator supplies with the scoring files: the pins
// of the two static files, the CSS policy identity, the animal-class
// evidence, the one supported client build, and the two evidence digests of
// the rack scales and the generic-deer selector. None is compiled in; the
// start-up composition reads them from the operator's pins and hands this
// record to the loaders and the provenance registry.
#pragma once

#include <string>

namespace brackmoor::server::progression {

struct ScoringPins {
    std::string static_scoring_config_sha256;
    std::string static_animal_scoring_bounds_sha256;
    std::string css_scoring_policy_sha256;
    std::string animal_class_mapping_artifact_sha256;
    std::string supported_client_build_sha256;
    std::string runtime_rack_scale_evidence_sha256;
    std::string generic_deer_selector_evidence_sha256;
};

}  // namespace brackmoor::server::progression
