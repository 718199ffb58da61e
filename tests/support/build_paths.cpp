/*
 * Hands out the two folder paths the build defines as macros.
 */
#include "tests/support/build_paths.h"

namespace skyfold::testsupport {

const char* binaryDir() { return SKYFOLD_BINARY_DIR; }
const char* sourceDir() { return SKYFOLD_SOURCE_DIR; }

}  // namespace skyfold::testsupport
