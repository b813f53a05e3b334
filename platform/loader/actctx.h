// Activation-context checks the loader shares with CreateActCtxW. Inside
// the platform library only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/loader/resource_image.h"

namespace qvp {

// 0 when a context can be built from these manifest bytes, otherwise the
// error CreateActCtxW answers (ERROR_SXS_CANT_GEN_ACTCTX).
DWORD ManifestError(const std::string& manifest);

// Windows builds the context of a module's manifest resource 2 before any
// of its code runs, and refuses the load when it cannot. The stand-in
// redirects nothing by the context, so every load path (ELF modules, PE
// images) checks it here and keeps nothing: 0, or ManifestError's answer.
// The entries' DataOffset counts from `base`.
DWORD ModuleManifestError(const std::vector<ResourceEntry>& resources, const uint8_t* base);

}  // namespace qvp
