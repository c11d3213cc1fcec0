// The gRPC glue against a real grpc++ server and client on loopback.
#include "runtime/grpc/grpc.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <gtest/gtest.h>

namespace ovrt {
namespace {

// A record with one string field (number 1), encoded by hand.
class TextRecord final : public Message {
 public:
  std::string Text;

  TextRecord() = default;
  explicit TextRecord(std::string t) : Text(std::move(t)) {}

  std::string_view ProtoName() const override { return "test.TextRecord"; }
  void Reset() override { Text.clear(); }
  // Tag byte, varint length, then the bytes: "hello" gives 1 + 1 + 5 = 7, and a 300-byte text
  // gives 1 + 2 + 300 = 303.
  int64_t Size() const override {
    if (Text.empty()) return 0;
    return 1 + VarintLen(Text.size()) + static_cast<int64_t>(Text.size());
  }
  Result<Bytes> Marshal() const override {
    // Allocates exactly Size() bytes and fills them from the front; on failure it returns empty
    // bytes with the error rather than a partly written buffer.
    Bytes out(static_cast<size_t>(Size()));
    auto [n, err] = MarshalTo(out);
    if (err) return {Bytes(), err};
    return {std::move(out), nullptr};
  }
  Result<int64_t> MarshalTo(std::span<uint8_t> buf) const override {
    const int64_t size = Size();
    if (static_cast<int64_t>(buf.size()) < size) return {0, New("buffer too short")};
    if (size == 0) return {0, nullptr};
    size_t i = 0;
    buf[i++] = 0x0A;
    // Base-128 varint, low seven bits first, with the high bit set on every byte but the last: a
    // length of 300 is written 0xAC 0x02, since 300 & 0x7F is 0x2C and 300 >> 7 is 2.
    for (uint64_t v = Text.size(); ; v >>= 7) {
      if (v < 0x80) {
        buf[i++] = static_cast<uint8_t>(v);
        break;
      }
      buf[i++] = static_cast<uint8_t>(v | 0x80);
    }
    std::copy(Text.begin(), Text.end(), buf.begin() + static_cast<ptrdiff_t>(i));
    return {size, nullptr};
  }
  // Writes into the last Size() bytes of buf, so the encoding ends where buf ends and the bytes
  // before it are left untouched.
  Result<int64_t> MarshalToSizedBuffer(std::span<uint8_t> buf) const override {
    const int64_t size = Size();
    if (static_cast<int64_t>(buf.size()) < size) return {0, New("buffer too short")};
    return MarshalTo(buf.subspan(buf.size() - static_cast<size_t>(size)));
  }
  // Does not clear Text first: empty data leaves the old value, so callers must Reset before
  // decoding; when field 1 repeats, the last occurrence wins.
  Error Unmarshal(std::span<const uint8_t> data) override {
    size_t i = 0;
    while (i < data.size()) {
      // Any other first byte is refused, e.g. 0xFF gives "illegal tag 255", the text the garbage
      // stream test expects.
      if (data[i] != 0x0A) return Errorf("illegal tag %d", data[i]);
      i++;
      uint64_t len = 0;
      for (int shift = 0;; shift += 7) {
        if (i >= data.size() || shift > 63) return New("unexpected EOF");
        const uint8_t b = data[i++];
        len |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (b < 0x80) break;
      }
      // Compared with the bytes left rather than i + len, so a huge decoded length cannot overflow
      // the sum; for 0x0A 0x05 'a' the length 5 exceeds the single byte left and decoding fails.
      if (len > data.size() - i) return New("unexpected EOF");
      Text.assign(data.begin() + static_cast<ptrdiff_t>(i),
                  data.begin() + static_cast<ptrdiff_t>(i + len));
      i += len;
    }
    return nullptr;
  }
  std::string String() const override { return "&TextRecord{Text:" + Text + ",}"; }
  std::string SourceString() const override { return "&test.TextRecord{}"; }

 private:
  // Bytes needed for v as a varint: 127 takes one, 128 takes two, 16384 takes three.
  static int64_t VarintLen(uint64_t v) {
    int64_t n = 1;
    while (v >= 0x80) {
      v >>= 7;
      n++;
    }
    return n;
  }
};

// A record whose encoding is whatever bytes it holds (to send what TextRecord cannot decode), or
// that refuses to encode.
class RawRecord final : public Message {
 public:
  Bytes Raw;
  // Checked only by MarshalTo, and by MarshalToSizedBuffer through it, which then return
  // "refused"; Marshal returns Raw regardless.
  bool FailMarshal = false;

  std::string_view ProtoName() const override { return "test.RawRecord"; }
  void Reset() override { Raw.clear(); }
  int64_t Size() const override { return static_cast<int64_t>(Raw.size()); }
  Result<Bytes> Marshal() const override { return {Raw, nullptr}; }
  Result<int64_t> MarshalTo(std::span<uint8_t> buf) const override {
    if (FailMarshal) return {0, New("refused")};
    if (buf.size() < Raw.size()) return {0, New("buffer too short")};
    std::copy(Raw.begin(), Raw.end(), buf.begin());
    return {Size(), nullptr};
  }
  Result<int64_t> MarshalToSizedBuffer(std::span<uint8_t> buf) const override {
    if (buf.size() < Raw.size()) return {0, New("buffer too short")};
    return MarshalTo(buf.subspan(buf.size() - Raw.size()));
  }
  Error Unmarshal(std::span<const uint8_t> data) override {
    // Appends to what Raw already holds, so decoding into a used record keeps its earlier bytes
    // unless Reset runs first.
    Raw.insert(Raw.end(), data.begin(), data.end());
    return nullptr;
  }
  std::string String() const override { return "raw"; }
  std::string SourceString() const override { return "raw"; }
};

constexpr char kList[] = "/test.Echo/List";
constexpr char kGet[] = "/test.Echo/Get";
// Client-side description of List with no handler; the flag pair true, false matches the Count
// stream that the service description registers, while true, true is refused in
// SendSideOfAServerStream.
const StreamDesc kListDesc{"List", nullptr, true, false};

std::string Get(const Metadata& md, const std::string& key) {
  auto it = md.find(key);
  return it == md.end() ? std::string("<none>") : it->second;
}

std::vector<std::string> All(const Metadata& md, const std::string& key) {
  std::vector<std::string> out;
  auto [b, e] = md.equal_range(key);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

// Waits (bounded) until the server call is cancelled by its client.
void WaitForCancel(grpc::ServerContext& sctx) {
  // Polls once a millisecond for at most 20000 tries, about 20 seconds, so a handler whose client
  // never cancels cannot hold a server thread forever.
  for (int i = 0; i < 20000 && !sctx.IsCancelled(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A server on 127.0.0.1 with an ephemeral port, and a channel to it. The request's text selects
// what the streaming method does.
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.AddServerStreamingMethod<TextRecord, TextRecord>(
        kList, [this](std::shared_ptr<TextRecord> req, ServerSender<TextRecord>& out) -> Error {
          ServerStream& s = out.Stream();
          // Records the metadata from the server thread, under mu_, for the test thread to read
          // later.
          SetMetadata(s.Context().IncomingMetadata());
          const std::string& cmd = req->Text;
          if (cmd == "empty") return nullptr;
          if (cmd == "fail") {
            // One message first, so the client receives a reply before the status error that ends
            // the stream.
            if (Error e = out.Send(TextRecord("partial"))) return e;
            return StatusErrorf(grpc::StatusCode::NOT_FOUND, "no such cluster: %s", "c1");
          }
          // An error without a status code, which reaches the client as UNKNOWN with this text as
          // its description.
          if (cmd == "plain-error") return New("something broke");
          if (cmd == "garbage") {
            RawRecord bad;
            bad.Raw = {0xFF, 0x01};
            // Sent through the untyped stream, bypassing ServerSender<TextRecord>; the bytes start
            // with tag 0xFF, which TextRecord refuses on the client.
            return s.SendMsg(bad);
          }
          if (cmd == "hang") {
            if (Error e = out.Send(TextRecord("first"))) return e;
            {
              // hanging_ is set under the lock before notify_all, so a waiter that checks the
              // predicate afterwards cannot miss the wakeup.
              std::lock_guard<std::mutex> lock(mu_);
              hanging_ = true;
            }
            cv_.notify_all();
            // Returns once the client cancels, its deadline passes or the server shuts down the
            // call.
            WaitForCancel(s.GrpcContext());
            return nullptr;
          }
          // Echo: header, three messages, a trailer.
          if (Error e = s.SendHeader({{"x-header", "h1"}})) return e;
          for (int i = 1; i <= 3; i++) {
            if (Error e = out.Send(TextRecord(cmd + "-" + std::to_string(i)))) return e;
          }
          s.SetTrailer({{"x-trailer", "t1"}});
          return nullptr;
        });
    service_.AddUnaryMethod<TextRecord, TextRecord>(
        kGet,
        [this](const Context& ctx, std::shared_ptr<TextRecord> req)
            -> Result<std::shared_ptr<TextRecord>> {
          SetMetadata(ctx.IncomingMetadata());
          if (req->Text == "denied") {
            return {nullptr, StatusErrorf(grpc::StatusCode::PERMISSION_DENIED, "not yours")};
          }
          // A default record, which encodes to zero bytes; the client's reply must still lose its
          // previous text.
          if (req->Text == "empty") return {std::make_shared<TextRecord>(), nullptr};
          return {std::make_shared<TextRecord>("got " + req->Text), nullptr};
        });
    // Registered in the untyped form: the handler never decodes its request and returns a record
    // whose bytes declare five bytes of text but carry one.
    service_.AddUnaryMethod("/test.Echo/Garbage",
                            [](const Context&, const UnaryDecoder&)
                                -> Result<std::shared_ptr<const Message>> {
                              auto bad = std::make_shared<RawRecord>();
                              bad->Raw = {0x0A, 0x05, 'a'};  // length beyond the end
                              return {bad, nullptr};
                            });

    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port; grpc++ writes the bound one into port_ when the
    // server starts.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port_, 0);
    cc_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                              grpc::InsecureChannelCredentials());
  }

  void TearDown() override {
    // After five seconds, calls still running, such as a hanging handler, are cancelled, so
    // TearDown cannot wait forever.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }

  // Opens the List stream with cmd as the request's text, which selects the handler's branch; opts
  // are passed through to the call.
  Result<std::unique_ptr<StreamClient<TextRecord>>> Open(const Context& ctx, const std::string& cmd,
                                                         std::span<const CallOption> opts = {}) {
    return OpenServerStream<TextRecord>(cc_, ctx, &kListDesc, kList, TextRecord(cmd), opts);
  }

  void WaitUntilHanging() {
    std::unique_lock<std::mutex> lock(mu_);
    // Bounded to ten seconds and returns either way; the predicate also covers the flag having
    // been set before the wait began.
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return hanging_; });
  }

  GrpcService service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  ClientConn cc_;
  // Handlers run on server threads while the test reads from its own, so both accessors take mu_.
  void SetMetadata(const Metadata& md) {
    std::lock_guard<std::mutex> lock(mu_);
    last_metadata_ = md;
  }
  Metadata LastMetadata() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_metadata_;
  }
  Metadata last_metadata_;  // what the last handler received

  std::mutex mu_;
  std::condition_variable cv_;
  bool hanging_ = false;
};

TEST_F(LoopbackTest, StreamOfMessagesThenEndOfStream) {
  auto [stream, err] = Open(Context(), "echo");
  ASSERT_EQ(err, nullptr) << Text(err);

  auto [header, herr] = stream->Header();
  EXPECT_EQ(herr, nullptr);
  EXPECT_EQ(Get(header, "x-header"), "h1");

  std::vector<std::shared_ptr<TextRecord>> got;
  // Reads until the first error; end of stream is the normal ending and comes with no message.
  for (;;) {
    auto [m, rerr] = stream->Recv();
    if (rerr) {
      EXPECT_TRUE(Is(rerr, EndOfStream())) << Text(rerr);
      EXPECT_EQ(m, nullptr);
      break;
    }
    got.push_back(m);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]->Text, "echo-1");
  EXPECT_EQ(got[2]->Text, "echo-3");
  // Each Recv gives its own record, so changing one leaves the others as received.
  EXPECT_NE(got[0].get(), got[1].get());  // a new record per message
  got[0]->Text = "changed";
  EXPECT_EQ(got[1]->Text, "echo-2");

  // The end repeats; the trailer arrived; the stream's context is done.
  EXPECT_TRUE(Is(stream->Recv().second, EndOfStream()));
  EXPECT_EQ(Get(stream->Trailer(), "x-trailer"), "t1");
  EXPECT_TRUE(stream->Context().Done());
  EXPECT_EQ(Text(EndOfStream()), "EOF");
}

TEST_F(LoopbackTest, EmptyStreamEndsAtOnce) {
  auto [stream, err] = Open(Context(), "empty");
  ASSERT_EQ(err, nullptr);
  auto [m, rerr] = stream->Recv();
  EXPECT_EQ(m, nullptr);
  EXPECT_TRUE(Is(rerr, EndOfStream())) << Text(rerr);
}

TEST_F(LoopbackTest, ServerStatusSurfacesWithItsCode) {
  auto [stream, err] = Open(Context(), "fail");
  ASSERT_EQ(err, nullptr);
  auto [m, rerr] = stream->Recv();
  ASSERT_EQ(rerr, nullptr);
  EXPECT_EQ(m->Text, "partial");
  auto [m2, rerr2] = stream->Recv();
  EXPECT_EQ(m2, nullptr);
  ASSERT_NE(rerr2, nullptr);
  // A status error is not end of stream, and its text follows "rpc error: code = <Name> desc =
  // <description>".
  EXPECT_FALSE(Is(rerr2, EndOfStream()));
  EXPECT_EQ(Code(rerr2), grpc::StatusCode::NOT_FOUND);
  auto status = As<StatusError>(rerr2);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->Desc(), "no such cluster: c1");
  EXPECT_EQ(Text(rerr2), "rpc error: code = NotFound desc = no such cluster: c1");
  // Later calls give the same error.
  EXPECT_EQ(stream->Recv().second, rerr2);
}

TEST_F(LoopbackTest, PlainHandlerErrorIsUnknown) {
  auto [stream, err] = Open(Context(), "plain-error");
  ASSERT_EQ(err, nullptr);
  Error rerr = stream->Recv().second;
  EXPECT_EQ(Code(rerr), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(Text(rerr), "rpc error: code = Unknown desc = something broke");
}

TEST_F(LoopbackTest, CancelFromAnotherThreadEndsAWaitingRecv) {
  auto [ctx, cancel] = WithCancel(Context());
  auto [stream, err] = Open(ctx, "hang");
  ASSERT_EQ(err, nullptr);
  auto [first, ferr] = stream->Recv();
  ASSERT_EQ(ferr, nullptr) << Text(ferr);
  EXPECT_EQ(first->Text, "first");

  // The init-capture copies cancel because a structured binding cannot be captured by name before
  // C++20; the thread cancels only once the handler is blocked, so the cancel lands during the
  // second Recv.
  std::thread canceller([&, cancel = cancel] {
    WaitUntilHanging();
    cancel();
  });
  auto [m, rerr] = stream->Recv();  // waits until the other thread cancels
  canceller.join();

  EXPECT_EQ(m, nullptr);
  EXPECT_FALSE(Is(rerr, EndOfStream()));
  EXPECT_EQ(Code(rerr), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(Is(rerr, ContextCanceled()));
  EXPECT_EQ(Text(rerr), "rpc error: code = Canceled desc = context canceled");
  EXPECT_TRUE(stream->Context().Done());
}

TEST_F(LoopbackTest, DeadlineEndsTheCall) {
  // After "first" arrives the handler blocks, so the loop's next Recv waits until the 200 ms
  // deadline ends the call.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(200));
  auto [stream, err] = Open(ctx, "hang");
  ASSERT_EQ(err, nullptr);
  Error rerr;
  while (!rerr) rerr = stream->Recv().second;
  EXPECT_EQ(Code(rerr), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(Is(rerr, ContextDeadlineExceeded()));
  cancel();
}

TEST_F(LoopbackTest, AlreadyCancelledContextFailsBeforeSending) {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // The context is already done, so Open returns no stream and a CANCELLED error, and Invoke below
  // fails the same way.
  auto [stream, err] = Open(ctx, "echo");
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(Code(err), grpc::StatusCode::CANCELLED);
  TextRecord reply;
  Error uerr = Invoke(cc_, ctx, kGet, TextRecord("x"), reply);
  EXPECT_EQ(Code(uerr), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(Is(uerr, ContextCanceled()));
}

TEST_F(LoopbackTest, MessageThatDoesNotDecodeIsInternal) {
  auto [stream, err] = Open(Context(), "garbage");
  ASSERT_EQ(err, nullptr);
  auto [m, rerr] = stream->Recv();
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(Code(rerr), grpc::StatusCode::INTERNAL);
  // The client's decoding failure becomes an INTERNAL status whose description ends with
  // TextRecord's own error text; later Recv calls return that same error.
  EXPECT_EQ(As<StatusError>(rerr)->Desc(),
            "grpc: failed to unmarshal the received message illegal tag 255");
  EXPECT_EQ(stream->Recv().second, rerr);
}

TEST_F(LoopbackTest, RequestThatDoesNotDecodeNeverReachesTheHandler) {
  RawRecord bad;
  // Tag 0x12 is field 2, length-delimited, which TextRecord refuses as tag 18, so the server fails
  // the call with INTERNAL before the handler runs.
  bad.Raw = {0x12, 0x00};
  auto [stream, err] = OpenServerStream<TextRecord>(cc_, Context(), &kListDesc, kList, bad);
  ASSERT_EQ(err, nullptr);
  Error rerr = stream->Recv().second;
  EXPECT_EQ(Code(rerr), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(As<StatusError>(rerr)->Desc(), "grpc: error unmarshalling request: illegal tag 18");
}

TEST_F(LoopbackTest, RequestThatDoesNotEncodeIsRefusedBeforeTheCall) {
  RawRecord bad;
  bad.Raw = {1, 2};
  // Encoding fails on the client, so no stream is opened; the unary path below fails with INTERNAL
  // as well.
  bad.FailMarshal = true;
  auto [stream, err] = OpenServerStream<TextRecord>(cc_, Context(), &kListDesc, kList, bad);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(Code(err), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(As<StatusError>(err)->Desc(), "grpc: error while marshaling: refused");
  TextRecord reply;
  EXPECT_EQ(Code(Invoke(cc_, Context(), kGet, bad, reply)), grpc::StatusCode::INTERNAL);
}

TEST_F(LoopbackTest, OutgoingMetadataAndCallOptionsReachTheServer) {
  // Two appends accumulate, and "Orvane-Api-Key" reaches the server under the lower-cased key.
  Context ctx = AppendToOutgoingContext(Context(), {{"Orvane-Api-Key", "k1"}});
  ctx = AppendToOutgoingContext(ctx, {{"orvane-api-client", "c1"}});
  std::vector<CallOption> opts = {
      [](grpc::ClientContext& c) { c.AddMetadata("x-opt", "first"); },
      [](grpc::ClientContext& c) { c.AddMetadata("x-opt", "second"); },
  };
  {
    auto [stream, err] = Open(ctx, "echo", opts);
    ASSERT_EQ(err, nullptr);
    // Draining the stream ensures the handler ran, and so recorded its metadata, before the checks
    // read it.
    while (!stream->Recv().second) {
    }
    EXPECT_EQ(Get(LastMetadata(), "orvane-api-key"), "k1");  // keys lower-cased
    EXPECT_EQ(Get(LastMetadata(), "orvane-api-client"), "c1");
    EXPECT_EQ(All(LastMetadata(), "x-opt"), (std::vector<std::string>{"first", "second"}));
  }
  // Clears what the stream call left so the unary checks see only the unary call's metadata.
  SetMetadata({});
  TextRecord reply;
  ASSERT_EQ(Invoke(cc_, ctx, kGet, TextRecord("x"), reply, opts), nullptr);
  EXPECT_EQ(Get(LastMetadata(), "orvane-api-key"), "k1");
  EXPECT_EQ(All(LastMetadata(), "x-opt"), (std::vector<std::string>{"first", "second"}));
}

TEST_F(LoopbackTest, UnaryCalls) {
  struct Case {
    const char* name;
    const char* method;
    std::string request;
    grpc::StatusCode code;
    std::string reply_or_desc;
  };
  const Case cases[] = {
      {"ok", kGet, "abc", grpc::StatusCode::OK, "got abc"},
      {"empty reply", kGet, "empty", grpc::StatusCode::OK, ""},
      {"request of zero bytes", kGet, "", grpc::StatusCode::OK, "got "},
      {"server status", kGet, "denied", grpc::StatusCode::PERMISSION_DENIED, "not yours"},
      {"reply does not decode", "/test.Echo/Garbage", "x", grpc::StatusCode::INTERNAL,
       "grpc: failed to unmarshal the received message unexpected EOF"},
      {"unknown method", "/test.Echo/Nope", "x", grpc::StatusCode::UNIMPLEMENTED, ""},
  };
  for (const Case& c : cases) {
    // For the empty reply no bytes arrive, and TextRecord::Unmarshal alone would keep "stale", so
    // the expected "" proves the reply is cleared first.
    TextRecord reply("stale");  // Reset before decoding
    Error err = Invoke(cc_, Context(), c.method, TextRecord(c.request), reply);
    EXPECT_EQ(Code(err), c.code) << c.name << ": " << Text(err);
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_EQ(reply.Text, c.reply_or_desc) << c.name;
    } else if (!c.reply_or_desc.empty()) {
      EXPECT_EQ(As<StatusError>(err)->Desc(), c.reply_or_desc) << c.name;
    }
  }
}

TEST_F(LoopbackTest, UnaryCancelFromAnotherThread) {
  // A wait-for-ready call to a peer that does not exist waits until its context is cancelled.
  auto [ctx, cancel] = WithCancel(Context());
  ClientConn nowhere = grpc::CreateChannel("unix:/nonexistent/ov-runtime-test.sock",
                                           grpc::InsecureChannelCredentials());
  // wait_for_ready makes the call wait for the channel to connect instead of failing at once
  // against the absent socket; only the cancel after 50 ms ends it.
  std::vector<CallOption> opts = {[](grpc::ClientContext& c) { c.set_wait_for_ready(true); }};
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  TextRecord reply;
  Error err = Invoke(nowhere, ctx, kGet, TextRecord("x"), reply, opts);
  canceller.join();
  EXPECT_EQ(Code(err), grpc::StatusCode::CANCELLED) << Text(err);
  EXPECT_TRUE(Is(err, ContextCanceled()));
}

TEST_F(LoopbackTest, SendSideOfAServerStream) {
  auto [stream, err] = NewClientStream(cc_, Context(), &kListDesc, kList);
  ASSERT_EQ(err, nullptr);
  // Closing before the one request of a server-streaming call has been sent is refused with
  // INTERNAL.
  EXPECT_EQ(Code(stream->CloseSend()), grpc::StatusCode::INTERNAL);  // nothing sent yet
  // "empty" makes the handler return at once, so RecvMsg below sees end of stream.
  ASSERT_EQ(stream->SendMsg(TextRecord("empty")), nullptr);
  EXPECT_EQ(stream->CloseSend(), nullptr);
  Error again = stream->SendMsg(TextRecord("x"));
  EXPECT_EQ(As<StatusError>(again)->Desc(), "SendMsg called after CloseSend");
  TextRecord m;
  EXPECT_TRUE(Is(stream->RecvMsg(m), EndOfStream()));

  // Both flags set describes a stream that sends and receives many messages; NewClientStream
  // refuses it with UNIMPLEMENTED.
  const StreamDesc bidi{"Chat", nullptr, true, true};
  EXPECT_EQ(Code(NewClientStream(cc_, Context(), &bidi, "/test.Echo/Chat").second),
            grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(LoopbackTest, DroppingAnUnfinishedStreamEndsTheCall) {
  auto [stream, err] = Open(Context(), "hang");
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(stream->Recv().second, nullptr);
  WaitUntilHanging();
  // Destroying the client stream while the handler waits must end the call, so WaitForCancel
  // returns and TearDown's shutdown completes.
  stream.reset();  // must not hang or leak: the server sees the cancellation
}

// A service built from a description, as generated code registers one.
struct CounterServer {
  int calls = 0;
};

Error CounterHandler(void* srv, ServerStream& stream) {
  // srv is the pointer given to NewGrpcService, cast back to the implementation's type.
  auto* impl = static_cast<CounterServer*>(srv);
  TextRecord req;
  if (Error err = stream.RecvMsg(req)) return err;
  // A server-streaming call has exactly one request.
  TextRecord again;
  // Anything but end of stream after the first request, another message or an error, fails the
  // call.
  if (!Is(stream.RecvMsg(again), EndOfStream())) return New("second request");
  impl->calls++;
  for (int i = 0; i < 2; i++) {
    if (Error err = stream.SendMsg(TextRecord(req.Text + std::to_string(i)))) return err;
  }
  return nullptr;
}

Result<std::shared_ptr<const Message>> CounterUnary(void* srv, const Context&,
                                                    const UnaryDecoder& dec) {
  auto req = std::make_shared<TextRecord>();
  // The request is decoded only through dec, into a record this handler owns; the reply is that
  // record with "!" appended, so "p" becomes "p!".
  if (Error err = dec(*req)) return {nullptr, err};
  req->Text += "!";
  return {req, nullptr};
}

TEST(ServiceDescription, ServesItsStreamsAndMethods) {
  const ServiceDesc desc{"test.Counter", nullptr, {{"Ping", &CounterUnary}},
                         {{"Count", &CounterHandler, true, false}}, "test.proto"};
  CounterServer impl;
  // The service hands &impl to each handler as srv; impl is declared before the server, so it is
  // destroyed after it.
  std::unique_ptr<GrpcService> svc = NewGrpcService(desc, &impl);
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(svc.get());
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  ClientConn cc = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                      grpc::InsecureChannelCredentials());

  auto [stream, err] = OpenServerStream<TextRecord>(cc, Context(), &desc.Streams[0],
                                                    "/test.Counter/Count", TextRecord("n"));
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(stream->Recv().first->Text, "n0");
  EXPECT_EQ(stream->Recv().first->Text, "n1");
  EXPECT_TRUE(Is(stream->Recv().second, EndOfStream()));
  EXPECT_EQ(impl.calls, 1);

  TextRecord reply;
  ASSERT_EQ(Invoke(cc, Context(), "/test.Counter/Ping", TextRecord("p"), reply), nullptr);
  EXPECT_EQ(reply.Text, "p!");
  server->Shutdown();
}

TEST(Codec, TraitsUseTheRecordsOwnEncoding) {
  TextRecord in("hello");
  grpc::ByteBuffer bb;
  bool own = false;
  ASSERT_TRUE((grpc::SerializationTraits<TextRecord>::Serialize(in, &bb, &own).ok()));
  EXPECT_TRUE(own);
  grpc::Slice single;
  ASSERT_TRUE(bb.TrySingleSlice(&single).ok());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(single.begin()), single.size()),
            std::string("\x0a\x05hello"));

  // A buffer of several slices decodes as one.
  grpc::Slice parts[] = {grpc::Slice(std::string("\x0a\x05he")), grpc::Slice(std::string("l")),
                         grpc::Slice(std::string("lo"))};
  // Three slices that split the encoding mid-text; Deserialize must join them and replace the
  // "stale" text.
  grpc::ByteBuffer multi(parts, 3);
  TextRecord out("stale");
  ASSERT_TRUE((grpc::SerializationTraits<TextRecord>::Deserialize(&multi, &out).ok()));
  EXPECT_EQ(out.Text, "hello");

  // Declares nine bytes of text but carries two, so decoding fails with TextRecord's EOF error
  // wrapped as INTERNAL.
  grpc::Slice bad_slice(std::string("\x0a\x09he"));
  grpc::ByteBuffer bad(&bad_slice, 1);
  grpc::Status st = grpc::SerializationTraits<TextRecord>::Deserialize(&bad, &out);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "grpc: failed to unmarshal the received message unexpected EOF");
}

TEST(ContextTree, CancellationFlowsDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  Context with_md = AppendToOutgoingContext(child, {{"K", "v"}});
  int fired = 0;
  child.OnCancel([&fired] { fired++; });

  cancel_child();
  EXPECT_TRUE(Is(child.Err(), ContextCanceled()));
  // The context with outgoing metadata shares the child's cancellation, so cancelling the child
  // ends it too.
  EXPECT_TRUE(with_md.Done());  // shares the child's cancellation
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(fired, 1);
  cancel_child();  // idempotent
  EXPECT_EQ(fired, 1);

  auto [child2, cancel_child2] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(Is(child2.Err(), ContextCanceled()));
  int late = 0;
  // On a context already done, the callback runs before OnCancel returns, which then returns 0.
  EXPECT_EQ(child2.OnCancel([&late] { late++; }), 0u);  // runs at once
  EXPECT_EQ(late, 1);
  EXPECT_EQ(Get(with_md.OutgoingMetadata(), "k"), "v");
  EXPECT_FALSE(Context().Done());
}

TEST(ContextTree, DeadlinesTakeTheEarliest) {
  const auto now = Context::Clock::now();
  auto [a, cancel_a] = WithDeadline(Context(), now + std::chrono::hours(2));
  auto [b, cancel_b] = WithDeadline(a, now + std::chrono::hours(3));
  // A child asking for a later deadline keeps its parent's earlier one.
  EXPECT_EQ(b.Deadline(), a.Deadline());
  auto [past, cancel_past] = WithDeadline(a, now - std::chrono::seconds(1));
  // A deadline already past makes the context done at once with DeadlineExceeded.
  EXPECT_TRUE(Is(past.Err(), ContextDeadlineExceeded()));
  cancel_past();  // the first reason sticks
  EXPECT_TRUE(Is(past.Err(), ContextDeadlineExceeded()));
  EXPECT_FALSE(a.Done());
  cancel_a();
  cancel_b();
}

TEST(ContextTree, CancelReasonReachesTheChildrenAndCallbacks) {
  for (const Error& why : {ContextCanceled(), ContextDeadlineExceeded()}) {
    // This cancel takes the error to record, which children and callbacks then report instead of a
    // fixed reason.
    auto [parent, cancel] = WithCancelReason(Context());
    auto [child, cancel_child] = WithDeadline(parent, Context::Clock::now() + std::chrono::hours(1));
    Error seen;
    // Captures a copy of child so the callback reads that context's error at the moment it runs.
    child.OnCancel([&, c = child] { seen = c.Err(); });
    cancel(why);
    cancel(ContextCanceled());  // the first reason sticks
    EXPECT_TRUE(Is(parent.Err(), why)) << Text(parent.Err());
    EXPECT_TRUE(Is(child.Err(), why)) << Text(child.Err());
    EXPECT_TRUE(Is(seen, why)) << Text(seen);
    cancel_child();
  }
}

}  // namespace
}  // namespace ovrt
