// Writes full-size Gemma 4 text checkpoints with random weights in the MLX
// 4-bit layout (config.json + model.safetensors), so the runtime's speed can
// be measured without downloading a model.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sorvan::bench {

// Names accepted by writeSyntheticModel: e2b, e4b, 12b, 26b-a4b, 31b.
std::vector<std::string> syntheticModelNames();

// Writes the model `name` into `folder` (created when missing). Every linear
// and embedding is 4-bit affine with group size 64 (the router 8-bit), norms
// BF16. Returns the bytes written. Throws std::runtime_error for an unknown
// name or when the files cannot be written.
uint64_t writeSyntheticModel(const std::string& name, const std::filesystem::path& folder);

}  // namespace sorvan::bench
