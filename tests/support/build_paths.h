// Where the build being tested lies: its binary folder (the programs a test starts, such as
// skyfold and skyfold-cloud) and its source folder. Compiled into one small source of its own
// (skyfold_test_paths), so that no other test source depends on where the tree was checked
// out and a compiler cache can share them between work trees.
#pragma once

namespace skyfold::testsupport {

// Absolute paths without a trailing slash; valid for the whole run.
const char* binaryDir();
const char* sourceDir();

}  // namespace skyfold::testsupport
