// The result stream of one script run.
//
// ScriptResults reads the Tamrik's responses to their end: it turns a status into an error,
// registers each table that query metadata announces and asks the TableMuxer for the table's
// TableRecordHandler, decrypts encrypted row batches, cuts every row batch into Records of typed
// values that it hands to the table's handler row by row, and tallies the execution statistics.
//
// Threads: Stream starts exactly one reading thread and waits for it, so every muxer and handler
// call runs on that thread, one after the other, in the order of the stream. Encrypted row batches
// are decrypted and decoded ahead, on a bounded set of worker threads that the run starts when
// its first encrypted batch arrives (at most one per core, at most 16), while the reading thread
// reads on; their batches are handed on strictly in stream order, so tables, rows and the first
// error are those of reading and decrypting one response after the other. The reading thread
// reads at most 4 responses per worker (plus 4) ahead of the one being handed on. When the run
// ends (its end, an error, cancellation or Close) the workers stop and join before Stream
// returns; nothing decrypted after that is handed on. Responses read ahead but not yet handed on
// when a run ends with an error of its own are kept for a further Stream. Close may run on
// another thread while Stream waits: it cancels the call, the waiting Recv fails, and Stream
// returns that failure.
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

  // `c` the open response stream, `cancel` the cancel function of the context from which the
  // call's context was derived, `tm` the muxer (may be null; not owned), `decOpts` the private key
  // (null when encryption is off).
  ScriptResults(std::shared_ptr<Stream_t> c, ovrt::CancelFunc cancel, TableMuxer* tm,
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

  // Cancels the call unless the stream has already ended, waits for a running Stream's reading
  // thread, and marks the results closed. Always null.
  ovrt::Error Close();

  // The counters (read them when no Stream runs).
  const ResultsStats& Stats() const { return stats; }

  // How many threads decrypt encrypted batches ahead of their handling (call before Stream). 0
  // decrypts each batch on the reading thread when its turn comes. Default: one per core, at
  // most 16.
  void SetDecryptWorkers(size_t n) { decryptWorkers = n; }

  // Keeps an object (the Client that owns the connection) alive as long as these results.
  void KeepAlive(std::shared_ptr<const void> owner) { keepAlive = std::move(owner); }

 private:
  struct tableTracker {
    types::TableMetadata md;
    std::shared_ptr<TableRecordHandler> handler;
    bool done = false;
  };

  // A response read from the stream and not yet handed on. An encrypted batch is decrypted by a
  // worker; `ready` (guarded by the decryption pool's lock while the run's workers live) says
  // that `batch` / `err` hold its outcome.
  struct pendingMsg {
    std::shared_ptr<tamrikpb::ExecuteScriptResponse> resp;
    const ovrt::Bytes* encrypted = nullptr;  // the batch to decrypt, inside resp; null otherwise
    bool ready = true;
    std::shared_ptr<tamrikpb::RowBatchData> batch;
    ovrt::Error err;
  };
  class decryptPool;

  ovrt::Error run();
  ovrt::Error handleGRPCMsg(const ovrt::Context& ctx, const pendingMsg& msg);
  void handleStats(const tamrikpb::QueryExecutionStats& stats);
  ovrt::Error handleTableMetadata(const ovrt::Context& ctx, const tamrikpb::QueryMetadata& metadata);
  ovrt::Error handleEncryptedTableRowBatch(const ovrt::Context& ctx, const pendingMsg& msg);
  ovrt::Error handleTableRowbatch(const ovrt::Context& ctx, const tamrikpb::RowBatchData& batch);

  std::shared_ptr<Stream_t> c;
  ovrt::CancelFunc cancel;
  std::atomic<bool> closed{false};
  std::map<std::string, tableTracker> tableIDToTracker;
  TableMuxer* tm;
  std::shared_ptr<const utils::DecryptionOptions> decOpts;
  WaitGroup wg;
  ResultsStats stats;
  std::mutex streamMu;  // one Stream at a time
  std::shared_ptr<const void> keepAlive;
  // Read ahead of the handling (by the reading thread only).
  std::deque<std::shared_ptr<pendingMsg>> pending;
  size_t decryptWorkers;
  bool streamEnded = false;  // Recv gave the end of stream or a failure, kept in endErr
  ovrt::Error endErr;
};

}  // namespace ovapi
