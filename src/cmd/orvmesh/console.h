// The console side of the program: its arguments as UTF-8, the standard streams set up for
// byte-exact output, and a context cancelled by the first interrupt or termination request
// (Ctrl+C, Ctrl+Break, the console window closing, log-off, shut-down; SIGINT, SIGTERM, SIGHUP).
// Later requests of these kinds are swallowed until the InterruptContext is destroyed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"

namespace orvmesh {

// The arguments after the program name, as UTF-8.
std::vector<std::string> programArgs(int argc, char** argv);
// Output without newline translation and, on a console, in UTF-8. The console's code page is put
// back when the program ends (restoreConsole, registered to run at exit).
void prepareConsole();
// Puts back the console code page prepareConsole changed; harmless when it changed none.
void restoreConsole();

class InterruptContext {
 public:
  InterruptContext();
  ~InterruptContext();
  InterruptContext(const InterruptContext&) = delete;
  InterruptContext& operator=(const InterruptContext&) = delete;

  const orv::Context& Context() const { return ctx_; }

  struct State;

 private:
  orv::Context ctx_;
  std::unique_ptr<State> state_;
};

}  // namespace orvmesh
