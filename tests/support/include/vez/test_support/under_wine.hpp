#pragma once
// Whether the test runs under Wine rather than on the system it was built for: a few of Wine's
// ways differ from Windows', and a test that meets one says so and skips or waits.

namespace vez::test_support {

bool under_wine();

}  // namespace vez::test_support
