#include <iostream>

#include "cmd/orvmesh/console.h"
#include "cmd/orvmesh/frontend.h"

int main(int argc, char** argv) {
  orvmesh::prepareConsole();
  int code = orvmesh::Main(orvmesh::programArgs(argc, argv), {std::cout, std::cerr});
  std::cout.flush();
  std::cerr.flush();
  return code;
}
