// orvmesh-sign: makes the release key pair and signs update packages for the clients' check.
#include <cstdio>
#include <string>
#include <vector>

#include "sign/keyfile.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out, err;
  int code = orv::signtool::Run(args, out, err);
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
  return code;
}
