// The front-end library as the end-to-end tests with host IR load it: after
// the test host has registered its node kinds and host functions.
#ifndef TALVEX_TESTS_E2E_FRONTEND_HOST_H_
#define TALVEX_TESTS_E2E_FRONTEND_HOST_H_

#include "host_loader.h"

namespace e2e {

// Loaded once per process: the library $TALVEX_TEST_FRONTEND_LIBRARY names
// when it is set (scripts/check_moves.sh names the checking library there),
// else the build's own.
const LoadedLibrary& FrontendWithTestHost();

}  // namespace e2e

#endif  // TALVEX_TESTS_E2E_FRONTEND_HOST_H_
