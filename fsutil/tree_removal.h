// Bottom-up removal of a directory tree.
#ifndef KZ_FSUTIL_TREE_REMOVAL_H
#define KZ_FSUTIL_TREE_REMOVAL_H

#include "fsutil/wide_string.h"

namespace fsutil {

// Deletes everything below directory and then the directory itself. True
// when the top directory was removed.
bool RemoveDirectoryTree(const WideString& directory);

// Deletes everything below directory as far as possible; the directory
// itself stays. False when the text is refused (empty, blank, relative or
// too long); true otherwise.
bool EmptyDirectoryTree(const WideString& directory);

}  // namespace fsutil

#endif
