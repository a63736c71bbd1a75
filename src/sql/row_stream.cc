#include "sql/row_stream.h"

#include <pthread.h>

#include <algorithm>

#include "common/cancel.h"

namespace orvane::sql {

RowStream::~RowStream() { Stop(true); }

void RowStream::Stop(bool drop) {
  if (!deliver_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reading_done_ = true;
    if (drop) {
      drop_ = true;
      queue_.clear();
    }
  }
  ready_.notify_one();
  deliver_.join();
  used_.clear();
}

void RowStream::HandOn(std::unique_ptr<StoredRows> rows) {
  if (!deliver_.joinable()) {
    // The thread answers to the reader's cancel token.
    deliver_ = std::thread([this, token = CurrentCancelToken()] {
      pthread_setname_np(pthread_self(), "rows-deliver");
      CancelScope scope(token);
      Deliver();
    });
  }
  // Converted here, so that the sink's thread, which holds the host's
  // lock, only builds objects.
  rows->Prepare();
  const std::size_t n = rows->size();
  std::unique_lock<std::mutex> lock(mu_);
  // Waiting for the sink is bounded by its own work: no cancel test here.
  room_.wait(lock, [&] { return pending_rows_ < kStreamMaxPendingRows; });
  pending_rows_ += n;
  queue_.push_back(std::move(rows));
  lock.unlock();
  ready_.notify_one();
}

std::unique_ptr<StoredRows> RowStream::TakeUsed() {
  std::lock_guard<std::mutex> lock(mu_);
  if (used_.empty()) return nullptr;
  std::unique_ptr<StoredRows> rows = std::move(used_.back());
  used_.pop_back();
  return rows;
}

void RowStream::Finish(std::unique_ptr<StoredRows> last) {
  if (!deliver_.joinable()) {
    // Everything fitted in one batch: the sink takes it here, prepared as
    // every handed-on batch is.
    if (last && (last->size() > 0 || last->restarts)) {
      last->Prepare();
      sink_(*last);
    }
    return;
  }
  if (last && (last->size() > 0 || last->restarts)) HandOn(std::move(last));
  Stop(false);
}

void RowStream::Deliver() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    ready_.wait(lock, [&] { return !queue_.empty() || reading_done_; });
    if (drop_ || queue_.empty()) return;
    std::unique_ptr<StoredRows> rows = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    sink_(*rows);
    lock.lock();
    pending_rows_ -= std::min(pending_rows_, rows->size());
    used_.push_back(std::move(rows));
    room_.notify_one();
  }
}

}  // namespace orvane::sql
