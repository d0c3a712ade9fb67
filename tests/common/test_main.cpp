// Test entry: the process is set up as the program sets itself up, on the main thread.
#include <gtest/gtest.h>

#include <thread>

#include "rtl/system.h"

int main(int argc, char** argv) {
  vrn::InitProcess(argc, argv);
  // ThreadSanitizer starts a thread of its own when the process makes its first one: made now,
  // it is already there when a test counts the process's threads before and after.
  std::thread([] {}).join();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
