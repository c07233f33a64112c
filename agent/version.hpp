#pragma once

namespace vaultmere {

// The agent's version text, fixed at build time.
inline constexpr const char* Version = "v0.5.2";

}  // namespace vaultmere
