// Test entry: the process is set up as the program sets itself up, on the main thread.
#include <gtest/gtest.h>

#include "rtl/system.h"

int main(int argc, char** argv) {
  vrn::InitProcess(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
