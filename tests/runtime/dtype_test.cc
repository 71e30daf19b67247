// Tests of the stand-in runtime.
#include <gtest/gtest.h>
