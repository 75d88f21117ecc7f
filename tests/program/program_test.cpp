// The real program, run as a user or the service manager runs it.
#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace zavro_test;

TEST(Program, UnknownOptionPrintsUsageAndExitsWith2) {
  TempDir root;
  auto r = run_program({service_binary(), "--no-such-option"}, root.path());
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(r.output.find("Usage"), std::string::npos) << r.output;
}
