// Entry of the load-test program. Until the runners exist it reports its version.
#include <exception>

#include "rtl/sysutils.h"
#include "rtl/system.h"

int main(int argc, char** argv) {
  vrn::InitProcess(argc, argv);
  try {
    vrn::WriteLn(std::string("vrnLoadrun ") + VRN_VERSION);
  } catch (const std::exception& e) {
    vrn::WriteLn(vrn::ExceptionText(e));
    return 1;
  }
  return 0;
}
