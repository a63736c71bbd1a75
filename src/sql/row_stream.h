// Rows of a result handed on in batches while the rest still arrives.
//
// Two threads share the work of a large result, each overlapping the
// other: the thread that reads the connection (it blocks on the server and
// holds no language lock) copies each batch of rows out of the client
// library and converts its values ahead (as it copies them, or in
// StoredRows::Prepare); a second
// thread hands the batch to the sink, which builds the host's row objects
// from it (under the interpreter's lock). The second thread starts only once
// a result outgrows one batch: a result that fits in one reaches the sink
// on the reading thread, with no thread started.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sql/connection.h"

namespace orvane::sql {

// Rows a batch collects before it is handed on (and before the second
// thread is started for a result).
constexpr std::size_t kStreamBatchRows = 512;
// Rows handed on but not yet taken by the sink at which the reading thread
// waits, so that a slow sink bounds the memory held.
constexpr std::size_t kStreamMaxPendingRows = 32768;

// One result's batches on their way to the sink. Used by the reading
// thread only. The destructor (also when the statement failed) drops what
// the sink has not taken and waits for the second thread to stop.
class RowStream {
 public:
  explicit RowStream(const RowBatchSink& sink) : sink_(sink) {}
  ~RowStream();
  RowStream(const RowStream&) = delete;
  RowStream& operator=(const RowStream&) = delete;

  // Prepares a batch (with its columns set) and hands it on. The first
  // call starts the second thread.
  void HandOn(std::unique_ptr<StoredRows> rows);
  // A batch the sink is done with, to be refilled (the reading thread
  // reuses its own memory, so that the two threads do not contend for the
  // allocator); nullptr when there is none. All batches handed on are of
  // the reader's one type.
  std::unique_ptr<StoredRows> TakeUsed();
  // Hands the last rows on and returns once the sink has had every batch.
  // When nothing was handed on before, `last` goes to the sink here
  // (prepared, on this thread).
  void Finish(std::unique_ptr<StoredRows> last);

 private:
  void Stop(bool drop);
  void Deliver();

  const RowBatchSink& sink_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::unique_ptr<StoredRows>> queue_;  // for the sink's thread
  std::vector<std::unique_ptr<StoredRows>> used_;  // for TakeUsed
  std::size_t pending_rows_ = 0;
  bool reading_done_ = false;  // no more batches will be handed on
  bool drop_ = false;
  std::thread deliver_;
};

}  // namespace orvane::sql
