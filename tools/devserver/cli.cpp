/*
 * Turns the words after the program name into one CommandLine or an error text, and holds the help
 * text. ParseCommandLine passes once over the words, taking each apart with splitFlag, and only
 * collects the segment sources on the way. After the pass, admin mode leaves early, while serving
 * mode checks its flags against each other, reads the segment file, adds the segments given as
 * flags and validates the joined list. A first word of "admin" sets the mode before the pass,
 * because the mode decides which flags are accepted.
 */
#include "devserver/cli.h"

#include <fmt/format.h>

#include "base/fileio.h"
#include "base/log.h"
#include "base/text.h"

namespace orv::devserver {

namespace {

// "--name", "-name", "--name=value"; empty name when the word is not a flag.
struct Flag {
  std::string name;
  // Unset when the word has no '='. "--state=" sets it to an empty string, so the parser does not
  // go on to take the next word.
  std::optional<std::string> inlineValue;
};

// Cuts at the first '=' only, so "--segment=id=lab,mtu=1400" gives the name "segment" and the
// value "id=lab,mtu=1400". A lone "-" or "--" comes back with an empty name and so counts as a
// plain word; "--" does not end the flags.
Flag splitFlag(const std::string& word) {
  if (word.size() < 2 || word[0] != '-' || word == "--") return {};
  std::string_view w(word);
  w.remove_prefix(w[1] == '-' ? 2 : 1);
  Flag f;
  size_t eq = w.find('=');
  f.name = std::string(w.substr(0, eq));
  if (eq != std::string_view::npos) f.inlineValue = std::string(w.substr(eq + 1));
  return f;
}

}  // namespace

std::string Usage() {
  return R"(orvmesh-devserver: the ORV-Meshway development control server

Usage:
  orvmesh-devserver [flags]                      run the server until SIGINT or SIGTERM
  orvmesh-devserver admin [admin flags] COMMAND  talk to a running server's admin API

Flags:
  --listen ADDR         address to listen on (default 127.0.0.1:8080)
  --tls-cert FILE       serve HTTPS with this PEM certificate chain ...
  --tls-key FILE        ... and this PEM private key
  --segments FILE       segments from a JSON file:
                          {"segments": [{"id": "lab", "name": "Lab", "cidr": "10.77.0.0/24",
                            "mtu": 1400, "pollSeconds": 5, "invites": ["lab-code"],
                            "approval": "auto"}]}
  --segment SPEC        one more segment (repeatable):
                          id=lab,name=Lab,cidr=10.77.0.0/24,mtu=1400,poll=5,invite=CODE,
                          approval=auto|admin   (invite may repeat; approval defaults to admin)
  --admin-token TOKEN   enables the admin API under /admin/v1/ for this bearer token
  --state FILE          keep nodes, tokens and update offers in this file across restarts
  --log-level LEVEL     debug, info, warn or error (default info)
  --help                this text

Admin flags:
  --server URL          the server's base address (default http://127.0.0.1:8080)
  --admin-token TOKEN   the admin token (default: the environment variable ORVMESH_ADMIN_TOKEN)
  --insecure            accept any TLS certificate

Admin commands:
  segments                          segments with their nodes
  nodes                             every node: state, address, online, last sysinfo, frame counters
  node ID                           one node
  approve ID                        let a pending node in
  block ID [REASON]                 block a node (it is told the reason and disconnected)
  forget ID                         remove a node; its token stops working
  bye ID [REASON]                   disconnect a node's relay connection
  forward ID [PORT]                 open a terminal forward to the node's SSH port; prints the
                                    loopback address to point an SSH client at
  forwards                          terminal forwards and their states
  send ID text TEXT...              send the node one raw message, to see how it copes with what a
  send ID text-bytes|binary-bytes N sound server never sends (N filler bytes, up to 4 MiB)
  offer VERSION PACKAGE [SIGNATURE] offer an update (--platform P, default windows); without a
                                    signature, PACKAGE.sig is used when it exists
  withdraw                          withdraw the update offer (--platform P)

The same API over HTTP, e.g.:
  curl -H "Authorization: Bearer $TOKEN" http://127.0.0.1:8080/admin/v1/nodes
  curl -X POST -H "Authorization: Bearer $TOKEN" http://127.0.0.1:8080/admin/v1/nodes/node-1/approve
  curl -X POST -H "Authorization: Bearer $TOKEN" -d '{"reason": "lost laptop"}' \
       http://127.0.0.1:8080/admin/v1/nodes/node-1/block
)";
}

// Returns the first error met, in word order during the pass and then in the order of the checks
// below it.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  std::string segmentsFile;
  std::vector<std::string> segmentSpecs;
  bool tokenGiven = false;
  size_t i = 0;
  if (!args.empty() && args[0] == "admin") {
    cl.mode = CommandLine::Mode::Admin;
    i = 1;
  }
  for (; i < args.size(); ++i) {
    Flag f = splitFlag(args[i]);
    if (f.name.empty()) {
      // Plain words belong to the admin command and keep their order; flags may stand between
      // them. When serving there is nothing they could mean.
      if (cl.mode != CommandLine::Mode::Admin) {
        return Fail(Error::New(fmt::format("unexpected argument {}", Quote(args[i]))));
      }
      cl.adminArgs.push_back(args[i]);
      continue;
    }
    // Leaves before the checks after the loop, so help works without a segment and even after a
    // malformed --segment. An error in an earlier word still comes first.
    if (f.name == "help" || f.name == "h") {
      cl.mode = CommandLine::Mode::Help;
      return cl;
    }
    // Has to be handled before a value is fetched: it takes none, and "--insecure nodes" would
    // otherwise swallow the command.
    if (f.name == "insecure" && cl.mode == CommandLine::Mode::Admin) {
      cl.insecure = true;
      continue;
    }
    std::string value;
    if (f.inlineValue) {
      value = *f.inlineValue;
    } else if (i + 1 < args.size()) {
      // Steps over the value so that the loop does not see it as a word of its own. The next word
      // is taken as it stands, even with a leading dash.
      value = args[++i];
    } else {
      return Fail(Error::New(fmt::format("flag needs a value: -{}", f.name)));
    }
    bool admin = cl.mode == CommandLine::Mode::Admin;
    if (f.name == "admin-token") {
      cl.options.adminToken = value;
      tokenGiven = true;
    } else if (admin && f.name == "server") {
      cl.server = std::string(TrimRight(value, '/'));
    } else if (admin && f.name == "platform") {
      cl.platform = value;
    } else if (!admin && f.name == "listen") {
      cl.options.listen = value;
    } else if (!admin && f.name == "tls-cert") {
      cl.options.tlsCert = value;
    } else if (!admin && f.name == "tls-key") {
      cl.options.tlsKey = value;
    } else if (!admin && f.name == "segments") {
      // A repeated --segments replaces the earlier file name, while each --segment adds to a list.
      segmentsFile = value;
    } else if (!admin && f.name == "segment") {
      segmentSpecs.push_back(value);
    } else if (!admin && f.name == "state") {
      cl.options.statePath = value;
    } else if (!admin && f.name == "log-level") {
      std::string l = AsciiLower(value);
      if (l != "debug" && l != "info" && l != "warn" && l != "warning" && l != "error") {
        return Fail(Error::New(fmt::format("unknown log level {}", Quote(value))));
      }
      cl.logLevel = l;
    } else {
      // Also reached by a known flag in the wrong mode, such as --listen after admin.
      return Fail(Error::New(fmt::format("flag provided but not defined: -{}", f.name)));
    }
  }
  if (cl.mode == CommandLine::Mode::Admin) {
    // The environment is asked only when the flag was absent; a token given as an empty flag value
    // stays empty.
    if (!tokenGiven) cl.options.adminToken = Getenv("ORVMESH_ADMIN_TOKEN");
    if (cl.adminArgs.empty()) return Fail(Error::New("admin: a command is needed (see --help)"));
    return cl;
  }
  // Without the flag an empty token just means no admin API. A blank one that was given explicitly
  // is refused, so that the API is not turned off unnoticed.
  if (tokenGiven && TrimSpace(cl.options.adminToken).empty()) {
    return Fail(Error::New("the admin token is empty"));
  }
  // True when exactly one of the two is empty.
  if (cl.options.tlsCert.empty() != cl.options.tlsKey.empty()) {
    return Fail(Error::New("--tls-cert and --tls-key go together"));
  }
  // The file is read after the pass because its list is assigned, not appended. Its segments
  // therefore come first, and those from --segment follow, wherever the flags stood.
  if (!segmentsFile.empty()) {
    auto text = ReadFile(segmentsFile);
    if (!text) return Fail(Wrap(text.error(), "reading the segments"));
    auto list = ParseSegmentsJson(*text);
    if (!list)
      return Fail(Wrap(list.error(), fmt::format("reading the segments from {}", segmentsFile)));
    cl.options.segments = std::move(*list);
  }
  for (const auto& spec : segmentSpecs) {
    auto s = ParseSegmentFlag(spec);
    if (!s) return Fail(s.error());
    cl.options.segments.push_back(std::move(*s));
  }
  if (cl.options.segments.empty()) {
    return Fail(Error::New("no segment is configured: give --segments FILE or --segment SPEC"));
  }
  // Runs on the joined list, so segments from the file and from flags are checked together.
  if (Error e = ValidateAll(cl.options.segments)) return Fail(e);
  return cl;
}

}  // namespace orv::devserver
