// The shared conformance checks that every TextGenerator back end passes.
//
// Call from a test of the back end:
//   TEST(MyBackEndTest, ConformsToTextGenerator) {
//     MyBackEnd generator(...);
//     sorvan::testing::expectTextGeneratorConformance(generator, tier);
//   }
// Failures are reported through GoogleTest expectations.
#pragma once

#include "generation/text_generator.h"

namespace sorvan::testing {

struct ConformanceOptions {
  // The back end can answer an arbitrary prompt for the tier (completion checks).
  bool canGenerate = true;
  // A completion asked with an already stopped token ends with Cancelled.
  bool checkCancellation = true;
};

void expectTextGeneratorConformance(TextGenerator& generator, const ModelTier& tier,
                                    const ConformanceOptions& options = {});

}  // namespace sorvan::testing
