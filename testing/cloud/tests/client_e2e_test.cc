// The client library against the stand-in cloud over TLS on loopback: the whole road from
// NewClient and ListTamriks through NewTamrikClient, ExecuteScript and Stream to a muxer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "ovapi/client.h"
#include "ovapi/errdefs/errdefs.h"
#include "ovapi/proto/register.h"
#include "ovapi/tamrik.h"
#include "runtime/grpc/status.h"
#include "testing/cloud/server.h"

namespace tc = standin;

namespace {

using tc::stockcloud::ClusterStatus;
using tc::stockpb::DataType;

// Collects every table and its rows as text.
class collectingMuxer : public ovapi::TableMuxer {
 public:
  // One table as the muxer saw it: its metadata, each record as a row of printed values, and
  // whether its handler got HandleDone.
  struct Table {
    ovapi::types::TableMetadata md;
    std::vector<std::vector<std::string>> rows;
    bool done = false;
  };

  // Writes into the Table it was made for; HandleInit ignores the metadata because AcceptTable has
  // already stored it.
  class handler : public ovapi::TableRecordHandler {
   public:
    explicit handler(Table* t) : t_(t) {}
    ovrt::Error HandleInit(const ovrt::Context&, ovapi::types::TableMetadata) override { return nullptr; }
    ovrt::Error HandleRecord(const ovrt::Context&, const ovapi::types::Record& r) override {
      auto& row = t_->rows.emplace_back();
      for (const auto& d : r.Data) row.push_back(d ? d->String() : "<none>");
      return nullptr;
    }
    ovrt::Error HandleDone(const ovrt::Context&) override {
      t_->done = true;
      return nullptr;
    }

   private:
    Table* t_;
  };

  ovrt::Result<std::shared_ptr<ovapi::TableRecordHandler>> AcceptTable(const ovrt::Context&,
                                                                       ovapi::types::TableMetadata md) override {
    // Tables are held by unique_ptr so a handler's Table pointer stays valid while the vector
    // grows.
    tables.push_back(std::make_unique<Table>());
    tables.back()->md = md;
    // Only the first table sets the promise, since a second set_value on it would throw.
    if (tables.size() == 1) firstTable.set_value();
    return {std::make_shared<handler>(tables.back().get()), nullptr};
  }

  std::vector<std::unique_ptr<Table>> tables;
  std::promise<void> firstTable;  // set when the first table is announced
};

class CloudTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ovproto::RegisterAll();
    tc::TrustedTestCert();
  }

  // Replaces any previous cloud, whose destructor shuts it down.
  void start(tc::Scenario s) {
    cloud_ = std::make_unique<tc::StandInCloud>(std::move(s));
    ASSERT_EQ(cloud_->Start(tc::TrustedTestCert()), nullptr);
  }

  // The default key "key-1" is the one the keyed scenarios here require.
  std::shared_ptr<ovapi::Client> client(std::string key = "key-1") {
    auto [c, err] = ovapi::NewClient(ctx_, {ovapi::WithAPIKey(key), ovapi::WithCloudAddr(cloud_->Address())});
    EXPECT_EQ(err, nullptr) << ovrt::Text(err);
    return c;
  }

  ovrt::Context ctx_;
  std::unique_ptr<tc::StandInCloud> cloud_;
};

// A table of every column type, in two batches, then statistics.
std::vector<tc::Step> everyTypeTable() {
  // Two batches of 2 and 1 rows give 3 rows. The Add* calls follow the column order given to Meta,
  // and only the second batch has eos set, which ends the table.
  std::vector<tc::Step> steps;
  steps.push_back(tc::Meta("t1", "every_type",
                           {{"time_", tc::stockpb::TIME64NS, tc::stockpb::ST_TIME_NS},
                            {"pod", tc::stockpb::STRING, tc::stockpb::ST_POD_NAME},
                            {"cpu", tc::stockpb::FLOAT64},
                            {"n", tc::stockpb::INT64},
                            {"ok", tc::stockpb::BOOLEAN},
                            {"upid", tc::stockpb::UINT128}}));
  tc::Step b1 = tc::Batch("t1", 2, false);
  tc::AddTimes(b1, {0, 1500000000});
  tc::AddStrings(b1, {"web-1", "db-0"});
  tc::AddFloats(b1, {0.5, -2});
  tc::AddInt64s(b1, {7, -9});
  tc::AddBools(b1, {true, false});
  tc::AddUInt128s(b1, {{1, 2}, {0, 0}});
  steps.push_back(b1);
  tc::Step b2 = tc::Batch("t1", 1, true);
  // The second batch holds edge values: a negative time, an empty string, a large float, INT64_MIN
  // and the all-ones 128-bit value.
  tc::AddTimes(b2, {-1});
  tc::AddStrings(b2, {""});
  tc::AddFloats(b2, {1e20});
  tc::AddInt64s(b2, {INT64_MIN});
  tc::AddBools(b2, {true});
  tc::AddUInt128s(b2, {{UINT64_MAX, UINT64_MAX}});
  steps.push_back(b2);
  // These figures, 10 bytes and 3 records, are what WholeRoad reads back as BytesProcessed and
  // RecordsProcessed.
  steps.push_back(tc::Stats(10, 3, 100, 20));
  return steps;
}

TEST_F(CloudTest, ListTamriks) {
  tc::Scenario s;
  s.apiKey = "key-1";
  s.clusters = {tc::Cluster(1, 2, "alpha", tc::stockcloud::CS_HEALTHY, "1.2.3"),
                tc::Cluster(3, 4, "beta", tc::stockcloud::CS_CONNECTED),
                tc::Cluster(5, 6, "gamma", tc::stockcloud::CS_DISCONNECTED),
                tc::Cluster(7, 8, "delta", tc::stockcloud::CS_UPDATING),
                tc::Cluster(9, 10, "eps", tc::stockcloud::CS_DEGRADED),
                tc::Cluster(11, 12, "zeta", tc::stockcloud::CS_UNHEALTHY)};
  // A cluster with no id, no version, and a status outside the enum.
  tc::stockcloud::ClusterInfo noID;
  noID.set_cluster_name("no-id");
  noID.set_status(static_cast<ClusterStatus>(42));
  s.clusters.push_back(noID);
  start(s);

  auto [list, err] = client()->ListTamriks(ctx_);
  ASSERT_EQ(err, nullptr) << ovrt::Text(err);
  // IDs print the high bits as the first 16 hex digits and the low bits as the last 16, e.g. (9,
  // 10) gives ...0009-0000-00000000000a. CS_CONNECTED, CS_UPDATING and the unknown status 42 all
  // read as "Unknown", and "0.1.0" is the version the clusters built without one carry.
  struct Want {
    std::string name, id, status, version;
  } want[] = {
      {"alpha", "00000000-0000-0001-0000-000000000002", "Healthy", "1.2.3"},
      {"beta", "00000000-0000-0003-0000-000000000004", "Unknown", "0.1.0"},
      {"gamma", "00000000-0000-0005-0000-000000000006", "Disconnected", "0.1.0"},
      {"delta", "00000000-0000-0007-0000-000000000008", "Unknown", "0.1.0"},
      {"eps", "00000000-0000-0009-0000-00000000000a", "Degraded", "0.1.0"},
      {"zeta", "00000000-0000-000b-0000-00000000000c", "Unhealthy", "0.1.0"},
      {"no-id", "00000000-0000-0000-0000-000000000000", "Unknown", ""},
  };
  ASSERT_EQ(list.size(), std::size(want));
  for (size_t i = 0; i < list.size(); i++) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(list[i].Name, want[i].name);
    EXPECT_EQ(list[i].ID, want[i].id);
    EXPECT_EQ(list[i].Status, want[i].status);
    EXPECT_EQ(list[i].Version, want[i].version);
  }
  // ListTamriks makes one call and asks for every cluster rather than one id.
  auto calls = cloud_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].clusterRequest.has_id());
}

TEST_F(CloudTest, CallMetadata) {
  struct Case {
    std::string name, key;
    std::multimap<std::string, std::string> want;
  } cases[] = {
      {"with key", "key-1", {{"orvane-api-client", "ovapi-cpp"}, {"orvane-api-key", "key-1"}}},
      {"empty key", "", {{"orvane-api-client", "ovapi-cpp"}}},
  };
  // The scenario sets no apiKey, so both cases pass the key check, and the log shows only what the
  // client sent.
  start(tc::Scenario{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = client(c.key);
    ASSERT_EQ(cl->ListTamriks(ctx_).second, nullptr);
    auto [tk, err] = cl->NewTamrikClient(ctx_, "cluster");
    ASSERT_EQ(err, nullptr);
    // With no script entries, the call ends at once with OK and no messages, so Stream returns no
    // error.
    auto [res, err2] = tk->ExecuteScript(ctx_, "x", nullptr);
    ASSERT_EQ(err2, nullptr);
    EXPECT_EQ(res->Stream(), nullptr);
    // Calls accumulate across cases, so each case checks the last two: the cluster list and the
    // script call, whose metadata must match. With an empty key, no orvane-api-key entry is sent
    // at all.
    auto calls = cloud_->Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2].metadata, c.want);
    EXPECT_EQ(calls[calls.size() - 1].metadata, c.want);
  }
}

TEST_F(CloudTest, EmptyClusterListAndLaterAddressWins) {
  start(tc::Scenario{});
  // The first address, port 1, is never contacted, because a later WithCloudAddr replaces an
  // earlier one.
  auto [c, err] = ovapi::NewClient(ctx_, {ovapi::WithCloudAddr("127.0.0.1:1"), ovapi::WithCloudAddr(cloud_->Address())});
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(c->CloudAddr(), cloud_->Address());
  auto [list, err2] = c->ListTamriks(ctx_);
  EXPECT_EQ(err2, nullptr) << ovrt::Text(err2);
  EXPECT_TRUE(list.empty());
}

TEST_F(CloudTest, DefaultAddress) {
  // Without options, the client points at the public cloud and uses TLS; no call is made here.
  auto [c, err] = ovapi::NewClient(ctx_);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(c->CloudAddr(), "cloud.orvane.io:443");
  EXPECT_TRUE(c->UseEncryption());
}

TEST_F(CloudTest, UnreachableCloudFailsAtTheFirstCall) {
  // A freed loopback port, where a connection is refused.
  const std::string addr = "127.0.0.1:" + std::to_string(tc::FreeLoopbackPort());
  auto [c, err] = ovapi::NewClient(ctx_, {ovapi::WithCloudAddr(addr)});
  ASSERT_EQ(err, nullptr) << "NewClient must not contact the cloud";
  auto [tk, err1] = c->NewTamrikClient(ctx_, "cluster");
  ASSERT_EQ(err1, nullptr);
  auto [list, err2] = c->ListTamriks(ctx_);
  EXPECT_EQ(ovrt::Code(err2), grpc::StatusCode::UNAVAILABLE) << ovrt::Text(err2);
  EXPECT_TRUE(list.empty());
  // A script call waits for the connection: its failure is ExecuteScript's own error.
  auto [res, err3] = tk->ExecuteScript(ctx_, "s", nullptr);
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(ovrt::Code(err3), grpc::StatusCode::UNAVAILABLE) << ovrt::Text(err3);
  // The error text names the address that was tried.
  EXPECT_NE(ovrt::Text(err3).find(addr), std::string::npos) << ovrt::Text(err3);
}

// A cloud whose TCP port accepts connections but never answers the TLS handshake: the wait for
// the connection ends with the caller's context.
TEST_F(CloudTest, ConnectionWaitEndsWithTheContext) {
  // A raw socket that listens but never accepts or answers. The kernel completes TCP connects up
  // to the backlog, so the client gets a connection whose TLS handshake never finishes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  auto [c, err] = ovapi::NewClient(ctx_, {ovapi::WithCloudAddr("127.0.0.1:" + std::to_string(ntohs(a.sin_port)))});
  ASSERT_EQ(err, nullptr);
  auto [tk, err1] = c->NewTamrikClient(ctx_, "cluster");
  ASSERT_EQ(err1, nullptr);

  // A 300 ms timeout ends the wait as DEADLINE_EXCEEDED.
  auto [dctx, cancelD] = ovrt::WithTimeout(ctx_, std::chrono::milliseconds(300));
  auto [res, err2] = tk->ExecuteScript(dctx, "s", nullptr);
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(ovrt::Code(err2), grpc::StatusCode::DEADLINE_EXCEEDED) << ovrt::Text(err2);

  // A context cancelled after 100 ms by another thread ends the wait as CANCELLED.
  auto [cctx, cancelC] = ovrt::WithCancel(ctx_);
  auto later = std::async(std::launch::async, [&, cancel = cancelC] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto [res2, err3] = tk->ExecuteScript(cctx, "s", nullptr);
  EXPECT_EQ(res2, nullptr);
  EXPECT_EQ(ovrt::Code(err3), grpc::StatusCode::CANCELLED) << ovrt::Text(err3);
  // Joins the cancelling thread before the socket is closed.
  later.get();
  cancelD();
  ::close(fd);
}

// Every client opens a connection of its own, also when the clients are alike; the calls of one
// client share its connection.
TEST_F(CloudTest, EachClientHasItsOwnConnection) {
  tc::Scenario s;
  s.clusters = {tc::Cluster(1, 2, "alpha", tc::stockcloud::CS_HEALTHY)};
  start(s);
  // Two clients made with the same options.
  auto first = client();
  auto second = client();
  for (const auto& c : {first, first, second}) {
    auto [list, err] = c->ListTamriks(ctx_);
    ASSERT_EQ(err, nullptr) << ovrt::Text(err);
  }
  const std::vector<tc::CallRecord> calls = cloud_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  // The peer is the client's address and port, so the first client's two calls share it and the
  // second client's call differs.
  EXPECT_EQ(calls[0].peer, calls[1].peer);
  EXPECT_NE(calls[0].peer, calls[2].peer);
}

// However the address names the cloud, the calls reach it with that address as their authority,
// which is also the name its certificate is checked for.
TEST_F(CloudTest, EveryAddressFormIsTheCallsAuthority) {
  // Each case listens on an address of its family. The IPv6 case listens on "::1", which Start
  // brackets, and the host-name case dials localhost against a listener on 127.0.0.1.
  struct Case {
    std::string name, listen, host;
  } cases[] = {
      {"IPv4 literal", "127.0.0.1", "127.0.0.1"},
      {"IPv6 literal", "::1", "[::1]"},
      {"host name", "127.0.0.1", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tc::Scenario s;
    s.clusters = {tc::Cluster(1, 2, "alpha", tc::stockcloud::CS_HEALTHY)};
    // Each case gets a cloud of its own, shut down when it leaves scope at the end of the
    // iteration.
    tc::StandInCloud cloud(s);
    ASSERT_EQ(cloud.Start(tc::TrustedTestCert(), c.listen), nullptr);
    const std::string addr = c.host + ":" + std::to_string(cloud.Port());
    auto [cl, err] = ovapi::NewClient(ctx_, {ovapi::WithAPIKey("key-1"), ovapi::WithCloudAddr(addr)});
    ASSERT_EQ(err, nullptr);
    auto [list, err2] = cl->ListTamriks(ctx_);
    ASSERT_EQ(err2, nullptr) << ovrt::Text(err2);
    EXPECT_EQ(list.size(), 1u);
    const std::vector<tc::CallRecord> calls = cloud.Calls();
    ASSERT_EQ(calls.size(), 1u);
    // The authority is exactly the host:port the client was given, e.g. "[::1]:<port>" or
    // "localhost:<port>".
    EXPECT_EQ(calls[0].authority, addr);
  }
}

// A cloud whose certificate the machine does not trust is refused: the cluster list and a script
// call both fail as unavailable. Each certificate is a case of its own, each case taking a key pair.
void ExpectRefused(const ovrt::Context& ctx, const tc::TestCert& cert) {
  tc::Scenario s;
  s.clusters = {tc::Cluster(1, 2, "alpha", tc::stockcloud::CS_HEALTHY)};
  tc::StandInCloud cloud(s);
  ASSERT_EQ(cloud.Start(cert), nullptr);
  auto [cl, err] = ovapi::NewClient(ctx, {ovapi::WithCloudAddr(cloud.Address())});
  ASSERT_EQ(err, nullptr);
  auto [list, err2] = cl->ListTamriks(ctx);
  // The cluster list fails as UNAVAILABLE, not as an authentication error.
  EXPECT_EQ(ovrt::Code(err2), grpc::StatusCode::UNAVAILABLE) << ovrt::Text(err2);
  EXPECT_TRUE(list.empty());
  auto [tk, err3] = cl->NewTamrikClient(ctx, "cluster");
  ASSERT_EQ(err3, nullptr);
  auto [res, err4] = tk->ExecuteScript(ctx, "s", nullptr);
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(ovrt::Code(err4), grpc::StatusCode::UNAVAILABLE) << ovrt::Text(err4);
}

TEST_F(CloudTest, ACertificateOfAnAuthorityTheMachineDoesNotTrustIsRefused) {
  tc::TestCert otherCA;
  // A fresh authority for the loopback hosts, which the machine has not been told to trust.
  ASSERT_EQ(tc::MakeTestCert("Some other CA", tc::LoopbackHosts(), &otherCA), nullptr);
  ExpectRefused(ctx_, otherCA);
}

TEST_F(CloudTest, ACertificateForAnotherHostIsRefused) {
  tc::TestCert wrongHost;
  // Signed by the trusted authority, but for another host.
  ASSERT_EQ(tc::MakeServerCert(tc::TrustedTestCert(), {"cloud.example.net"}, &wrongHost), nullptr);
  ExpectRefused(ctx_, wrongHost);
}

TEST_F(CloudTest, RejectedKeyIsTheCallsStatus) {
  tc::Scenario s;
  // The scenario wants "right", and the client below sends "wrong".
  s.apiKey = "right";
  start(s);
  auto c = client("wrong");
  auto [list, err] = c->ListTamriks(ctx_);
  EXPECT_EQ(ovrt::Code(err), grpc::StatusCode::UNAUTHENTICATED);
  // A script call the cloud refuses on a working connection opens, and shows the status at the
  // first read.
  auto [tk, err1] = c->NewTamrikClient(ctx_, "cluster");
  ASSERT_EQ(err1, nullptr);
  auto [res, err2] = tk->ExecuteScript(ctx_, "s", nullptr);
  ASSERT_EQ(err2, nullptr) << ovrt::Text(err2);
  // The status surfaces at Stream, and Close still succeeds after it.
  EXPECT_EQ(ovrt::Code(res->Stream()), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(res->Close(), nullptr);
}

TEST_F(CloudTest, WholeRoad) {
  struct Case {
    std::string name;
    bool encrypt;
    tc::JWEForm form;
  } cases[] = {
      {"plain batches", false, tc::JWEForm::Compact},
      {"encrypted, compact JWE", true, tc::JWEForm::Compact},
      {"encrypted, JSON JWE", true, tc::JWEForm::FlattenedJSON},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tc::Scenario s;
    s.apiKey = "key-1";
    s.clusters = {tc::Cluster(1, 2, "alpha", tc::stockcloud::CS_HEALTHY)};
    // The entry matches any script containing "ov.display", while encryption and form vary by
    // case. The request carries encryption options in every case, so in the plain case the batches
    // go out unencrypted only because the entry turns encryption off.
    s.scripts.push_back({"ov.display", everyTypeTable(), c.encrypt, c.form});
    start(s);

    auto cl = client();
    auto [list, err] = cl->ListTamriks(ctx_);
    ASSERT_EQ(err, nullptr) << ovrt::Text(err);
    ASSERT_EQ(list.size(), 1u);
    // The cluster id is the one ListTamriks returned, and it reaches the cloud as the request's
    // cluster_id.
    auto [tk, err2] = cl->NewTamrikClient(ctx_, list[0].ID);
    ASSERT_EQ(err2, nullptr);
    collectingMuxer mux;
    auto [res, err3] = tk->ExecuteScript(ctx_, "import ov\nov.display(df)", &mux);
    ASSERT_EQ(err3, nullptr) << ovrt::Text(err3);
    EXPECT_EQ(res->Stream(), nullptr);
    EXPECT_EQ(res->Close(), nullptr);

    ASSERT_EQ(mux.tables.size(), 1u);
    const auto& t = *mux.tables[0];
    EXPECT_EQ(t.md.Name, "every_type");
    EXPECT_TRUE(t.done);
    ASSERT_EQ(t.rows.size(), 3u);
    EXPECT_EQ(t.rows[0][1], "web-1");
    // Floats print with six decimals, and column 5 shows the 128-bit value (1, 2) in the same form
    // as cluster ids.
    EXPECT_EQ(t.rows[0][2], "0.500000");
    EXPECT_EQ(t.rows[0][3], "7");
    EXPECT_EQ(t.rows[0][4], "true");
    EXPECT_EQ(t.rows[0][5], "00000000-0000-0001-0000-000000000002");
    EXPECT_EQ(t.rows[1][2], "-2.000000");
    // Row 2 comes from the second batch: INT64_MIN and the all-ones 128-bit value.
    EXPECT_EQ(t.rows[2][3], "-9223372036854775808");
    EXPECT_EQ(t.rows[2][5], "ffffffff-ffff-ffff-ffff-ffffffffffff");
    EXPECT_EQ(res->Stats().BytesProcessed, 10);
    EXPECT_EQ(res->Stats().RecordsProcessed, 3);
    // Unlike the two figures from Stats, TotalBytes is only checked to be positive.
    EXPECT_GT(res->Stats().TotalBytes, 0);

    // What went to the cloud: the cluster, the script and only the public key.
    auto calls = cloud_->Calls();
    // Two calls were made: the cluster list, then the script.
    ASSERT_EQ(calls.size(), 2u);
    const auto& req = calls[1].scriptRequest;
    EXPECT_EQ(req.cluster_id(), "00000000-0000-0001-0000-000000000002");
    EXPECT_EQ(req.query_str(), "import ov\nov.display(df)");
    ASSERT_TRUE(req.has_encryption_options());
    EXPECT_EQ(req.encryption_options().key_alg(), "RSA-OAEP-256");
    EXPECT_EQ(req.encryption_options().content_alg(), "A256GCM");
    EXPECT_EQ(req.encryption_options().compression_alg(), "DEF");
    // The key sent is a JWK without a "d" member, which holds the private exponent of an RSA JWK.
    EXPECT_EQ(req.encryption_options().jwk_key().find("\"d\""), std::string::npos);
    EXPECT_EQ(req.exec_funcs_size(), 0);
    EXPECT_FALSE(req.mutation());
    EXPECT_EQ(req.query_id(), "");
    // Shut down before the next case, whose start replaces cloud_.
    cloud_->Shutdown();
  }
}

TEST_F(CloudTest, OneKeyPairPerTamrikClient) {
  start(tc::Scenario{});
  auto cl = client();
  // An empty cluster id is accepted and sent as it is.
  auto [tk1, e1] = cl->NewTamrikClient(ctx_, "");
  auto [tk2, e2] = cl->NewTamrikClient(ctx_, "");
  ASSERT_EQ(e1, nullptr);
  ASSERT_EQ(e2, nullptr);
  // tk1 runs twice and tk2 once, so the key must stay the same across one client's calls and
  // differ between the two clients.
  for (auto* tk : {tk1.get(), tk1.get(), tk2.get()}) {
    auto [res, err] = tk->ExecuteScript(ctx_, "s", nullptr);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(res->Stream(), nullptr);
  }
  auto calls = cloud_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].scriptRequest.cluster_id(), "");
  EXPECT_EQ(calls[0].scriptRequest.encryption_options().jwk_key(), calls[1].scriptRequest.encryption_options().jwk_key());
  EXPECT_NE(calls[0].scriptRequest.encryption_options().jwk_key(), calls[2].scriptRequest.encryption_options().jwk_key());
}

TEST_F(CloudTest, StreamThatBreaksInTheMiddle) {
  tc::Scenario s;
  // Two tables are set up. Table a ends in its only batch, while b's batch leaves it open and the
  // call then ends with UNAVAILABLE.
  std::vector<tc::Step> steps = {tc::Meta("a", "first", {{"n", tc::stockpb::INT64}}),
                                 tc::Meta("b", "second", {{"n", tc::stockpb::INT64}})};
  tc::Step a = tc::Batch("a", 1, true);
  tc::AddInt64s(a, {1});
  tc::Step b = tc::Batch("b", 2, false);
  tc::AddInt64s(b, {2, 3});
  steps.push_back(a);
  steps.push_back(b);
  steps.push_back(tc::EndWith(grpc::StatusCode::UNAVAILABLE, "connection reset"));
  // Empty match with encryption on, so the client decodes encrypted batches before the failure.
  s.scripts.push_back({"", steps, true, tc::JWEForm::Compact});
  start(s);

  auto [tk, err] = client()->NewTamrikClient(ctx_, "c");
  ASSERT_EQ(err, nullptr);
  collectingMuxer mux;
  auto [res, err2] = tk->ExecuteScript(ctx_, "s", &mux);
  ASSERT_EQ(err2, nullptr);
  ovrt::Error serr = res->Stream();
  EXPECT_EQ(ovrt::Code(serr), grpc::StatusCode::UNAVAILABLE);
  // The status text has the form "rpc error: code = ... desc = ...".
  EXPECT_EQ(ovrt::Text(serr), "rpc error: code = Unavailable desc = connection reset");
  ASSERT_EQ(mux.tables.size(), 2u);
  EXPECT_TRUE(mux.tables[0]->done);
  EXPECT_FALSE(mux.tables[1]->done);
  // b's two rows still arrive, but HandleDone never runs for it.
  EXPECT_EQ(mux.tables[1]->rows.size(), 2u);
  // The stream has failed: its context is done.
  EXPECT_TRUE(ovrt::Is(res->Stream(), ovapi::errdefs::ErrStreamClosed()));
  EXPECT_EQ(res->Close(), nullptr);
}

TEST_F(CloudTest, CloseWhileRecvWaits) {
  tc::Scenario s;
  // A table's metadata followed by a hang, so Stream gets the table and then blocks in its read.
  s.scripts.push_back({"", {tc::Meta("a", "t", {{"n", tc::stockpb::INT64}}), tc::Hang()}, true, tc::JWEForm::Compact});
  start(s);
  auto [tk, err] = client()->NewTamrikClient(ctx_, "c");
  ASSERT_EQ(err, nullptr);
  collectingMuxer mux;
  auto [res, err2] = tk->ExecuteScript(ctx_, "s", &mux);
  ASSERT_EQ(err2, nullptr);

  ovrt::Error streamErr;
  std::thread streamer([&] { streamErr = res->Stream(); });
  // Stream runs and has read the table; the server now hangs, so Recv waits.
  mux.firstTable.get_future().wait();
  ASSERT_TRUE(cloud_->WaitForHang());
  // Close from this thread ends the stream thread's wait, and Stream then returns CANCELLED.
  EXPECT_EQ(res->Close(), nullptr);
  streamer.join();
  EXPECT_EQ(ovrt::Code(streamErr), grpc::StatusCode::CANCELLED) << ovrt::Text(streamErr);
  EXPECT_EQ(mux.tables.size(), 1u);
  // Once the result is closed, further Stream calls report ErrStreamClosed.
  EXPECT_TRUE(ovrt::Is(res->Stream(), ovapi::errdefs::ErrStreamClosed()));
}

TEST_F(CloudTest, CloseBeforeStreamCancelsTheCall) {
  tc::Scenario s;
  // The only step hangs, so the call never sends anything.
  s.scripts.push_back({"", {tc::Hang()}, true, tc::JWEForm::Compact});
  start(s);
  auto [tk, err] = client()->NewTamrikClient(ctx_, "c");
  auto [res, err2] = tk->ExecuteScript(ctx_, "s", nullptr);
  ASSERT_EQ(err2, nullptr);
  // Close before any Stream ends the call, and Stream afterwards reports ErrStreamClosed.
  EXPECT_EQ(res->Close(), nullptr);
  EXPECT_TRUE(ovrt::Is(res->Stream(), ovapi::errdefs::ErrStreamClosed()));
}

TEST_F(CloudTest, TamrikStatusBecomesAnError) {
  tc::Scenario s;
  // Entry "bad" must come first, because the empty match after it catches every other script, such
  // as "other".
  s.scripts.push_back({"bad", {tc::TamrikStatus(3, "bad script", {{3, 14, "name 'x' is not defined"}})}, true,
                       tc::JWEForm::Compact});
  s.scripts.push_back({"", {tc::TamrikStatus(3, "missing cluster")}, true, tc::JWEForm::Compact});
  start(s);
  auto [tk, err] = client()->NewTamrikClient(ctx_, "c");
  // Tamrik status code 3 with compiler errors reads as a compilation failure listing line:column
  // and message. Without them, it reads as invalid or missing arguments followed by the status
  // message.
  struct Case {
    std::string script, text;
  } cases[] = {
      {"bad", "Compilation failed: \n3:14 name 'x' is not defined"},
      {"other", "invalid/missing arguments: missing cluster"},
  };
  for (const auto& c : cases) {
    auto [res, err2] = tk->ExecuteScript(ctx_, c.script, nullptr);
    ASSERT_EQ(err2, nullptr);
    EXPECT_EQ(ovrt::Text(res->Stream()), c.text);
    EXPECT_EQ(res->Close(), nullptr);
  }
}

TEST_F(CloudTest, MessagesOverFourMiBAreRefused) {
  tc::Scenario s;
  tc::Step big = tc::Batch("a", 1, true);
  // A single string of 4 MiB + 1 bytes, 4194305, makes the batch message larger than 4 MiB.
  tc::AddStrings(big, {std::string(4 * 1024 * 1024 + 1, 'x')});
  // Encryption is off, so the batch goes out as it is, at full size.
  s.scripts.push_back({"", {tc::Meta("a", "t", {{"s", tc::stockpb::STRING}}), big}, false, tc::JWEForm::Compact});
  start(s);
  auto [tk, err] = client()->NewTamrikClient(ctx_, "c");
  ASSERT_EQ(err, nullptr) << ovrt::Text(err);
  auto [res, err2] = tk->ExecuteScript(ctx_, "s", nullptr);
  ASSERT_EQ(err2, nullptr);
  // The refusal shows at Stream as RESOURCE_EXHAUSTED.
  EXPECT_EQ(ovrt::Code(res->Stream()), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

}  // namespace
