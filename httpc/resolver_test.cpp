// The resolver's order (literal, localhost, hosts file, name server), its
// single lookup per name, the TTL and its bounds, serve-stale with the
// renewal behind, the failure texts and the bounds on names and lookups,
// with a fake wire and a fake clock. Then the UDP wire against a scripted
// name server on loopback, hostile replies included.
#include "httpc/resolver.hpp"

#include <filesystem>
#include <fstream>
#include <map>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

namespace httpc {
namespace {

using namespace std::chrono_literals;
using Clock = Resolver::Clock;
using Texts = std::vector<std::string>;

// Keeps the order of the addresses, so a comparison checks the order as well as the set.
Texts texts(const Addresses& as) {
  Texts out;
  for (const auto& a : as) out.push_back(a.to_string());
  return out;
}

// Each text must be a valid IP literal: the parse result is dereferenced unchecked.
Addresses addrs(std::initializer_list<const char*> list) {
  Addresses out;
  for (const char* t : list) out.push_back(*parseIpLiteral(t));
  return out;
}

// Records what is asked; the test decides when and how each lookup ends.
class FakeWire final : public LookupWire {
 public:
  struct Asked {
    std::string name;
    Done done;
  };
  // The list belongs to the fixture and is held by reference, so what was asked can still be read
  // after the resolver and its wire are gone.
  explicit FakeWire(std::vector<Asked>& asked) : asked_(asked) {}
  // Only stores the callback, which keeps LookupWire's rule that done is never called from inside
  // ask.
  void ask(const dns::Name& name, Done done) override { asked_.push_back(Asked{name.text(), std::move(done)}); }

 private:
  std::vector<Asked>& asked_;
};

// The resolver is declared after the list, the clock and the path because make() uses them. It is
// therefore destroyed before them too, while the references it holds are still good.
class ResolverTest : public testing::Test {
 protected:
  std::vector<FakeWire::Asked> asked;
  // Well past the clock's zero, so a default retryAt lies in the past and doesn't hold back the
  // first renewal.
  Clock::time_point now = Clock::time_point{} + 1000h;
  // The test's name is part of the path, so tests running side by side in separate processes don't
  // write each other's hosts file.
  std::filesystem::path hosts = std::filesystem::temp_directory_path() /
                                ("brelvane-resolver-hosts-" +
                                 std::to_string(testing::UnitTest::GetInstance()->random_seed()) + "-" +
                                 testing::UnitTest::GetInstance()->current_test_info()->name());
  std::unique_ptr<Resolver> resolver = make();

  std::unique_ptr<Resolver> make(bool withWire = true) {
    Resolver::Settings s;
    s.hostsFile = hosts.native();
    s.server = "127.0.0.2:53";
    // Given even when there is a wire; the resolver reads it only when there is none.
    s.serverError = "no name server to ask";
    // Reads the fixture's `now` on each call, so a test moves time by changing that member.
    s.now = [this] { return now; };
    return std::make_unique<Resolver>(withWire ? std::make_unique<FakeWire>(asked) : nullptr, std::move(s));
  }
  // Tests that wrote no hosts file end here too: removing a missing path is not an error.
  void TearDown() override { std::filesystem::remove(hosts); }
  // Each call replaces the whole file, and the stream's destructor flushes it before the next
  // resolve reads it.
  void writeHosts(const std::string& text) {
    std::ofstream out(hosts, std::ios::binary);
    out << text;
  }

  // One call: the addresses or error text it gave, now or once its lookup ended.
  struct Call {
    // Tells an answer that came with resolve's return from one that needs a lookup; `called` turns
    // true in both cases.
    bool later = false;
    bool called = false;
    std::string err;
    Texts got;
  };
  // The callback shares ownership of the record, so it can be called after the test has dropped
  // its own pointer. An immediate answer is written into the same fields, and tests read both
  // kinds alike.
  std::shared_ptr<Call> resolve(const std::string& host) {
    auto c = std::make_shared<Call>();
    auto r = resolver->resolve(host, [c](base::Result<Addresses> res) {
      EXPECT_FALSE(c->called) << "called twice";
      c->called = true;
      if (res) c->got = texts(*res.value);
      c->err = res.err.text;
    });
    c->later = r.later;
    if (!r.later) {
      c->called = true;
      if (r.now) c->got = texts(*r.now.value);
      c->err = r.now.err.text;
    }
    return c;
  }
  // `i` counts lookups in the order they were asked, not names. The callback is moved out before
  // it is called because a waiter may resolve another name, which can grow `asked` and move its
  // elements.
  void answer(std::size_t i, Addresses as, std::chrono::seconds ttl = 300s) {
    auto done = std::move(asked.at(i).done);
    done(LookupResult{std::move(as), ttl, {}});
  }
  // An empty address list is what makes landed treat the result as a failure; the TTL of 0 is not
  // read then.
  void fail(std::size_t i, const char* cause) {
    auto done = std::move(asked.at(i).done);
    done(LookupResult{{}, 0s, cause});
  }
};

TEST_F(ResolverTest, LiteralsAndLocalhostNeedNoLookupNorHostsFile) {
  // The file gives localhost another address, so a loopback answer below shows that the file was
  // not used.
  writeHosts("192.0.2.99 localhost sub.localhost\n");
  struct {
    const char* host;
    Texts want;
  } rows[] = {{"192.0.2.1", {"192.0.2.1"}},
              {"2001:db8::5", {"2001:db8::5"}},
              {"localhost", {"::1", "127.0.0.1"}},
              {"LocalHost.", {"::1", "127.0.0.1"}},
              {"a.b.localhost", {"::1", "127.0.0.1"}}};
  for (const auto& row : rows) {
    auto c = resolve(row.host);
    EXPECT_FALSE(c->later) << row.host;
    EXPECT_EQ(c->got, row.want) << row.host;
  }
  // None of the rows reached the wire, the literals included.
  EXPECT_TRUE(asked.empty());
}

TEST_F(ResolverTest, OneLookupPerNameSharedByEveryWaiter) {
  // The two spellings differ in case and in the final dot, yet become one key and so one flight;
  // only other.test adds a second lookup.
  auto a = resolve("Cloud.Test");
  auto b = resolve("cloud.test.");
  auto other = resolve("other.test");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].name, "cloud.test.");
  EXPECT_TRUE(a->later && b->later && !a->called && !b->called);
  // One answer ends the flight and calls both of its waiters, while the flight of the other name
  // stays open.
  answer(0, addrs({"2001:db8::1", "192.0.2.1"}));
  EXPECT_EQ(a->got, (Texts{"2001:db8::1", "192.0.2.1"}));
  EXPECT_EQ(b->got, a->got);
  EXPECT_FALSE(other->called);
  // Known now: at once, no second lookup.
  auto c = resolve("cloud.test");
  EXPECT_FALSE(c->later);
  EXPECT_EQ(c->got, a->got);
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(ResolverTest, AWaiterThatResolvesAgainFromItsCallbackIsAnsweredAtOnce) {
  std::shared_ptr<Call> inner;
  // The inner call runs while the outer answer is being delivered. landed has stored the addresses
  // and taken the flight out by then, so the name is found in kept_ and no new lookup begins.
  auto r = resolver->resolve("cloud.test", [&](base::Result<Addresses>) { inner = resolve("cloud.test"); });
  ASSERT_TRUE(r.later);
  answer(0, addrs({"192.0.2.1"}));
  ASSERT_TRUE(inner);
  EXPECT_FALSE(inner->later);
  EXPECT_EQ(inner->got, Texts{"192.0.2.1"});
}

TEST_F(ResolverTest, KeptForItsTtlWithinTheBounds) {
  struct {
    std::chrono::seconds ttl;
    std::chrono::seconds kept;
  } rows[] = {{0s, kTtlFloor}, {120s, 120s}, {std::chrono::seconds(7 * 86400), kTtlCeiling}};
  for (const auto& row : rows) {
    asked.clear();
    // A new resolver knows no names, and the cleared list makes index 0 this row's first lookup.
    resolver = make();
    (void)resolve("cloud.test");
    answer(0, addrs({"192.0.2.1"}), row.ttl);
    // One second before the expiry the answer is fresh and nothing is asked. For the first row
    // that is 29 s after the answer.
    now += row.kept - 1s;
    (void)resolve("cloud.test");
    EXPECT_EQ(asked.size(), 1u) << "TTL " << row.ttl.count();
    // Now one second past the expiry: the old address still comes at once, and the second lookup
    // is its renewal.
    now += 2s;
    auto stale = resolve("cloud.test");
    EXPECT_FALSE(stale->later);
    EXPECT_EQ(stale->got, Texts{"192.0.2.1"});
    EXPECT_EQ(asked.size(), 2u) << "TTL " << row.ttl.count() << ": no renewal";
  }
}

TEST_F(ResolverTest, StaleAnswerServedAtOnceWhileTheRenewalRunsBehind) {
  (void)resolve("cloud.test");
  answer(0, addrs({"192.0.2.1"}), 60s);
  // The answer ran out a second ago. The first call starts the renewal; the second finds that
  // flight in the table and only takes the stale address.
  now += 61s;
  auto a = resolve("cloud.test");
  auto b = resolve("cloud.test");
  EXPECT_FALSE(a->later);
  EXPECT_FALSE(b->later);
  EXPECT_EQ(a->got, Texts{"192.0.2.1"});
  ASSERT_EQ(asked.size(), 2u) << "one renewal for both";
  // No one waits on this flight, so its result shows only in what the next resolve returns.
  answer(1, addrs({"192.0.2.2"}), 60s);
  EXPECT_EQ(resolve("cloud.test")->got, Texts{"192.0.2.2"});
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(ResolverTest, FailedRenewalKeepsTheLastGoodAndRetriesLater) {
  (void)resolve("cloud.test");
  answer(0, addrs({"192.0.2.1"}), 60s);
  now += 61s;
  (void)resolve("cloud.test");
  ASSERT_EQ(asked.size(), 2u);
  // The failure comes at 61 s, counted from the first answer, and sets the next try for 91 s. The
  // checks below run at 90 s, with no lookup, and at 92 s, with the third.
  fail(1, "i/o timeout");
  // Still the last good, with no new lookup until the recheck time.
  now += kStaleRetry - 1s;
  EXPECT_EQ(resolve("cloud.test")->got, Texts{"192.0.2.1"});
  EXPECT_EQ(asked.size(), 2u);
  now += 2s;
  EXPECT_EQ(resolve("cloud.test")->got, Texts{"192.0.2.1"});
  EXPECT_EQ(asked.size(), 3u);
  // Past the serve-stale limit the name is unknown again: a waiter gets
  // the lookup's failure.
  fail(2, "i/o timeout");
  // The answer expired at 60 s and may be served for 24 h after that. It is now 24 h and 92 s, so
  // the entry is dropped and the caller has to wait for the lookup.
  now += kServeStaleFor;
  auto c = resolve("cloud.test");
  EXPECT_TRUE(c->later);
  fail(3, "i/o timeout");
  EXPECT_EQ(c->err, "lookup cloud.test via 127.0.0.2:53: i/o timeout");
}

TEST_F(ResolverTest, WaitersOfAFailedLookupGetTheTextWithHostServerAndCause) {
  auto a = resolve("cloud.test");
  auto b = resolve("CLOUD.test");
  // The error names the host by its key, so the caller who wrote CLOUD.test reads the same
  // lower-case text as the other.
  fail(0, "no such host");
  EXPECT_TRUE(a->got.empty());
  EXPECT_EQ(a->err, "lookup cloud.test via 127.0.0.2:53: no such host");
  EXPECT_EQ(b->err, a->err);
  // Failures are not kept: the next opening asks again.
  EXPECT_TRUE(resolve("cloud.test")->later);
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(ResolverTest, HostsFileBeforeTheNameServerAndReadAgainAfterItsTime) {
  writeHosts("192.0.2.7 cloud.test\n");
  auto a = resolve("cloud.test");
  EXPECT_FALSE(a->later);
  EXPECT_EQ(a->got, Texts{"192.0.2.7"});
  // The change isn't seen at 29 s, as the entry is kept for 30 s. At 31 s it has expired, and
  // since hosts entries are never served stale the file is read again.
  writeHosts("192.0.2.8 cloud.test\n");
  now += kHostsKept - 1s;
  EXPECT_EQ(resolve("cloud.test")->got, Texts{"192.0.2.7"});
  now += 2s;
  EXPECT_EQ(resolve("cloud.test")->got, Texts{"192.0.2.8"});
  // The entry removed: a removed hosts entry is not served stale.
  writeHosts("# nothing\n");
  // With the line gone the name falls through to the wire, which makes this the first lookup of
  // the test.
  now += kHostsKept + 1s;
  EXPECT_TRUE(resolve("cloud.test")->later);
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(ResolverTest, HostsEntryAddedIsSeenWhenTheAnswerRunsOut) {
  (void)resolve("cloud.test");
  answer(0, addrs({"192.0.2.1"}), 60s);
  // Written after the name server's answer was kept, so it has no effect until that answer runs
  // out. The stale branch reads the hosts file before it would start a renewal, which is why the
  // count stays at one.
  writeHosts("192.0.2.9 cloud.test\n");
  now += 61s;
  EXPECT_EQ(resolve("cloud.test")->got, Texts{"192.0.2.9"});
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(ResolverTest, NamesKeptAreBounded) {
  // One name more than the table holds: with a limit of 16, adding h16 pushes out h0.
  for (std::size_t i = 0; i <= kNamesKept; ++i) {
    // Gives each name its own time of use, so that which one is oldest is not left to a tie. The
    // whole loop takes 17 s, well within the 300 s TTL.
    now += 1s;
    (void)resolve("h" + std::to_string(i) + ".test");
    answer(i, addrs({"192.0.2.1"}));
  }
  // The least recently used (the first) was let go; the rest are known.
  for (std::size_t i = 1; i <= kNamesKept; ++i) EXPECT_FALSE(resolve("h" + std::to_string(i) + ".test")->later) << i;
  EXPECT_TRUE(resolve("h0.test")->later);
}

TEST_F(ResolverTest, LookupsAtOnceAreBounded) {
  // None of these is answered, so each holds its place in flights_ and the table is full after the
  // loop.
  for (std::size_t i = 0; i < kLookupsAtOnce; ++i) EXPECT_TRUE(resolve("h" + std::to_string(i) + ".test")->later);
  auto over = resolve("one-more.test");
  EXPECT_FALSE(over->later);
  EXPECT_EQ(over->err, "lookup one-more.test via 127.0.0.2:53: too many lookups at once");
  // Ending one flight frees a place, and the name refused just before can now be looked up.
  answer(0, addrs({"192.0.2.1"}));
  EXPECT_TRUE(resolve("one-more.test")->later);
}

TEST_F(ResolverTest, NoWireOrNoDnsNameFailsAtOnce) {
  // The wire is null here, so the cause in the text is the serverError from the settings.
  resolver = make(false);
  auto c = resolve("cloud.test");
  EXPECT_FALSE(c->later);
  EXPECT_EQ(c->err, "lookup cloud.test via 127.0.0.2:53: no name server to ask");
  resolver = make();
  // The empty label between the dots makes lookupName fail, so the wire is never asked.
  auto bad = resolve("a..b");
  EXPECT_FALSE(bad->later);
  EXPECT_EQ(bad->err, "lookup a..b via 127.0.0.2:53: invalid host name");
}

TEST_F(ResolverTest, DestroyedWithALookupInFlightCallsNobody) {
  auto a = resolve("cloud.test");
  // Taken out and called after the resolver is gone, as a late wire would. The callback holds a
  // weak reference to the resolver's token and returns when it has expired, without using the dead
  // object.
  auto done = std::move(asked.at(0).done);
  resolver.reset();
  done(LookupResult{addrs({"192.0.2.1"}), 60s, {}});
  EXPECT_FALSE(a->called);
}

// ---- the UDP wire against a scripted name server on loopback ----------

// A name server on 127.0.0.1 on the test's loop: for each query it sends
// what `script` returns (any number of datagrams, hostile ones too).
class ScriptedServer {
 public:
  using Script = std::function<std::vector<std::string>(const dns::Message& q)>;
  // Port 0 lets the system choose a free one, and addr() reads it back from the socket. The
  // handler keeps `this`, so the server must stay in place while the loop runs.
  ScriptedServer(asio::io_context& io, Script s)
      : sock_(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), script_(std::move(s)) {
    receive();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(sock_.local_endpoint().port()); }
  // Counts each datagram received; `ids` gets an entry only for those that decode as a DNS
  // message.
  int queries = 0;
  std::vector<std::uint16_t> ids;

 private:
  void receive() {
    sock_.async_receive_from(asio::buffer(buf_), peer_, [this](const asio::error_code& ec, std::size_t n) {
      // Ends the chain of receives, for instance when the socket is closed.
      if (ec) return;
      ++queries;
      auto q = dns::decode(std::string_view(buf_, n));
      if (q) {
        ids.push_back(q.value->id);
        // The replies go out one after another before the next receive is armed, so peer_ still
        // names the sender of this query.
        for (const std::string& d : script_(*q.value)) {
          asio::error_code ignored;
          sock_.send_to(asio::buffer(d), peer_, 0, ignored);
        }
      }
      // Armed only once the query is dealt with: a single buffer and a single peer serve all
      // receives.
      receive();
    });
  }
  asio::ip::udp::socket sock_;
  Script script_;
  char buf_[2048];
  asio::ip::udp::endpoint peer_;
};

std::string replyTo(const dns::Message& q, const std::function<void(dns::Message&)>& edit = {}) {
  dns::Message m;
  m.id = q.id;
  m.flags = dns::flag::qr | dns::flag::rd | dns::flag::ra;
  m.question = q.question;
  const auto& qq = q.question.at(0);
  if (qq.qtype == dns::type::A) {
    // The length is given because the address contains zero bytes, which would otherwise end the
    // string early.
    m.answer.push_back(dns::Record{qq.name, qq.qtype, 1, 120, std::string("\x7f\x00\x00\x05", 4)});
  } else {
    std::string v6(16, '\0');
    v6[15] = 5;
    m.answer.push_back(dns::Record{qq.name, qq.qtype, 1, 60, v6});
  }
  if (edit) edit(m);
  std::string w;
  // encode returns an error that is false when all went well.
  EXPECT_FALSE(dns::encode(m, w));
  return w;
}

struct WireOutcome {
  bool called = false;
  LookupResult result;
  // Measured from just before ask to the callback; it stays zero if the callback never ran.
  Clock::duration took{};
};

// Runs one lookup to its end on the caller's loop. The callback writes to a local by reference,
// which holds because the wire is destroyed on return and calls nobody afterwards.
WireOutcome runWire(asio::io_context& io, const std::string& server, const char* host) {
  auto wire = makeUdpLookupWire(io, server);
  EXPECT_TRUE(wire) << wire.err.text;
  WireOutcome out;
  const auto start = Clock::now();
  (*wire.value)->ask(*lookupName(host).value, [&](LookupResult r) {
    out.called = true;
    out.result = std::move(r);
    out.took = Clock::now() - start;
  });
  // Checked before the loop has run at all, so a true value could only come from ask itself.
  EXPECT_FALSE(out.called) << "called from inside ask";
  // Gives up after 400 turns of 10 ms, about 4 s, which leaves room for the 2 s lookup timeout.
  // The server's pending receive keeps the loop supplied with work.
  for (int i = 0; i < 400 && !out.called; ++i) io.run_for(10ms);
  return out;
}

TEST(UdpWire, BothFamiliesAfterHostileDatagramsAreDropped) {
  asio::io_context io;
  // Both queries get the same five datagrams, and only the last is a proper reply. Accepting or
  // failing on an earlier one would change the addresses, the TTL or the cause.
  ScriptedServer server(io, [](const dns::Message& q) {
    std::vector<std::string> out;
    // Flips two bits of the ID, so it can't equal the one that was sent.
    out.push_back(replyTo(q, [](dns::Message& m) { m.id ^= 0x0101; }));  // another ID
    out.push_back(replyTo(q, [](dns::Message& m) { m.question[0].name = *dns::Name::fromText("evil.test.").value; }));
    out.push_back(std::string("\x01\x02\x03", 3));  // short
    // Begins with a valid reply, so its length is what sets it apart: the added 600 bytes alone
    // exceed the 512 that plain DNS over UDP allows.
    out.push_back(replyTo(q) + std::string(600, 'x'));  // longer than any reply without EDNS
    out.push_back(replyTo(q));
    return out;
  });
  const WireOutcome o = runWire(io, server.addr(), "cloud.test");
  ASSERT_TRUE(o.called);
  // IPv6 comes first, and the TTL is the lower of the two, 60 s from AAAA against 120 s from A.
  EXPECT_EQ(texts(o.result.addrs), (Texts{"::5", "127.0.0.5"}));
  EXPECT_EQ(o.result.ttl, 60s);
  EXPECT_EQ(server.queries, 2);
  ASSERT_EQ(server.ids.size(), 2u);
  // The A and AAAA queries carry IDs of their own.
  EXPECT_NE(server.ids[0], server.ids[1]);
  // Well under the 2 s timeout, so the dropped datagrams did not hold up the result.
  EXPECT_LT(o.took, 1s);
}

TEST(UdpWire, AMissingFamilyIsWaitedForOnlyTheResolutionDelay) {
  asio::io_context io;
  ScriptedServer server(io, [](const dns::Message& q) {
    // The server stays silent for this family alone, so the wire has one answer and must decide
    // how long to wait for the other.
    if (q.question.at(0).qtype == dns::type::AAAA) return std::vector<std::string>{};  // dropped
    return std::vector<std::string>{replyTo(q)};
  });
  const WireOutcome o = runWire(io, server.addr(), "cloud.test");
  ASSERT_TRUE(o.called);
  EXPECT_EQ(texts(o.result.addrs), Texts{"127.0.0.5"});
  // At least 50 ms shows that the other family was given its chance; less than 550 ms shows that
  // the full 2 s timeout was not waited out.
  EXPECT_GE(o.took, kResolutionDelay);
  EXPECT_LT(o.took, kResolutionDelay + 500ms);
}

TEST(UdpWire, SilentServerTimesOutAndNoSuchHostIsSaid) {
  asio::io_context io;
  ScriptedServer silent(io, [](const dns::Message&) { return std::vector<std::string>{}; });
  const WireOutcome t = runWire(io, silent.addr(), "cloud.test");
  ASSERT_TRUE(t.called);
  EXPECT_EQ(t.result.cause, "i/o timeout");
  // With no reply from either family there is nothing to shorten the wait, so the lookup takes the
  // whole 2 s.
  EXPECT_GE(t.took, kLookupTimeout);
  EXPECT_LT(t.took, kLookupTimeout + 1s);

  ScriptedServer nx(io, [](const dns::Message& q) {
    return std::vector<std::string>{replyTo(q, [](dns::Message& m) {
      m.rcode = dns::rcode::nxDomain;
      // The answers are cleared as well, because replyTo has already put an address in.
      m.answer.clear();
    })};
  });
  const WireOutcome n = runWire(io, nx.addr(), "cloud.test");
  ASSERT_TRUE(n.called);
  EXPECT_EQ(n.result.cause, "no such host");
  // A negative answer for both families ends the lookup at once instead of running into the
  // timeout.
  EXPECT_LT(n.took, 1s);
}

TEST(UdpWire, ServerTextMustBeAnAddressAndPort) {
  asio::io_context io;
  for (const char* ok : {"127.0.0.2:53", "[::1]:5353"}) EXPECT_TRUE(makeUdpLookupWire(io, ok)) << ok;
  // In turn: nothing, no port, a name, port 0, a port above 65535, IPv6 without brackets, brackets
  // without a port, no colon after the bracket, and a port that isn't all digits.
  for (const char* bad : {"", "127.0.0.2", "dns.test:53", "127.0.0.2:0", "127.0.0.2:65536", "::1:53", "[::1]", "[::1]53",
                          "127.0.0.2:5x"}) {
    auto w = makeUdpLookupWire(io, bad);
    EXPECT_FALSE(w) << bad;
    if (!w) {
      EXPECT_EQ(w.err.text, "the name server must be an IP address and port");
    }
  }
}

TEST(UdpWire, DestroyedWithALookupInFlightCallsNobody) {
  asio::io_context io;
  ScriptedServer silent(io, [](const dns::Message&) { return std::vector<std::string>{}; });
  // Declared outside the block, so the reference in the callback would still be valid if it were
  // called after the wire's end.
  bool called = false;
  {
    auto wire = makeUdpLookupWire(io, silent.addr());
    (*wire.value)->ask(*lookupName("cloud.test").value, [&](LookupResult) { called = true; });
    // Lets the lookup get under way; 50 ms is far from the 2 s timeout, so it is still open when
    // the block ends and destroys the wire.
    io.run_for(50ms);
  }
  // Gives handlers left over from the destroyed wire time to run, which is when a wrong call would
  // show.
  io.run_for(100ms);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace httpc
