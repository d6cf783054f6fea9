// The command-line option parser: options are words after a single or double dash, with the value
// in the next argument or after "=", switches take no value (or "=true"/"=false"), parsing stops at
// the first argument that is not an option (or after "--"). Not thread-safe; one parse per set.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orvmesh {

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Malformed };

  // Registers an option that takes a value, or a switch. The pointers must outlive the set.
  void String(std::string name, std::string* target, std::string help);
  void Bool(std::string name, bool* target, std::string help);

  // Parses args (without the program name). On Malformed, Message() holds the one-line reason.
  Outcome Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Positional() const { return positional_; }
  const std::string& Message() const { return message_; }

  // The option listing: per option in alphabetical order, "  -name[ string]" then "    \t<help>".
  std::string Defaults() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string* text = nullptr;
    bool* on = nullptr;
  };
  Flag* find(const std::string& name);
  bool parseOne(std::vector<std::string>::const_iterator& it,
                std::vector<std::string>::const_iterator end, Outcome& out);

  std::vector<Flag> flags_;
  std::vector<std::string> positional_;
  std::string message_;
};

}  // namespace orvmesh
