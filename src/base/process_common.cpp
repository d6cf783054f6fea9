/*
 * Holds what does not depend on the platform: the timeout error, the Runner that forwards to
 * RunProcess and StartDetached, and the quoting that builds a Windows command line.
 */
#include "base/process.h"

namespace orv {

const Error ErrProcessTimeout = Error::New("the program did not finish in time");

namespace {
// Leaves an argument bare when it has no blank or double quote. An empty one must be quoted, or it
// would vanish from the command line.
void appendQuoted(std::string& out, const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    out += arg;
    return;
  }
  out += WindowsQuotedArgument(arg);
}
}  // namespace

namespace {
class systemRunner final : public Runner {
 public:
  Result<ProcessResult> Run(const Context& ctx, const Command& cmd,
                            Clock::duration limit) override {
    return RunProcess(ctx, cmd, limit);
  }
  Error Start(const Command& cmd) override { return StartDetached(cmd); }
};
}  // namespace

std::shared_ptr<Runner> SystemRunner() {
  // Created on the first call, then shared by all callers.
  static const auto runner = std::make_shared<systemRunner>();
  return runner;
}

// Holds back each run of backslashes until the next character decides how many to write. Two
// before a double quote become 2 * 2 + 1 = 5, the last one escaping the quote.
std::string WindowsQuotedArgument(std::string_view arg) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and the quote itself escaped.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string WindowsCommandLine(const Command& cmd) {
  std::string out;
  appendQuoted(out, cmd.program);
  for (const auto& a : cmd.args) {
    out += ' ';
    appendQuoted(out, a);
  }
  return out;
}

}  // namespace orv
