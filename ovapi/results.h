// The result stream of one script run.
//
// ScriptResults reads the Tamrik's responses to their end: it turns a status into an error,
// registers each table that query metadata announces and asks the TableMuxer for the table's
// TableRecordHandler, decrypts encrypted row batches, cuts every row batch into Records of typed
// values that it hands to the table's handler row by row, and tallies the execution statistics.
//
// Threads: Stream reads on the calling thread, so every muxer and handler call runs on that
// thread, one after the other, in the order of the stream. Encrypted row batches are decrypted and
// decoded ahead by the process's decryption workers (started on demand, at most one per core and
// at most 16, kept idle for the next run; a worker at rest waits and costs no CPU) while the
// calling thread reads on; a batch with no other encrypted batch read behind it is decrypted on
// the calling thread when its turn comes, without a hand-off. Batches are handed on strictly in
// stream order, so tables, rows and the first error are those of reading and decrypting one
// response after the other. What a run holds read ahead (responses and their decrypted batches)
// is bounded by bytes, 4 MiB per decryption worker it may use; one response is always read. When
// the run ends (its end, an error, cancellation or Close), its batches not yet taken by a worker
// are withdrawn and Stream waits for those being decrypted; nothing decrypted after that is handed
// on. Responses read ahead but not yet handed on when a run ends with an error of its own are kept
// for a further Stream. Close may run on another thread while Stream waits: it cancels the call,
// the waiting Recv fails, and Stream returns that failure.
//
// Handlers see the call's context: done once the call is cancelled or its deadline passes, as the
// stream's context is while a response is being handled in turn, and not merely because the
// responses read ahead reached the end of the stream.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "ovapi/types/types.h"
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
  // errdefs::ErrStreamClosed() after Close or once the stream has ended or failed. After an error
  // of the run's own (a status, a handler, a type check) the stream stays open and a further
  // Stream reads on from the next response.
  ovrt::Error Stream();

  // Cancels the call unless the stream has already ended, waits for a running Stream, and marks
  // the results closed. Always null.
  ovrt::Error Close();

  // The counters (read them when no Stream runs).
  const ResultsStats& Stats() const { return stats; }

  // How many decryption workers a run may keep busy at once (call before Stream). 0 decrypts each
  // batch on the calling thread when its turn comes, without reading ahead. Default: one per
  // core, at most 16.
  void SetDecryptWorkers(size_t n) { decryptWorkers = n; }

  // The most bytes held read ahead at once so far (responses and decrypted batches waiting to be
  // handed on; read it when no Stream runs).
  size_t ReadAheadPeak() const { return readAhead.peak.load(); }

  // Keeps an object (the Client that owns the connection) alive as long as these results.
  void KeepAlive(std::shared_ptr<const void> owner) { keepAlive = std::move(owner); }

 private:
  struct tableTracker {
    types::TableMetadata md;
    std::shared_ptr<TableRecordHandler> handler;
    bool done = false;
  };

  // Bytes held read ahead, updated by the calling thread and the workers.
  struct byteCount {
    std::atomic<size_t> held{0};
    std::atomic<size_t> peak{0};
    void Add(size_t n);
    void Sub(size_t n) { held.fetch_sub(n); }
  };

  // How far the decryption of an encrypted batch has come. Idle: neither decrypted nor with a
  // worker; Queued and Running: with the workers; Done: `batch` / `err` hold the outcome.
  enum class decryptState : int { Idle, Queued, Running, Done };

  // A response read from the stream and not yet handed on.
  struct pendingMsg {
    std::shared_ptr<tamrikpb::ExecuteScriptResponse> resp;
    const ovrt::Bytes* encrypted = nullptr;  // the batch to decrypt, inside resp; null otherwise
    size_t bytes = 0;                        // what it holds read ahead, its decrypted batch included
    // Written before `state` becomes Done, read after it is seen Done.
    std::shared_ptr<tamrikpb::RowBatchData> batch;
    int64_t batchSize = 0;  // the decrypted batch's encoded size
    ovrt::Error err;
    std::atomic<decryptState> state{decryptState::Idle};
    ScriptResults* owner = nullptr;
    // Decrypts and decodes the batch into `batch` / `err` and counts its bytes; setting `state`
    // is the caller's.
    void Decrypt();
  };
  class decryptPool;

  ovrt::Error run();
  ovrt::Error endRun(ovrt::Error err);
  void readNext();
  bool submitAhead(bool readingOn, size_t workers, size_t budget);
  bool readyToHandOn(const pendingMsg& msg) const;
  ovrt::Error handleGRPCMsg(const ovrt::Context& ctx, pendingMsg& msg);
  void handleStats(const tamrikpb::QueryExecutionStats& stats);
  ovrt::Error handleTableMetadata(const ovrt::Context& ctx, const tamrikpb::QueryMetadata& metadata);
  ovrt::Error handleEncryptedTableRowBatch(const ovrt::Context& ctx, pendingMsg& msg);
  ovrt::Error handleTableRowbatch(const ovrt::Context& ctx, const tamrikpb::RowBatchData& batch, int64_t size);

  std::shared_ptr<Stream_t> c;
  ovrt::Context call;
  ovrt::CancelFunc cancel;
  std::atomic<bool> closed{false};
  std::map<std::string, tableTracker> tableIDToTracker;
  TableMuxer* tm;
  std::shared_ptr<const utils::DecryptionOptions> decOpts;
  WaitGroup wg;
  ResultsStats stats;
  std::mutex streamMu;  // one Stream at a time
  std::shared_ptr<const void> keepAlive;
  // Read ahead of the handling (by the calling thread only).
  std::deque<std::shared_ptr<pendingMsg>> pending;
  size_t submitFrom = 0;  // pending's responses before this one need no further look to submit
  size_t decryptWorkers;
  byteCount readAhead;
  // The run's batches with the workers, and its signal when one is done (under the pool's lock).
  size_t inFlight = 0;
  std::condition_variable decrypted;
  bool streamEnded = false;  // Recv gave the end of stream or a failure, kept in endErr
  ovrt::Error endErr;
};

}  // namespace ovapi
