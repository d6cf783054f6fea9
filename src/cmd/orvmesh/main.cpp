#include <iostream>

#include "cmd/orvmesh/console.h"
#include "cmd/orvmesh/frontend.h"

int main(int argc, char** argv) {
  orvmesh::prepareConsole();
  orvmesh::exitProgram(orvmesh::Main(orvmesh::programArgs(argc, argv), {std::cout, std::cerr}));
}
