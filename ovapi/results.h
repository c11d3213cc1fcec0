// The result stream of one script run.
//
// ScriptResults reads the Tamrik's responses to their end: it turns a status into an error,
// registers each table that query metadata announces and asks the TableMuxer for the table's
// TableRecordHandler, decrypts encrypted row batches, cuts every row batch into Records of typed
// values that it hands to the table's handler row by row, and tallies the execution statistics.
//
// Threads: every muxer and handler call runs on the thread that called Stream, one after the
// other, in the order of the stream. Encrypted row batches are decrypted and decoded ahead by the
// process's decryption workers (ovapi/utils/decrypt_workers.h) while the stream is read on. A
// small first batch (up to 16 KiB encrypted) is decrypted on the calling thread before reading
// on, without a hand-off (a small panel's result of one batch needs no other thread), and so is
// the batch at the front once reading has stopped. Batches are handed on strictly in stream order, so tables,
// rows, the first error and the stream's end are those of reading and decrypting one response
// after the other. No row waits for a later response: while responses read are not yet handed on, the next
// Recv runs on a kept thread (ovapi/utils/kept_threads.h) and the calling thread hands each batch
// on as soon as it is decoded; otherwise Recv runs on the calling thread. A Recv that a run leaves
// waiting (an error of the run's own, an exception) stays with the results: a further Stream takes
// its response, and the call's cancellation (Close, or destroying the results) ends it.
//
// What a run holds read ahead (responses, decoded batches, and the room given to batches with the
// workers) is bounded by bytes, 4 MiB per decryption worker it may use. The reader reads on while
// what it holds and what its batches not yet decoded are expected to decode to stay under the
// budget; a batch is expected to decode to the second largest ratio of decoded to encrypted size
// among the last four batches decoded (the largest while fewer than two were), so one batch that
// decodes far beyond the others does not stop reading ahead. A batch goes to a worker only with
// room for its decoded size counted first, and the worker decodes it to at most that size: one
// that decodes to more comes back and is decoded in its turn. So the budget is passed only by the
// response read last and by what the batch decoded in its turn holds beyond what it was expected
// to decode to. Every way out of a run (its end, an error, an exception, cancellation or Close)
// takes back its batches not yet taken by a worker and waits for those being decoded. Once the
// call's context is done (cancelled, by Close or by the caller, or past its deadline), no further
// response is handed on (a batch being handed on stops at its next look at the context, as in
// turn) and what was read ahead is dropped, not decrypted. Responses read ahead but not yet handed
// on when a run ends with an error of its own are kept for a further Stream. Close may run on
// another thread while Stream waits: it cancels the call and returns once Stream has returned and
// let go of the results, so the results may be destroyed as soon as Close returns.
//
// A failure on a decryption worker (std::bad_alloc while decoding) fails only that batch's run,
// with the error the worker reports; the same failure on the calling thread reaches Stream's
// caller as the exception.
//
// Handlers see the call's context: done once the call is cancelled or its deadline passes, as the
// stream's context is while a response is being handled in turn, and not merely because the
// responses read ahead reached the end of the stream.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "ovapi/types/types.h"
#include "ovapi/utils/decrypt_workers.h"
#include "ovapi/utils/encryption.h"
#include "runtime/error.h"
#include "runtime/grpc/context.h"

namespace ovapi {

// Receives the rows of one table. `ctx` is the stream's context.
class TableRecordHandler {
 public:
  virtual ~TableRecordHandler() = default;
  // The table's end of stream has been seen; no more rows follow.
  virtual ovrt::Error HandleDone(const ovrt::Context& ctx) = 0;
  // The table's metadata, before any of its rows.
  virtual ovrt::Error HandleInit(const ovrt::Context& ctx, types::TableMetadata metadata) = 0;
  // One row. The stream fills the same Record again for the next row: copy what you keep.
  virtual ovrt::Error HandleRecord(const ovrt::Context& ctx, const types::Record& record) = 0;
};

// Gives each announced table its handler.
class TableMuxer {
 public:
  virtual ~TableMuxer() = default;
  // The handler for the table, or null to skip the table's rows.
  virtual ovrt::Result<std::shared_ptr<TableRecordHandler>> AcceptTable(const ovrt::Context& ctx,
                                                                         types::TableMetadata metadata) = 0;
};

// Counters of one run.
struct ResultsStats {
  int64_t AcceptedBytes = 0;     // encoded sizes of the row batches of announced tables
  int64_t TotalBytes = 0;        // encoded sizes of the row batches of tables with a handler
  int64_t ExecutionTime = 0;     // ns, of the latest statistics that carried timing
  int64_t CompilationTime = 0;   // ns, of the latest statistics that carried timing
  int64_t BytesProcessed = 0;    // sum of the reported bytes processed
  int64_t RecordsProcessed = 0;  // sum of the reported records processed
};

// A counter that a thread can wait on until it is zero.
class WaitGroup {
 public:
  void Add(int n);
  void Done() { Add(-1); }
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

class ScriptResults {
 public:
  using Stream_t = tamrikpb::TamrikService_ExecuteScriptClient;

  // `c` the open response stream, `call` the context the call was made with (the parent of the
  // stream's context; the handlers' context), `cancel` the cancel function of the context from
  // which `call` was derived, `tm` the muxer (may be null; not owned), `decOpts` the private key
  // (null when encryption is off).
  ScriptResults(std::shared_ptr<Stream_t> c, ovrt::Context call, ovrt::CancelFunc cancel, TableMuxer* tm,
                std::shared_ptr<const utils::DecryptionOptions> decOpts);
  // Cancels the call if it is still running (as Close does) and waits for nothing else.
  ~ScriptResults();
  ScriptResults(const ScriptResults&) = delete;
  ScriptResults& operator=(const ScriptResults&) = delete;

  // Reads the stream to its end: null at the end of stream, else the error that ended the run.
  // errdefs::ErrStreamClosed() after Close, once the call is cancelled, or once the stream's end
  // has been given. After an error of the run's own (a status, a handler, a type check) the
  // stream stays open and a further Stream reads on from the next response, up to the stream's
  // end, which it gives once (null, or the failure that ended the stream).
  ovrt::Error Stream();

  // Cancels the call unless the stream has ended (its end given by Stream, or come without being
  // read), waits for a running Stream, and marks the results closed. Always null.
  ovrt::Error Close();

  // The counters (read them when no Stream runs).
  const ResultsStats& Stats() const { return stats; }

  // How many decryption workers a run may keep busy at once (call before Stream). 0 decrypts each
  // batch on the calling thread when its turn comes, without reading ahead. Default: one per
  // core, at most 16.
  void SetDecryptWorkers(size_t n) { decryptWorkers_ = n; }

  // The most bytes held read ahead at once so far (responses, decoded batches waiting to be
  // handed on, and the room given to batches with the workers; read it when no Stream runs). A
  // batch is no longer counted once its turn to be handed on has come.
  size_t ReadAheadPeak() const { return readAheadPeak_; }

  // How many encrypted batches the decryption workers decoded so far (read it when no Stream
  // runs); the others were decoded on the calling thread in their turn.
  size_t BatchesDecodedAhead() const { return decodedAhead_; }

  // Keeps an object (the Client that owns the connection) alive as long as these results.
  void KeepAlive(std::shared_ptr<const void> owner) { keepAlive_ = std::move(owner); }

 private:
  struct tableTracker {
    types::TableMetadata md;
    std::shared_ptr<TableRecordHandler> handler;
    bool done = false;
  };

  // A response read from the stream and not yet handed on.
  struct PendingMsg {
    std::shared_ptr<tamrikpb::ExecuteScriptResponse> resp;
    std::shared_ptr<utils::DecryptJob> job;  // its encrypted batch; null when there is none to decrypt
    size_t bytes = 0;                        // what the response holds read ahead (its batch aside)
    size_t planned = 0;                      // the decoded size expected of its batch, until it goes to a
                                             // worker or is decoded
  };

  // How far the stream's end has come: not yet received, received (read ahead), given by Stream.
  enum class End : int { Open, Received, Given };

  // The stream's next response, received on the calling thread or on a kept thread while the
  // calling thread hands on what it read before. Shared with that thread, which may finish its
  // Recv after the results are gone (the call's cancellation ends it).
  struct Receiver {
    std::shared_ptr<Stream_t> c;
    std::shared_ptr<const void> keepAlive;
    std::mutex mu;
    std::condition_variable received;
    // Under mu:
    bool busy = false;   // a Recv runs on a kept thread
    bool ready = false;  // an outcome waits to be taken
    std::shared_ptr<tamrikpb::ExecuteScriptResponse> resp;
    ovrt::Error err;
    std::exception_ptr thrown;    // what Recv threw on the kept thread
    std::function<void()> wake;   // the current run's waker
  };

  ovrt::Error run();
  ovrt::Error Stopped() const;
  void ReadNext(utils::DecryptWorkers::Run& ahead);
  bool ReceiveAhead();
  bool TakeReceived(utils::DecryptWorkers::Run& ahead);
  void Took(utils::DecryptWorkers::Run& ahead, std::shared_ptr<tamrikpb::ExecuteScriptResponse> resp,
            ovrt::Error err);
  bool SubmitAhead(utils::DecryptWorkers::Run& ahead, bool keepFront, size_t budget);
  void NotePeak(const utils::DecryptWorkers::Run& ahead);
  void Learn(const PendingMsg& msg);
  size_t Expected(size_t encrypted) const;
  static bool ReadyToHandOn(const PendingMsg& msg);
  ovrt::Error handleGRPCMsg(const ovrt::Context& ctx, PendingMsg& msg);
  void handleStats(const tamrikpb::QueryExecutionStats& stats);
  ovrt::Error handleTableMetadata(const ovrt::Context& ctx, const tamrikpb::QueryMetadata& metadata);
  ovrt::Error handleEncryptedTableRowBatch(const ovrt::Context& ctx, PendingMsg& msg);
  ovrt::Error handleTableRowbatch(const ovrt::Context& ctx, const tamrikpb::RowBatchData& batch, int64_t size);

  std::shared_ptr<Stream_t> c;
  ovrt::Context call_;
  ovrt::CancelFunc cancel;
  std::map<std::string, tableTracker> tableIDToTracker;
  TableMuxer* tm;
  std::shared_ptr<const utils::DecryptionOptions> decOpts;
  ResultsStats stats;
  // Stream and Close meet under runMu_: a Stream registers in `wg` (0 or 1: one Stream at a time)
  // and checks `closed` there; Close sets `closed` and waits there until `wg` is 0; a Stream's
  // last touch of the results is taking itself off `wg`.
  std::mutex runMu_;
  std::condition_variable runIdle_;
  int wg = 0;
  bool closed = false;
  std::shared_ptr<const void> keepAlive_;
  size_t decryptWorkers_;
  const std::shared_ptr<Receiver> receiver_;
  // Read ahead of the handling (by the calling thread only).
  std::deque<std::shared_ptr<PendingMsg>> pending_;
  size_t submitFrom_ = 0;  // pending_'s responses before this one need no further look to submit
  size_t planned_ = 0;     // the sum of pending_'s `planned`
  // The ratios of decoded to encrypted size of the last batches decoded, newest at ratioNext_ - 1.
  static constexpr size_t kRatios = 4;
  double ratios_[kRatios] = {};
  size_t ratioCount_ = 0;
  size_t ratioNext_ = 0;
  size_t readAheadPeak_ = 0;
  size_t decodedAhead_ = 0;
  ovrt::Error endErr_;             // the stream's end as Recv gave it: null, or the failure
  std::atomic<End> end_{End::Open};  // written by the calling thread, read by Close
};

}  // namespace ovapi
