/*
 * On Linux the answer is fixed: a native run is never Wine.
 */
#include "vez/test_support/under_wine.hpp"

namespace vez::test_support {

bool under_wine() { return false; }

}  // namespace vez::test_support
