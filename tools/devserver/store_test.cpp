/*
 * Drives the Store directly, with no server or network, and checks what it hands out, refuses and
 * persists. Each test gets a fresh StoreTest fixture with two segments: "lab", which approves by
 * itself, and "ops", which leaves a new node pending. Requests built by invite() go through
 * Enroll, and the tokens, identifiers and addresses in the answers feed the later calls to
 * ByToken, ConfigFor, Block and Forget. Order matters inside a test, because identifiers and
 * addresses depend on what was enrolled before.
 */
#include "devserver/store.h"

#include <gtest/gtest.h>

namespace orv::devserver {
namespace {

// The spec must be one ParseSegmentFlag accepts, as the result is dereferenced at once. Validate
// returns an error object that is false when nothing is wrong, hence EXPECT_FALSE. EXPECT is used
// because ASSERT returns from the function without a value and so needs a void one.
Segment seg(const char* spec) {
  auto s = *ParseSegmentFlag(spec);
  EXPECT_FALSE(Validate(s));
  return s;
}

// An empty code stands for a request without an invitation. Segment, Previous, Forgotten and
// HWIDLegacy keep their defaults, so a test sets just the ones its case is about.
proto::EnrollRequest invite(const std::string& code, const std::string& hwid,
                            const std::string& name = "pc") {
  proto::EnrollRequest r;
  r.Protocol = 1;
  r.Invite = code;
  r.Name = name;
  r.HWID = hwid;
  return r;
}

class StoreTest : public ::testing::Test {
 protected:
  // The /29 is kept this small so that a test can use up its addresses with a handful of
  // enrolments.
  Store store{{seg("id=lab,name=Lab,cidr=10.77.0.0/29,invite=lab-auto,approval=auto"),
               seg("id=ops,name=Ops,cidr=10.78.0.0/24,invite=ops-admin,approval=admin")}};
};

TEST_F(StoreTest, InvitationsMakeNodesWithAddressesInOrder) {
  auto a = store.Enroll(invite("lab-auto", "win-a"));
  auto b = store.Enroll(invite("lab-auto", "win-b"));
  // Identifiers are counted across the whole store but addresses per segment: the third enrolment
  // is node-3, yet it gets the first address of its own range, 10.78.0.1.
  auto c = store.Enroll(invite("ops-admin", "win-c"));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->node.id, "node-1");
  EXPECT_EQ(a->node.address, "10.77.0.1");
  EXPECT_EQ(a->node.mac, "02:00:0a:4d:00:01");
  EXPECT_EQ(a->node.state, "approved");
  EXPECT_EQ(a->how, "invitation");
  EXPECT_EQ(b->node.address, "10.77.0.2");
  EXPECT_EQ(c->node.id, "node-3");
  EXPECT_EQ(c->node.address, "10.78.0.1");
  // A pending node still gets an identifier, an address and a token; approval changes only the
  // state it starts in here.
  EXPECT_EQ(c->node.state, "pending");
  EXPECT_EQ(a->node.token.size(), 48u);
  EXPECT_NE(a->node.token, b->node.token);
  EXPECT_EQ(store.ByToken(b->node.token)->id, "node-2");
}

TEST_F(StoreTest, AddressesAreReusedAfterForgetAndRunOut) {
  // 10.77.0.0/29 has six host addresses.
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    auto r = store.Enroll(invite("lab-auto", "win-" + std::to_string(i)));
    ASSERT_TRUE(r.has_value());
    ids.push_back(r->node.id);
  }
  auto full = store.Enroll(invite("lab-auto", "win-x"));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().status, 409);
  EXPECT_EQ(full.error().message, "the segment \"Lab\" has no free address");

  // ids[2] is the third node, holder of 10.77.0.3. With the other five addresses still taken, that
  // is the one the next enrolment must get.
  auto gone = store.Forget(ids[2]);
  ASSERT_TRUE(gone.has_value());
  // Forgetting a node must also end its token, or the machine could go on using an address that
  // has been given to another.
  EXPECT_FALSE(store.ByToken(gone->token).has_value());
  auto again = store.Enroll(invite("lab-auto", "win-x"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->node.address, "10.77.0.3");
  EXPECT_EQ(again->node.id, "node-7");  // identifiers are never reused; refusals take none
}

TEST_F(StoreTest, EnrolmentDecisions) {
  auto first = *store.Enroll(invite("ops-admin", "win-a"));
  // The node is blocked before any case runs, so each case that finds it again also proves that
  // enrolling anew does not lift a block.
  ASSERT_TRUE(store.Block(first.node.id, "stolen"));
  std::string oldToken = first.node.token;

  struct Case {
    const char* name;
    proto::EnrollRequest req;
    int status;  // 0: accepted
    const char* how;
    bool sameNode;
    const char* state;
    const char* err;
  };
  proto::EnrollRequest rejoin = invite("ops-admin", "win-a", "renamed");
  // The current identifier is unknown here and the legacy one belongs to the first node, so a
  // match can come only from HWIDLegacy.
  proto::EnrollRequest rejoinLegacy = invite("ops-admin", "win-new");
  rejoinLegacy.HWIDLegacy = "win-a";
  proto::EnrollRequest back = invite("", "win-a");
  back.Segment = "ops";
  // Previous names the node the machine claims to have been. The copy below keeps this claim but
  // changes the HWID, which shows that naming a node is not enough to get it back.
  back.Previous = first.node.id;
  proto::EnrollRequest backStranger = back;
  backStranger.HWID = "win-z";
  proto::EnrollRequest backNowhere = back;
  backNowhere.Segment = "gone";
  proto::EnrollRequest forgotten = invite("", "win-a");
  // Forgotten carries neither an invitation nor a segment, so the machine's identifiers are all
  // the store has to go by.
  forgotten.Forgotten = true;
  proto::EnrollRequest forgottenUnknown = invite("", "win-q");
  forgottenUnknown.Forgotten = true;
  proto::EnrollRequest forgottenNobody = invite("", "");
  forgottenNobody.Forgotten = true;
  // The cases share one store and run in this order. The wrong invitation and the empty request
  // both come from win-a, a machine the store knows, so recognition alone does not make up for a
  // bad or absent code.
  Case cases[] = {
      {"the same machine again keeps its node and its block", rejoin, 0, "rejoined", true,
       "blocked", ""},
      {"a legacy identifier matches too", rejoinLegacy, 0, "rejoined", true, "blocked", ""},
      {"let back in", back, 0, "let back in", true, "blocked", ""},
      {"another machine naming the node waits for approval", backStranger, 0, "asked back in",
       false, "pending", ""},
      {"unknown segment", backNowhere, 404, "", false, "",
       "there is no segment \"gone\" on this server"},
      {"forgotten and recognised", forgotten, 0, "recognised", true, "blocked", ""},
      {"forgotten and unknown", forgottenUnknown, 404, "", false, "",
       "this machine is not known to the server"},
      {"forgotten without identifiers", forgottenNobody, 400, "", false, "",
       "the request names no machine"},
      {"wrong invitation", invite("nope", "win-a"), 403, "", false, "",
       "the invitation code is not valid"},
      {"nothing to go on", invite("", "win-a"), 400, "", false, "",
       "the request carries no invitation code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store.Enroll(c.req);
    if (c.status != 0) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().status, c.status);
      EXPECT_EQ(r.error().message, c.err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->how, c.how);
    // Comparing the equality with sameNode checks both directions: a recognised machine keeps its
    // node, and a stranger must not be given it.
    EXPECT_EQ(r->node.id == first.node.id, c.sameNode);
    EXPECT_EQ(r->node.state, c.state);
    if (c.sameNode) {
      // Each enrolment issues a new token and retires the one before it.
      EXPECT_NE(r->node.token, oldToken);
      EXPECT_FALSE(store.ByToken(oldToken).has_value());
      // Carried to the next case, so that each accepted return is checked against the token issued
      // just before it and not only against the first one.
      oldToken = r->node.token;
      EXPECT_EQ(r->node.address, "10.78.0.1");
      EXPECT_EQ(r->node.name, c.req.Name);  // the machine's current name
    }
  }
}

TEST_F(StoreTest, ConfigListsTheOtherApprovedNodes) {
  auto a = *store.Enroll(invite("lab-auto", "win-a", "alpha"));
  auto b = *store.Enroll(invite("lab-auto", "win-b", "beta"));
  auto c = *store.Enroll(invite("lab-auto", "win-c", "gamma"));
  // Blocked so that gamma drops out of alpha's peer list. Alpha itself is left out too, which
  // leaves beta as the only peer of three nodes.
  store.Block(c.node.id, "no");
  auto cfg = store.ConfigFor(a.node.token);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->State, "approved");
  EXPECT_EQ(cfg->Segment, (proto::SegmentInfo{"lab", "Lab", "10.77.0.0/29", 29}));
  // The segment's spec sets neither value, so these are the defaults.
  EXPECT_EQ(cfg->MTU, 1400);
  EXPECT_EQ(cfg->PollSeconds, 5);
  ASSERT_EQ(cfg->Peers.size(), 1u);
  EXPECT_EQ(cfg->Peers[0],
            (proto::PeerInfo{b.node.id, "beta", "10.77.0.2", "02:00:0a:4d:00:02", false}));
  // A blocked node's token still gets a configuration; that is how the machine learns its state
  // and the reason. Only an unknown or empty token gets none.
  auto blocked = store.ConfigFor(c.node.token);
  EXPECT_EQ(blocked->State, "blocked");
  EXPECT_EQ(blocked->Reason, "no");
  EXPECT_FALSE(store.ConfigFor("not-a-token").has_value());
  EXPECT_FALSE(store.ConfigFor("").has_value());
}

TEST_F(StoreTest, SavesAndLoadsNodesTokensAndOffers) {
  auto a = *store.Enroll(invite("lab-auto", "win-a", "alpha"));
  auto c = *store.Enroll(invite("ops-admin", "win-c"));
  store.Block(c.node.id, "later");
  // Replaces the MAC derived from the address, so the check after loading shows that the reported
  // one was saved and not computed again.
  store.SetAdapter(a.node.id, "0a:0b:0c:0d:0e:0f", 1400, "1.0.78");
  store.SetOffer({"windows", "1.0.78", "/tmp/p.exe", "p.exe", 10, "c2ln"});
  std::string saved = store.SaveJson();

  Store loaded(store.Segments());
  // Starts at a value no count can have, so a 0 afterwards proves that LoadJson wrote it.
  int dropped = -1;
  ASSERT_FALSE(loaded.LoadJson(saved, &dropped));
  EXPECT_EQ(dropped, 0);
  auto la = loaded.ByToken(a.node.token);
  ASSERT_TRUE(la.has_value());
  EXPECT_EQ(la->mac, "0a:0b:0c:0d:0e:0f");
  EXPECT_EQ(la->version, "1.0.78");
  EXPECT_EQ(loaded.ByToken(c.node.token)->reason, "later");
  EXPECT_EQ(loaded.Offer("windows")->signature, "c2ln");
  auto next = loaded.Enroll(invite("lab-auto", "win-b"));
  EXPECT_EQ(next->node.id, "node-3");
  EXPECT_EQ(next->node.address, "10.77.0.2");

  // A state saved with a segment that is gone, or renumbered, loses that segment's nodes.
  Store fewer({seg("id=lab,cidr=10.99.0.0/24,invite=x")});
  ASSERT_FALSE(fewer.LoadJson(saved, &dropped));
  EXPECT_EQ(dropped, 2);
  EXPECT_TRUE(fewer.Nodes().empty());
}

// Each text is wrong in one way, and the expected message names the node at fault. In the pair
// sharing the token "t" that is node-2, the later one, since node-1 was unique when it was read.
TEST_F(StoreTest, RefusesADamagedStateFile) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"[]", "the state file does not hold an object"},
      {R"({"nodes": {}})", "\"nodes\" must be a list"},
      {R"({"nodes": [{"id": "n1", "token": "t", "segment": "lab", "address": "10.77.0.1"}]})",
       "node \"n1\": not a node identifier"},
      {R"({"nodes": [{"id": "node-1", "token": "t", "segment": "lab", "address": "10.77.0.1"},
                     {"id": "node-2", "token": "t", "segment": "lab", "address": "10.77.0.2"}]})",
       "node \"node-2\": its identifier or token is not unique"},
      {R"({"nodes": [{"id": "node-1", "segment": "lab", "address": "10.77.0.1"}]})",
       "node \"node-1\": it has no token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(store.LoadJson(c.text).Message(), c.err);
  }
}

}  // namespace
}  // namespace orv::devserver
