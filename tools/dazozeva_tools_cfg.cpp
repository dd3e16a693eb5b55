// SPDX-License-Identifier: MIT
// The check of log.cfg for dazozeva-ctl, on the settings-tree store that the library reads
// the file with (dazozeva_tools_cfg.h has the contract). Main thread of the ctl only, as the
// store's trees belong to one caller.
#include "dazozeva_tools_cfg.h"

#include "dirorav/dirorav.h"
#include "known/known.h"

namespace {

constexpr char DZ_TOOLS_CFG_ROOT[] = KNOWN_CFG_ROOT;  // the root of a level configuration
static_assert(DZ_TOOLS_CFG_MAX == ARBO_MAX_FILE, "the ctl's bound is the reader's");

}  // namespace

extern "C" int dz_tools_cfg_parses(const char *path) {
    arbo_status why = ARBO_OK;
    arbo_tree *tree = arbo_open_for_store(path, DZ_TOOLS_CFG_ROOT, &why);
    if (tree == nullptr) return why == ARBO_NOMEM || why == ARBO_BUSY ? -1 : 0;
    // A tree of another root is one that a store would refuse to save over.
    const bool ours = ARBO_GetNodeByName(tree, DZ_TOOLS_CFG_ROOT) != nullptr;
    (void)ARBO_CloseSchFile(tree);
    return ours ? 1 : 0;
}
