#include "cmd/orvmesh/flags.h"

#include <algorithm>

namespace orvmesh {

void FlagSet::String(std::string name, std::string* target, std::string help) {
  flags_.push_back({std::move(name), std::move(help), target, nullptr});
}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  flags_.push_back({std::move(name), std::move(help), nullptr, target});
}

FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

namespace {
bool parseBool(const std::string& v, bool& out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (v == t) return out = true, true;
  }
  for (const char* f : kFalse) {
    if (v == f) return out = false, true;
  }
  return false;
}
}  // namespace

// Returns false when parsing stops (end of options, help, or an error recorded in `out`).
bool FlagSet::parseOne(std::vector<std::string>::const_iterator& it,
                       std::vector<std::string>::const_iterator end, Outcome& out) {
  const std::string& arg = *it;
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the options
      ++it;
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    message_ = "bad flag syntax: " + arg;
    out = Outcome::Malformed;
    return false;
  }
  ++it;
  bool hasValue = false;
  std::string value;
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }
  Flag* f = find(name);
  if (!f) {
    if (name == "help" || name == "h") {
      out = Outcome::Help;
      return false;
    }
    message_ = "flag provided but not defined: -" + name;
    out = Outcome::Malformed;
    return false;
  }
  if (f->on) {
    if (!hasValue) {
      *f->on = true;
    } else if (!parseBool(value, *f->on)) {
      message_ = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
      out = Outcome::Malformed;
      return false;
    }
    return true;
  }
  if (!hasValue) {
    if (it == end) {
      message_ = "flag needs an argument: -" + name;
      out = Outcome::Malformed;
      return false;
    }
    value = *it++;
  }
  *f->text = value;
  return true;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  positional_.clear();
  message_.clear();
  Outcome out = Outcome::Ok;
  auto it = args.cbegin();
  while (it != args.cend() && parseOne(it, args.cend(), out)) {
  }
  if (out == Outcome::Ok) positional_.assign(it, args.cend());
  return out;
}

std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->text) out += " string";
    out += "\n    \t" + f->help + "\n";
  }
  return out;
}

}  // namespace orvmesh
