// The result stream of one script run.
//
// ScriptResults reads the Tamrik's responses to their end: it turns a status into an error,
// registers each table that query metadata announces and asks the TableMuxer for the table's
// TableRecordHandler, decrypts encrypted row batches, cuts every row batch into Records of typed
// values that it hands to the table's handler row by row, and tallies the execution statistics.
//
// Threads: every muxer and handler call runs on the thread that called Stream, one after the
// other, in the order of the stream. The stream is read, and its encrypted batches decrypted,
// ahead of that thread by a ReadAhead (ovapi/read_ahead.h), whose one queue holds every outcome of
// Recv in stream order; the calling thread takes the queue's front in its turn and hands it on. So
// tables, rows, statistics, errors and exceptions, and where each lands among the calls, are
// exactly those of reading one response and decrypting its batch after the other, which
// SetDecryptWorkers(0) does: reading ahead changes only the speed and the memory held.
//
// Once the call is done (cancelled, by Close or by the caller, or past its deadline), no further
// response is handed on: Stream gives the call's status (CANCELLED or DEADLINE_EXCEEDED, caused by
// the context's error), as Recv gives it for a call that is done, and what was read ahead is
// dropped, not decrypted. A batch being handed on stops at its next look at the context (every
// 4096 rows), with the same status. Whatever a run leaves read ahead (after an error of its own,
// or an exception) stays for a further Stream, a Recv in flight included. Close may run on
// another thread while Stream runs: unless the stream's end has been handed on, it cancels the
// call, then returns once Stream has returned and no Recv runs, so the results may be destroyed as
// soon as Close returns. Destroying the results cancels the call and waits for a Recv in flight
// too: no thread holds the stream once they are gone, and what was read ahead goes with them.
//
// A failure on a decryption worker (std::bad_alloc while decoding) fails only that batch's run,
// with the error the worker reports; the same failure on the calling thread reaches Stream's
// caller as the exception.
//
// A response Recv gives is given over to the results. A stream may give a response again, or keep
// reading it, only while it holds it (or a record on the way to its encrypted batch) by a
// shared_ptr of its own: the results then only read it. One it keeps only through a weak_ptr is
// the results' alone (use_count cannot see weak references): its encrypted batch may be taken
// out of it, so a stream must not give it again nor read its batch after giving it.
//
// Handlers see the call's context: done once the call is cancelled or its deadline passes, as the
// stream's context is while a response is being handled in turn, and not merely because the
// responses read ahead reached the end of the stream.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ovapi/proto/tamrikpb/tamrikapi.ov.h"
#include "ovapi/read_ahead.h"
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

class ScriptResults {
 public:
  using Stream_t = tamrikpb::TamrikService_ExecuteScriptClient;

  // `c` the open response stream, `call` the context the call was made with (the parent of the
  // stream's context; the handlers' context), `cancel` the cancel function of the context from
  // which `call` was derived, `tm` the muxer (may be null; not owned), `decOpts` the private key
  // (null when encryption is off).
  ScriptResults(std::shared_ptr<Stream_t> c, ovrt::Context call, ovrt::CancelFunc cancel, TableMuxer* tm,
                std::shared_ptr<const utils::DecryptionOptions> decOpts);
  // Cancels the call (as Close does) and waits for a Recv in flight, which the cancellation ends.
  ~ScriptResults();
  ScriptResults(const ScriptResults&) = delete;
  ScriptResults& operator=(const ScriptResults&) = delete;

  // Reads the stream to its end: null at the end of stream, else the error that ended the run.
  // errdefs::ErrStreamClosed() after Close, once the call is done, or once the stream's end has
  // been given. After an error of the run's own (a status, a handler, a type check) or an
  // exception the stream stays open and a further Stream reads on from the next response, up to
  // the stream's end, which it gives once (null, or the failure that ended the stream).
  ovrt::Error Stream();

  // Cancels the call unless the stream's end has been given (or the stream ended with nothing
  // read), waits for a running Stream and a Recv in flight, and marks the results closed. Always
  // null.
  ovrt::Error Close();

  // The counters (read them when no Stream runs).
  const ResultsStats& Stats() const { return stats; }

  // How many decryption workers a run may keep busy at once (call before Stream). 0 reads and
  // decrypts in turn: the next response is received once the last was handed on, and its batch
  // decrypted on the calling thread. Default: one per core, at most 16.
  void SetDecryptWorkers(size_t n) { decryptWorkers_ = n; }

  // The most bytes held read ahead at once so far, in the allocator's bytes (ReadAhead::Peak:
  // responses, the room given to batches being decoded by workers, and decoded batches, each until
  // it is handed on; with 0 workers the largest response with its decoded batch).
  size_t ReadAheadPeak() const { return reader_.Peak(); }

  // How many encrypted batches decoded by the decryption workers were handed on so far; the
  // others were decoded on the calling thread (in turn, a small first batch, or the front when no
  // worker was decoding it).
  size_t BatchesDecodedAhead() const { return reader_.DecodedAhead(); }

  // Keeps an object (the Client that owns the connection) alive as long as these results.
  void KeepAlive(std::shared_ptr<const void> owner) { keepAlive_ = std::move(owner); }

  // Where a test steers the reading threads (before Stream).
  void SetReadAheadSeams(ReadAhead::Seams seams) { reader_.SetSeams(std::move(seams)); }

 private:
  struct tableTracker {
    types::TableMetadata md;
    std::shared_ptr<TableRecordHandler> handler;
    bool done = false;
  };

  ovrt::Error run();
  ovrt::Error Stopped() const;
  ovrt::Error handleGRPCMsg(const ovrt::Context& ctx, const ReadAhead::Item& item);
  void handleStats(const tamrikpb::QueryExecutionStats& stats);
  ovrt::Error handleTableMetadata(const ovrt::Context& ctx, const tamrikpb::QueryMetadata& metadata);
  ovrt::Error handleEncryptedTableRowBatch(const ovrt::Context& ctx, const ReadAhead::Item& item);
  ovrt::Error handleTableRowbatch(const ovrt::Context& ctx, const tamrikpb::RowBatchData& batch, int64_t size);

  std::shared_ptr<const void> keepAlive_;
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
  size_t decryptWorkers_;
  // Destroyed first: it waits for a Recv in flight on the stream.
  ReadAhead reader_;
};

}  // namespace ovapi
